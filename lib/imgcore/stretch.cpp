#include "imgcore/stretch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/plane.h"
#include "imgcore/stats.h"

namespace {

// Sorted indices of the two levels, before clamping. The hi index is one
// below the floor of its product.
struct LEVELINDEX {
    double lo, hi;
};

LEVELINDEX level_index(float frac, long n, int type)
{
    if (type == 1)
        return {std::floor((0.5 - (double)frac) * (double)n), std::floor(0.99 * (double)n) - 1.0};
    float nf = (float)n;
    if (type == 2)
        return {(double)std::floor(6.0f * frac * nf), (double)std::floor((1.0f - frac) * nf) - 1.0};
    return {(double)std::floor(frac * nf), (double)std::floor((1.0f - frac) * nf) - 1.0};
}

// Any fraction, even NaN, lands on an element of the data.
long clamp_index(double k, long n)
{
    if (!(k > 0.0))
        return 0;
    if (k >= (double)(n - 1))
        return n - 1;
    return (long)k;
}

// Ranks in the library's order, with the plane's nans NaNs ranked first:
// rank k is NaN below nans, else number rank k - nans.
struct LEVELS {
    long k_lo, k_hi;
    float lo, hi;
};

// Both levels from a copy of all m numbers: the larger rank first, the
// smaller one then lies in the part before it.
void levels_from_all(float *numbers, long m, long nans, LEVELS &l)
{
    long j_small = std::min(l.k_lo, l.k_hi) - nans, j_large = std::max(l.k_lo, l.k_hi) - nans;
    if (j_large >= 0)
        std::nth_element(numbers, numbers + j_large, numbers + m);
    if (j_small >= 0 && j_small < j_large)
        std::nth_element(numbers, numbers + j_small, numbers + j_large);
    l.lo = l.k_lo < nans ? NAN : numbers[l.k_lo - nans];
    l.hi = l.k_hi < nans ? NAN : numbers[l.k_hi - nans];
}

// A sample of the pixels tells which narrow range of values can hold each
// level: only the numbers inside the two ranges are copied and selected
// from, the others are only counted. A sample that misses is only slower,
// never wrong: the caller then selects from all the numbers.
const long SAMPLE = 16384;
const long WINDOW_MIN = 4 * SAMPLE;

// Value range [from, to] that holds a level's number rank.
struct WINDOW {
    float from = -INFINITY, to = INFINITY;
};

struct WINDOWS {
    bool usable = false;
    WINDOW lo, hi;
};

std::vector<float> sample_numbers(const float *plane, long n, long *nans)
{
    std::vector<float> sample;
    sample.reserve(SAMPLE);
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (long i = 0; i < SAMPLE; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        float v = plane[(state >> 17) % (uint64_t)n];
        if (!std::isnan(v))
            sample.push_back(v);
    }
    *nans = SAMPLE - (long)sample.size();
    std::sort(sample.begin(), sample.end());
    return sample;
}

// The sampled rank of k, widened on both sides by four standard deviations
// of a sampled rank plus a little; an end beyond the sample stays open.
// False when the window would hold about every number.
bool window_of(const std::vector<float> &sample, long nans, long n, long k, WINDOW *w)
{
    double p = (double)k / (double)n;
    long margin = (long)(4.0 * std::sqrt((double)SAMPLE * p * (1.0 - p))) + 16;
    long r = (long)((double)k * SAMPLE / (double)n) - nans, size = (long)sample.size();
    if (size == 0 || (r - margin < 0 && r + margin >= size))
        return false;
    w->from = r - margin < 0 ? -INFINITY : sample[std::min(r - margin, size - 1)];
    w->to = r + margin >= size ? INFINITY : sample[std::max(r + margin, 0L)];
    return true;
}

WINDOWS sample_windows(const float *plane, long n, const LEVELS &l)
{
    long nans = 0;
    std::vector<float> sample = sample_numbers(plane, n, &nans);
    WINDOWS w;
    w.usable = window_of(sample, nans, n, l.k_lo, &w.lo) &&
               window_of(sample, nans, n, l.k_hi, &w.hi);
    return w;
}

// Selects number rank j from the numbers of a window, of which `below` lie
// below it; false when the rank is not in the window.
bool select_in(float *first, long count, long below, long j, float *level)
{
    long t = j - below;
    if (t < 0 || t >= count)
        return false;
    std::nth_element(first, first + t, first + count);
    *level = first[t];
    return true;
}

// Copies the numbers of the black level's window to the front of buf and
// those of the white level's to its back, counting what lies below each.
// False when a level is outside its window, or the windows together would
// not fit the buffer.
bool levels_from_windows(const float *plane, long n, float *buf, const WINDOWS &w, LEVELS &l)
{
    long nans = 0, below_lo = 0, below_hi = 0, nlo = 0, nhi = 0;
    float *top = buf + n;
    for (long i = 0; i < n; i++) {
        float v = plane[i];
        if (v < w.lo.from) {
            below_lo++;
        } else if (v <= w.lo.to) {
            if (nlo + nhi == n)
                return false;
            buf[nlo++] = v;
        } else if (std::isnan(v)) {
            nans++;
            continue;
        }
        if (v < w.hi.from) {
            below_hi++;
        } else if (v <= w.hi.to) {
            if (nlo + nhi == n)
                return false;
            *(top - ++nhi) = v;
        }
    }
    float lo = NAN, hi = NAN;
    if (l.k_lo >= nans && !select_in(buf, nlo, below_lo, l.k_lo - nans, &lo))
        return false;
    if (l.k_hi >= nans && !select_in(top - nhi, nhi, below_hi, l.k_hi - nans, &hi))
        return false;
    l.lo = lo;
    l.hi = hi;
    return true;
}

}  // namespace

