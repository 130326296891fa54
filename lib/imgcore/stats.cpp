/*
 * Computes order statistics, sky levels and RMS spreads of planes and value lists, and prints rows
 * and areas as text. Functions that need values in order work on a copy. nan_front moves NaNs to
 * the front, so they rank lowest. select_index or select_many then places only the ranks needed,
 * and sort_floats orders just the range that is summed. Of the caller's data, only subtract_sky
 * writes to its plane.
 */
#include "imgcore/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/plane.h"
#include "imgcore/select.h"

using namespace imgcore_detail;

// The number of values mean_min averages; kept within 0 .. n so that a
// fraction above 1 cannot reach past the list (negative stays negative).
static int lowest_count(int n, float fraction)
{
    // Rounded to nearest in double: n = 10 and fraction 0.25 give floor(2.5 + 0.5) = 3.
    double k = std::floor((double)((float)n * fraction) + 0.5);
    // A NaN fraction selects no values.
    if (std::isnan(k))
        return 0;
    if (k < 0)
        return -1;
    return k > (double)n ? n : (int)k;
}

float mean_min(float *values, int n, float fraction)
{
    int k = lowest_count(n, fraction);
    float sum = 0.0f;
    if (k > 0) {
        // The work runs on a copy, so values keeps its order.
        std::vector<float> copy(values, values + n);
        float *first = copy.data(), *last = first + n;
        float *numbers = nan_front(first, last);
        // With the NaNs in front, ranks 0 .. k-1 are the k lowest in the library's order, so any
        // NaNs are among them. When k - 1 falls among the NaNs, select_index leaves the range
        // unchanged, since it already holds them at the front.
        select_index(first, numbers, last, k - 1);
        // The sum runs in ascending order, as over a fully sorted copy.
        sort_floats(first, first + k);
        for (int i = 0; i < k; i++)
            sum = sum + copy[i];
    }
    // When k is 0 or less, the sum stays 0 and is divided by k itself.
    return sum / (float)k;
}

float rmsneg(float *values, int n, float ref)
{
    double sum = 0.0;
    long count = 0;
    for (int i = 0; i < n; i++) {
        float d = values[i] - ref;
        // Only values strictly below ref count; each square is formed in float and summed in
        // double.
        if (d < 0.0f) {
            sum += (double)(d * d);
            count++;
        }
    }
    if (count == 0)
        return 0.0f;
    return (float)std::sqrt(sum / (double)count);
}

float maxpix(float *plane, long naxes[2])
{
    long n = plane_size(naxes);
    // NaNs never compare above the seed, so they are passed over; an empty plane, or one with
    // every value at or below -1e8, returns -1e8.
    float hi = -1e8f;
    for (long i = 0; i < n; i++)
        if (plane[i] > hi)
            hi = plane[i];
    return hi;
}

float minpix(float *plane, long naxes[2])
{
    long n = plane_size(naxes);
    float lo = 1e8f;
    for (long i = 0; i < n; i++)
        if (plane[i] < lo)
            lo = plane[i];
    return lo;
}

int stats(float *plane, long naxes[2], float *out, int nout)
{
    // At least two outputs are required, so nout - 1 is never 0.
    if (nout < 2)
        return -1;
    long n = plane_size(naxes);
    if (n == 0) {
        std::fill(out, out + nout, NAN);
        return 0;
    }
    std::vector<std::ptrdiff_t> idx(nout);
    // Evenly spaced, non-decreasing ranks from 0 to n - 1, as select_many needs: n = 101 and nout
    // = 5 give 0, 25, 50, 75, and 101 clamped to 100.
    for (int i = 0; i < nout; i++)
        idx[i] = std::min((long)i * n / (nout - 1), n - 1);
    std::vector<float> copy(plane, plane + n);
    float *first = copy.data(), *last = first + n;
    select_many(first, nan_front(first, last), last, idx.data(), nout);
    for (int i = 0; i < nout; i++)
        out[i] = copy[idx[i]];
    return 0;
}

float estimate_skylevel(float *plane, long naxes[2], double sigma, int border)
{
    // A negative border counts as none; -1 means the borders leave no columns, -2 no rows.
    long b = std::max(border, 0);
    long b2 = 2 * b;
    if (b2 >= naxes[0])
        return -1.0f;
    if (b2 >= naxes[1])
        return -2.0f;
    long nx = naxes[0] - b2, ny = naxes[1] - b2;
    std::vector<float> copy;
    copy.reserve(nx * ny);
    for (long y = b; y < b + ny; y++) {
        const float *row = plane + y * naxes[0] + b;
        copy.insert(copy.end(), row, row + nx);
    }
    float *first = copy.data(), *last = first + copy.size();
    // Rank size / 2 is the middle value, or the upper of the two middle values of an even count.
    long k = (long)copy.size() / 2;
    select_index(first, nan_front(first, last), last, k);
    if (sigma > 0)
        fprintf(stderr, "Sigma clip mean not implemented!\n");
    return copy[k];
}

