/*
 * Computes running medians of row-major float planes with naxes[0] columns. Windows of 3, 5, 7 or
 * 9 values go through compare-exchange networks built on order, which leave the median at the
 * middle index. Any other count falls back to median_of, a partial sort with nth_element.
 * median_line runs a one-dimensional window along a line and writes with a stride, so the same
 * routine serves rows (stride 1) and columns (stride w).
 */
#include "imgcore/medians.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Exchanges a and b into order: a the smaller.
inline void order(float &a, float &b)
{
    // Equal values come out unchanged in either slot.
    float lo = std::min(a, b), hi = std::max(a, b);
    a = lo;
    b = hi;
}

// Medians of 3, 5, 7 and 9 values by the selection networks of Paeth and
// Devillard ("Fast median search", 1998); p is reordered.
inline float median3(float *p)
{
    order(p[0], p[1]);
    order(p[1], p[2]);
    order(p[0], p[1]);
    return p[1];
}

inline float median5(float *p)
{
    order(p[0], p[1]);
    order(p[3], p[4]);
    order(p[0], p[3]);
    order(p[1], p[4]);
    order(p[1], p[2]);
    order(p[2], p[3]);
    order(p[1], p[2]);
    return p[2];
}

inline float median7(float *p)
{
    order(p[0], p[5]);
    order(p[0], p[3]);
    order(p[1], p[6]);
    order(p[2], p[4]);
    order(p[0], p[1]);
    order(p[3], p[5]);
    order(p[2], p[6]);
    order(p[2], p[3]);
    order(p[3], p[6]);
    order(p[4], p[5]);
    order(p[1], p[4]);
    order(p[1], p[3]);
    order(p[3], p[4]);
    return p[3];
}

inline float median9(float *p)
{
    order(p[1], p[2]);
    order(p[4], p[5]);
    order(p[7], p[8]);
    order(p[0], p[1]);
    order(p[3], p[4]);
    order(p[6], p[7]);
    order(p[1], p[2]);
    order(p[4], p[5]);
    order(p[7], p[8]);
    order(p[0], p[3]);
    order(p[5], p[8]);
    order(p[4], p[7]);
    order(p[3], p[6]);
    order(p[1], p[4]);
    order(p[2], p[5]);
    order(p[4], p[7]);
    order(p[4], p[2]);
    order(p[6], p[4]);
    order(p[4], p[2]);
    return p[4];
}

// The median of n values, the mean of the middle two for an even n.
float median_of(float *v, long n)
{
    // For an odd n, nth_element alone puts the median at v[mid].
    long mid = n / 2;
    std::nth_element(v, v + mid, v + n);
    float hi = v[mid];
    if (n % 2 == 1)
        return hi;
    // After nth_element every v[0..mid) is at most v[mid], so their maximum is the lower middle
    // value: {4, 1, 3, 2} gives mid 2, hi 3, lower 2, median 2.5.
    return 0.5f * (*std::max_element(v, v + mid) + hi);
}

// One line of the running median of 2r + 1 values: `count` values read
// from in (contiguous), written `stride` apart into out.
void median_line(const float *in, float *out, long count, long stride, long r)
{
    // Seven slots suffice because r is at most 3, so m is at most 2r + 1.
    float p[7];
    for (long i = 0; i < count; i++) {
        // The window is clipped to the line: r 2 on a line of 10 gives m 3 at i 0 (median3) and m
        // 4 at i 1 (median_of, the mean of the middle two).
        long a = std::max(0L, i - r), b = std::min(count - 1, i + r), m = b - a + 1;
        std::copy(in + a, in + b + 1, p);
        float v;
        if (m == 3)
            v = median3(p);
        else if (m == 5)
            v = median5(p);
        else if (m == 7)
            v = median7(p);
        else
            v = median_of(p, m);
        // Writing i * stride lets a column's results go straight into out, w apart.
        out[i * stride] = v;
    }
}

}  // namespace

void median_3x3(const float *in, float *out, const long naxes[2])
{
    long w = naxes[0], h = naxes[1];
    float p[9];
    for (long y = 0; y < h; y++) {
        for (long x = 0; x < w; x++) {
            // Only pixels with all eight neighbours inside the frame take the nine-value network.
            if (x > 0 && x + 1 < w && y > 0 && y + 1 < h) {
                const float *c = in + y * w + x;
                p[0] = c[-w - 1], p[1] = c[-w], p[2] = c[-w + 1];
                p[3] = c[-1], p[4] = c[0], p[5] = c[1];
                p[6] = c[w - 1], p[7] = c[w], p[8] = c[w + 1];
                out[y * w + x] = median9(p);
                continue;
            }
            // Border windows hold 4 values at a corner and 6 along an edge, so their median is the
            // mean of the middle two; a frame one pixel wide gives 2 or 3.
            long m = 0;
            for (long j = std::max(0L, y - 1); j <= std::min(h - 1, y + 1); j++)
                for (long i = std::max(0L, x - 1); i <= std::min(w - 1, x + 1); i++)
                    p[m++] = in[j * w + i];
            out[y * w + x] = median_of(p, m);
        }
    }
}

bool separable_median(const float *in, float *out, const long naxes[2], long r)
{
    long w = naxes[0], h = naxes[1];
    // The range check also bounds median_line's seven-value buffer.
    if (r < 1 || r > 3)
        return false;
    // The row pass writes into out, which the column pass then filters.
    for (long y = 0; y < h; y++)
        median_line(in + y * w, out + y * w, w, 1, r);
    // Each column is copied out first because median_line writes back into that same column of out
    // while later windows still need the unfiltered values.
    std::vector<float> column;
    try {
        column.resize((size_t)h);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (long x = 0; x < w; x++) {
        for (long y = 0; y < h; y++)
            column[y] = out[y * w + x];
        // out + x with stride w walks column x.
        median_line(column.data(), out + x, h, w, r);
    }
    return true;
}