// The NaNs sit below every number in the library's order, so they only
// shift the sorted index by their count, and the selections see a strict
// order. The result is the element a full sort of a copy would give.
void cliplimits(float *plane, long naxes[2], float frac, float *lo, float *hi, int type)
{
    long n = plane_size(naxes);
    if (n == 0)
        return;
    std::unique_ptr<float, decltype(&free)> copy(new_plane(n), &free);
    if (!copy) {
        fprintf(stderr, "Couldn't allocate temporary buffer\n");
        exit(5);
    }
    LEVELINDEX k = level_index(frac, n, type);
    LEVELS l = {clamp_index(k.lo, n), clamp_index(k.hi, n), 0, 0};
    WINDOWS w;
    if (n >= WINDOW_MIN)
        w = sample_windows(plane, n, l);
    if (!w.usable || !levels_from_windows(plane, n, copy.get(), w, l)) {
        float *numbers = copy.get();
        float *end = std::remove_copy_if(plane, plane + n, numbers,
                                         [](float v) { return std::isnan(v); });
        levels_from_all(numbers, end - numbers, n - (end - numbers), l);
    }
    *lo = l.lo;
    *hi = l.hi;
}

int asinh_stretch(float *plane, long naxes[2], double q, float min, float max)
{
    long n = plane_size(naxes);
    if (n == 0)
        return 0;
    if (min > max)
        fprintf(stderr, "Max is less than min! %f %f\n", (double)min, (double)max);
    // The ratio is rounded to float before it is turned back into asinh(q).
    float a = (float)(std::asinh(q) / q);
    double full = (double)a * q;
    float range = max - min;
    for (long i = 0; i < n; i++) {
        float c = plane[i];
        if (c < min)
            c = min;
        if (c > max)
            c = max;
        float arg = (float)(q * (double)(c - min) / (double)range);
        float bent = asinhf(arg) * range;
        plane[i] = (float)((double)min + (double)bent / full);
    }
    return 0;
}

int logstretch(float *plane, long naxes[2], float offset, float scale)
{
    long n = plane_size(naxes);
    float top = 0.0f;
    for (long i = 0; i < n; i++) {
        float w = logf(std::max(1.0f, plane[i] - offset));
        plane[i] = w;
        if (w > top)
            top = w;
    }
    for (long i = 0; i < n; i++)
        plane[i] = scale * plane[i] / top;
    return 0;
}

int logsqrt_stretch(float *plane, long naxes[2], float *lo, float *hi)
{
    long n = plane_size(naxes);
    if (n == 0)
        return 0;
    float offset = *lo, cap = *hi;
    if (*lo == 0.0f) {
        float sky = median(plane, (int)n);
        offset = sky + rms_sky(plane, naxes, sky, 10);
        cap = 1e10f;
    }
    *lo = 0.0f;
    *hi = 0.0f;
    for (long i = 0; i < n; i++) {
        float e = plane[i] - offset;
        if (e < 1.0f)
            e = 1.0f;
        if (e > cap)
            e = cap;
        float v = logf(sqrtf(e));
        plane[i] = v;
        if (v > *hi)
            *hi = v;
    }
    return 0;
}