float rms_sky(float *plane, long naxes[2], float sky, int border)
{
    long b = std::max(border, 0);
    // Returns -1 when the borders leave no rows; with no columns left, count stays 0 and the later
    // -1 applies.
    if (b >= naxes[1] - b)
        return -1.0f;
    double sum = 0.0;
    long count = 0;
    for (long y = b; y < naxes[1] - b; y++) {
        const float *row = plane + y * naxes[0];
        for (long x = b; x < naxes[0] - b; x++) {
            float d = row[x] - sky;
            // Unlike in rmsneg, a value equal to sky counts, with deviation 0.
            if (d <= 0.0f) {
                sum += (double)d * (double)d;
                count++;
            }
        }
    }
    if (count == 0)
        return -1.0f;
    return (float)std::sqrt(sum / (double)count);
}

float rms_skybox(float *plane, long naxes[2], int size)
{
    // The box covers the plane's last h rows and last h columns, or fewer when the plane is
    // smaller.
    long h = size / 2;
    if (h <= 0 || plane_size(naxes) == 0)
        return NAN;
    std::vector<float> block;
    for (long y = std::max(naxes[1] - h, 0L); y < naxes[1]; y++)
        for (long x = std::max(naxes[0] - h, 0L); x < naxes[0]; x++)
            block.push_back(plane[x + y * naxes[0]]);
    double m = median(block.data(), (int)block.size());
    double sum = 0.0;
    long count = 0;
    for (float v : block) {
        // Only values strictly below the box median enter the RMS.
        if (v < m) {
            double d = (double)v - m;
            sum += d * d;
            count++;
        }
    }
    if (count == 0)
        return NAN;
    return (float)std::sqrt(sum / (double)count);
}

// The mean of the 2k sorted values around the median, k = n / 20, summed in
// ascending order; only that central tenth is sorted.
static float central_level(float *copy, long n)
{
    // Fewer than 20 values give k = 0 and no level; n = 100 gives k = 5, and ranks 45 .. 54 are
    // averaged.
    long k = n / 20;
    long lo = n / 2 - k, hi = n / 2 + k;
    if (k == 0)
        return NAN;
    float *last = copy + n;
    std::ptrdiff_t idx[2] = {lo, hi - 1};
    // Placing ranks lo and hi - 1 leaves every value between them inside copy[lo .. hi-1], so
    // sorting that range alone puts them in order.
    select_many(copy, nan_front(copy, last), last, idx, 2);
    sort_floats(copy + lo, copy + hi);
    double sum = 0.0;
    for (long i = lo; i < hi; i++)
        sum += copy[i];
    return (float)(sum / (double)(2 * k));
}

float subtract_sky(float *plane, long naxes[2], float *rms)
{
    long n = plane_size(naxes);
    // Selection reorders values, so the level is found on a copy and the plane keeps its layout.
    std::unique_ptr<float, decltype(&free)> copy(new_plane(n), &free);
    if (!copy) {
        fprintf(stderr, "Couldn't allocate temporary buffer\n");
        // An allocation failure ends the process with status 5.
        exit(5);
    }
    std::memcpy(copy.get(), plane, n * sizeof(float));
    float level = central_level(copy.get(), n);
    for (long i = 0; i < n; i++)
        plane[i] = plane[i] - level;
    if (rms != nullptr) {
        double sum = 0.0;
        long count = 0;
        for (long i = 0; i < n; i++) {
            if (plane[i] < 0.0f) {
                sum += (double)(plane[i] * plane[i]);
                count++;
            }
        }
        *rms = (float)std::sqrt(sum / (double)count);
    }
    return level;
}

void dumpline(float *plane, long naxes[2], long row)
{
    if (row < 0 || row >= naxes[1])
        return;
    for (long x = 0; x < naxes[0]; x++)
        printf("LINE %3ld: %8.2f\n", row, (double)plane[x + row * naxes[0]]);
}

void dumparea(float *plane, long naxes[2], int centre[2], int half)
{
    // The square of side 2 * half + 1 around centre, clipped to the plane, is printed one row per
    // line with values rounded to whole numbers.
    long x0 = std::max((long)centre[0] - half, 0L), x1 = std::min((long)centre[0] + half, naxes[0] - 1);
    long y0 = std::max((long)centre[1] - half, 0L), y1 = std::min((long)centre[1] + half, naxes[1] - 1);
    for (long y = y0; y <= y1; y++) {
        for (long x = x0; x <= x1; x++)
            printf("%5.0f ", (double)plane[x + y * naxes[0]]);
        printf("\n");
    }
}
