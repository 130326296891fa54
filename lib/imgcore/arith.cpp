#include "imgcore/arith.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "imgcore/plane.h"

int fsortfunc(const void *x, const void *y)
{
    return *static_cast<const float *>(x) > *static_cast<const float *>(y) ? 1 : -1;
}

int compfunc(const void *x, const void *y)
{
    return fsortfunc(x, y);
}

namespace {

// Lists this long take the histogram path of median: two passes over the
// values, no copy, against a copy and a selection that touches every value
// several times.
const int radix_min_count = 1 << 16;

// The float's bits as an unsigned key in the same order as the numbers
// (-0 just below +0, which are equal as floats anyway).
inline uint32_t order_key(float v)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

inline float key_value(uint32_t key)
{
    uint32_t bits = (key & 0x80000000u) ? key & 0x7fffffffu : ~key;
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// Index of the histogram bin that holds rank k; k becomes the rank inside it.
int bin_of_rank(const std::vector<long> &count, long *k)
{
    int b = 0;
    while (*k >= count[b])
        *k -= count[b++];
    return b;
}

// Histogram of the 16 key bits at `shift` of the numbers whose keys above
// those bits equal `prefix`. Pixels of one image mostly share their top
// bits, so four interleaved tables keep successive counts of one bin from
// waiting on each other.
std::vector<long> key_histogram(const float *values, long n, int shift, uint32_t prefix)
{
    std::vector<uint32_t> part(4 << 16, 0);
    uint32_t *table[4] = {&part[0], &part[1 << 16], &part[2 << 16], &part[3 << 16]};
    int above = shift + 16;
    for (long i = 0; i < n; i++) {
        float v = values[i];
        uint32_t key = order_key(v);
        bool wanted = !std::isnan(v) && (above >= 32 || key >> above == prefix);
        table[i & 3][key >> shift & 0xffffu] += wanted;
    }
    std::vector<long> count(1 << 16);
    for (int b = 0; b < (1 << 16); b++)
        count[b] = (long)table[0][b] + table[1][b] + table[2][b] + table[3][b];
    return count;
}

// The element of rank k among the numbers (NaNs left out), found on the top
// and then the bottom 16 bits of the order key.
float radix_select(const float *values, long n, long k)
{
    uint32_t high = (uint32_t)bin_of_rank(key_histogram(values, n, 16, 0), &k);
    uint32_t low = (uint32_t)bin_of_rank(key_histogram(values, n, 0, high), &k);
    return key_value(high << 16 | low);
}

}  // namespace

// Selection instead of a full sort: the same element, in linear time.
// NaNs are left out; the comparator ranks them below every number, so they
// only shift the index, and the selection sees a strict order.
float median(float *values, int n)
{
    if (n < 1)
        return NAN;
    long nans = std::count_if(values, values + n, [](float v) { return std::isnan(v); });
    long k = n / 2 - nans;
    if (k < 0)
        return NAN;
    if (n >= radix_min_count)
        return radix_select(values, n, k);
    auto numbers = std::make_unique_for_overwrite<float[]>(n);
    float *end = std::remove_copy_if(values, values + n, numbers.get(),
                                     [](float v) { return std::isnan(v); });
    std::nth_element(numbers.get(), numbers.get() + k, end);
    return numbers[k];
}

int checksize(long naxes_a[2], long naxes_b[2])
{
    if (naxes_a[0] != naxes_b[0])
        return 1;
    if (naxes_a[1] != naxes_b[1])
        return 2;
    return 0;
}

int add_const(float *a, float c, long naxes[2])
{
    long n = plane_size(naxes);
    for (long i = 0; i < n; i++)
        a[i] = a[i] + c;
    return 0;
}

int image_ped(float *a, int p, long naxes[2])
{
    return add_const(a, (float)p, naxes);
}

int image_scale(float *a, float f, long naxes[2])
{
    long n = plane_size(naxes);
    for (long i = 0; i < n; i++)
        a[i] = a[i] * f;
    return 0;
}

int normalize(float *a, long naxes[2])
{
    long n = plane_size(naxes);
    if (n == 0)
        return 0;
    double sum = 0.0;
    for (long i = 0; i < n; i++)
        sum += a[i];
    float mean = (float)(sum / (double)n);
    for (long i = 0; i < n; i++)
        a[i] = a[i] / mean;
    return 0;
}

int image_mult(float *a, float *b, long naxes[2])
{
    long n = plane_size(naxes);
    for (long i = 0; i < n; i++)
        a[i] = b[i] > 0.0f ? b[i] * a[i] : 0.0f;
    return 0;
}

int image_div(float *a, float *b, long naxes[2])
{
    long n = plane_size(naxes);
    for (long i = 0; i < n; i++)
        a[i] = b[i] > 0.0f ? a[i] / b[i] : 0.0f;
    return 0;
}

// The median of b, or 0 when flag is off: with it only b's deviations from
// its own level reach a.
static float level_of(float *b, long n, int flag)
{
    return flag ? median(b, (int)n) : 0.0f;
}

int image_add(float *a, float *b, long naxes[2], int flag)
{
    long n = plane_size(naxes);
    if (n == 0)
        return 0;
    float m = level_of(b, n, flag);
    for (long i = 0; i < n; i++)
        a[i] = (b[i] - m) + a[i];
    return 0;
}

int image_sub(float *a, float *b, long naxes[2], int flag)
{
    long n = plane_size(naxes);
    if (n == 0)
        return 0;
    float m = level_of(b, n, flag);
    for (long i = 0; i < n; i++)
        a[i] = a[i] - (b[i] - m);
    return 0;
}

int image_limit(float *a, float offset, float limit, long naxes[2])
{
    long n = plane_size(naxes);
    float top = std::fabs(limit);
    for (long i = 0; i < n; i++) {
        float v = a[i] + offset;
        // Written so that a NaN falls through both tests and stays NaN.
        float c = v < 0.0f ? 0.0f : (v > top ? top : v);
        a[i] = limit >= 0.0f ? c : top - c;
    }
    return 0;
}

int image_flip(float *a, long naxes[2])
{
    if (plane_size(naxes) == 0)
        return 0;
    std::vector<float> row(naxes[0]);
    for (long y = 0; y < naxes[1]; y++) {
        float *r = a + y * naxes[0];
        std::reverse_copy(r, r + naxes[0], row.begin());
        std::copy(row.begin(), row.end(), r);
    }
    return 0;
}

int mirror_image(float *a, long naxes[2])
{
    return image_flip(a, naxes);
}

int updownrev_image(float *a, long naxes[2])
{
    if (plane_size(naxes) == 0)
        return 0;
    long w = naxes[0], h = naxes[1];
    std::vector<float> column(h);
    for (long x = 0; x < w; x++) {
        for (long y = 0; y < h; y++)
            column[y] = a[x + (h - 1 - y) * w];
        for (long y = 0; y < h; y++)
            a[x + y * w] = column[y];
    }
    return 0;
}

int image_invert(float *a, long naxes[2])
{
    long n = plane_size(naxes);
    std::reverse(a, a + n);
    return 0;
}

void negative_image(float *a, long naxes[2])
{
    long n = plane_size(naxes);
    float lo = 1e8f, hi = -1e8f;
    for (long i = 0; i < n; i++) {
        if (a[i] < lo)
            lo = a[i];
        if (a[i] > hi)
            hi = a[i];
    }
    for (long i = 0; i < n; i++)
        a[i] = (hi - a[i]) + lo;
}

int blend_images(float *a, float *b, float *m, long naxes[2])
{
    long n = plane_size(naxes);
    for (long i = 0; i < n; i++) {
        float w = m[i] / 255.0f;
        a[i] = (1.0f - w) * b[i] + w * a[i];
    }
    return 0;
}

int markpixel(float *a, long naxes[2], long pos[2])
{
    float *p = get_pixel(a, pos[0], pos[1], naxes);
    if (p != nullptr)
        *p = 0.0f;
    return 0;
}

float *get_pixel(float *a, long x, long y, long naxes[2])
{
    if (x < 0 || x >= naxes[0] || y < 0 || y >= naxes[1])
        return nullptr;
    return a + x + y * naxes[0];
}
