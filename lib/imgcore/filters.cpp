#include "imgcore/filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/combine.h"
#include "imgcore/plane.h"
#include "imgcore/select.h"
#include "imgcore/stats.h"

using namespace imgcore_detail;

// ---------------------------------------------------------------- kernels

FILTER *gen_filter(FILTERTYPE type, double sigma)
{
    if (type != FILTER_GAUSS)
        return nullptr;
    if (!(sigma > 0.0) || !(5.0 * sigma <= (double)(1 << 20)))
        return nullptr;
    int half = (int)std::ceil(5.0 * sigma);
    int size = 2 * half + 1;
    FILTER *f = static_cast<FILTER *>(malloc(sizeof(FILTER)));
    double *c = static_cast<double *>(malloc(size * sizeof(double)));
    if (f == nullptr || c == nullptr) {
        free(f);
        free(c);
        return nullptr;
    }
    double norm = 1.0 / (sigma * 2.5066282746310002);
    double sum = 0.0;
    for (int i = -half; i <= half; i++) {
        c[i + half] = std::exp(-(double)(i * i) / (2.0 * sigma * sigma)) * norm;
        sum += c[i + half];
    }
    for (int i = 0; i < size; i++)
        c[i] = c[i] / sum;
    *f = FILTER{1, size, 1, c};
    return f;
}

// ---------------------------------------------------------------- correlation

namespace {

// One correlation pass from src into dst (distinct planes). Every output
// pixel adds its taps in kernel order, row k outer and column m inner; taps
// falling outside the plane are left out. Rows whose taps all lie inside
// differ only in which kernel rows apply, so the bounds work is per row; the
// interior columns run as one sweep per tap across neighbouring pixels, which
// keeps each pixel's own order of additions.
struct PASS {
    const float *src;
    long w, h;
    int xs, ys, cx, cy;
    const float *cf;  // coefficients narrowed to float once
};

void border_pixel(const PASS &p, float *out_row, long x, long y, int k0, int k1)
{
    int m0 = (int)std::max(0L, (long)p.cx - x);
    int m1 = (int)std::min((long)p.xs, p.w + p.cx - x);
    float acc = 0.0f;
    for (int k = k0; k < k1; k++) {
        long base = (y - p.cy + k) * p.w + x - p.cx;
        const float *c = p.cf + (long)k * p.xs;
        for (int m = m0; m < m1; m++)
            acc = c[m] * p.src[base + m] + acc;
    }
    out_row[x] = acc;
}

// Interior pixels xa .. xb-1 of row y, in chunks that stay in the first-level cache.
void interior_run(const PASS &p, float *out_row, long xa, long xb, long y, int k0, int k1)
{
    const long chunk = 512;
    for (long x0 = xa; x0 < xb; x0 += chunk) {
        long x1 = std::min(xb, x0 + chunk);
        long len = x1 - x0;
        float *__restrict out = out_row + x0;
        for (long i = 0; i < len; i++)
            out[i] = 0.0f;
        for (int k = k0; k < k1; k++) {
            long row = (y - p.cy + k) * p.w + x0 - p.cx;
            const float *c = p.cf + (long)k * p.xs;
            for (int m = 0; m < p.xs; m++) {
                const float cm = c[m];
                const float *__restrict s = p.src + row + m;
                for (long i = 0; i < len; i++)
                    out[i] = cm * s[i] + out[i];
            }
        }
    }
}

// Output row y of the pass into out_row (which must not overlap the source
// rows that row reads).
void correlate_row(const PASS &p, float *out_row, long y)
{
    // Columns whose every tap lies inside the plane.
    long xl = std::min((long)p.cx, p.w);
    long xr = std::max(xl, p.w + p.cx - p.xs + 1);
    int k0 = (int)std::max(0L, (long)p.cy - y);
    int k1 = (int)std::min((long)p.ys, p.h + p.cy - y);
    for (long x = 0; x < xl; x++)
        border_pixel(p, out_row, x, y, k0, k1);
    interior_run(p, out_row, xl, xr, y, k0, k1);
    for (long x = xr; x < p.w; x++)
        border_pixel(p, out_row, x, y, k0, k1);
}

// In place: source row j is read last by output row j + cy, so each output
// row waits in a ring of cy + 1 rows until then and only that much scratch
// is needed instead of a second plane.
bool correlate_in_place(const PASS &p, float *plane)
{
    long slots = (long)p.cy + 1;
    float *ring = static_cast<float *>(malloc(slots * p.w * sizeof(float)));
    if (ring == nullptr)
        return false;
    auto slot = [&](long y) { return ring + (y % slots) * p.w; };
    for (long y = 0; y < p.h; y++) {
        correlate_row(p, slot(y), y);
        long done = y - p.cy;
        if (done >= 0)
            std::memcpy(plane + done * p.w, slot(done), p.w * sizeof(float));
    }
    for (long done = std::max(0L, p.h - p.cy); done < p.h; done++)
        std::memcpy(plane + done * p.w, slot(done), p.w * sizeof(float));
    free(ring);
    return true;
}

bool kernel_usable(const FILTER *k)
{
    return k != nullptr && k->coeffs != nullptr && k->xsize >= 1 && k->ysize >= 1;
}

}  // namespace

float *_filter(float *plane, long naxes[2], FILTER *kernel, int in_place)
{
    if (!kernel_usable(kernel))
        return nullptr;
    long n = plane_size(naxes);
    long taps = (long)kernel->xsize * kernel->ysize;
    std::vector<float> cf(taps);
    for (long i = 0; i < taps; i++)
        cf[i] = (float)kernel->coeffs[i];
    PASS p{plane, naxes[0], naxes[1], kernel->xsize, kernel->ysize,
           kernel->xsize / 2, kernel->ysize / 2, cf.data()};
    if (in_place) {
        if (n > 0 && !correlate_in_place(p, plane))
            return nullptr;
        return plane;
    }
    float *out = new_plane(n);
    if (out == nullptr)
        return nullptr;
    for (long y = 0; y < p.h && n > 0; y++)
        correlate_row(p, out + y * p.w, y);
    return out;
}

float *filter(float *plane, long naxes[2], FILTER *kernel, int in_place)
{
    float *first = _filter(plane, naxes, kernel, in_place);
    if (first == nullptr || !kernel->separable)
        return first;
    FILTER transposed{0, kernel->ysize, kernel->xsize, kernel->coeffs};
    if (_filter(first, naxes, &transposed, 1) == nullptr) {
        if (!in_place)
            free(first);
        return nullptr;
    }
    return first;
}

// ---------------------------------------------------------------- window statistics

namespace {

// The statistic of the non-median kinds over the m gathered window values.
float window_statistic(FILTTYPE type, float *window, int m)
{
    switch (type) {
    case FILT_LOWMEAN:
        return mean_min(window, m, 0.1f);
    case FILT_MEDIAN:
        return median(window, m);
    case FILT_ROBUST:
        return mean_removeoutliers(m, window, 0, 0);
    case FILT_SUBSTACK:
        return m >= 11 ? mean_substack(m, 10, window, 0) : 0.0f;
    }
    return 0.0f;
}

// Gathers every window, column by column, and applies the statistic.
void gathered_filter(const float *in, float *out, long w, long h, long r, FILTTYPE type)
{
    std::vector<float> window(std::min(2 * r + 1, w) * std::min(2 * r + 1, h));
    for (long y = 0; y < h; y++) {
        long y0 = std::max(0L, y - r), y1 = std::min(h - 1, y + r);
        for (long x = 0; x < w; x++) {
            long x0 = std::max(0L, x - r), x1 = std::min(w - 1, x + r);
            int m = 0;
            for (long xx = x0; xx <= x1; xx++)
                for (long yy = y0; yy <= y1; yy++)
                    window[m++] = in[xx + yy * w];
            out[x + y * w] = window_statistic(type, window.data(), m);
        }
    }
}

// ---- exact median filter
//
// The plane is cut into blocks of output pixels. The input pixels that the
// windows of one block can reach are ranked once (sorted in the library's
// float order, ties broken by position), so every window becomes a set of
// distinct ranks, kept as a bit set. The window slides through the block in
// a snake, each step taking out one row or column of ranks and putting in
// another, and a cursor follows the median rank: it moves only past the few
// ranks that crossed it. The median rank maps back to the very value that a
// sorted copy of the window holds at index m/2.

// Float order as unsigned integers: every NaN lowest, then numbers ascending;
// -0 and +0 share a key because they compare equal.
inline uint32_t order_key(float v)
{
    if (std::isnan(v))
        return 0;
    if (v == 0.0f)
        v = 0.0f;
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

class RANK_WINDOW {
public:
    void reset(long nranks)
    {
        bits_.assign((nranks >> 6) + 2, 0);
        cursor_ = 0;
        below_ = 0;
        count_ = 0;
    }
    void insert(uint32_t q)
    {
        bits_[q >> 6] |= 1ULL << (q & 63);
        below_ += q < cursor_;
        count_++;
    }
    void erase(uint32_t q)
    {
        bits_[q >> 6] &= ~(1ULL << (q & 63));
        below_ -= q < cursor_;
        count_--;
    }
    // Rank at index count/2 of the window's ascending order.
    uint32_t median_rank()
    {
        long k = count_ / 2;
        while (below_ > k) {
            cursor_ = prev_set(cursor_ - 1);
            below_--;
        }
        if (!is_set(cursor_))
            cursor_ = next_set(cursor_);
        while (below_ < k) {
            cursor_ = next_set(cursor_ + 1);
            below_++;
        }
        return cursor_;
    }

private:
    bool is_set(uint32_t q) const { return (bits_[q >> 6] >> (q & 63)) & 1; }
    // Lowest set rank >= q; one exists whenever the walk needs it.
    uint32_t next_set(uint32_t q) const
    {
        size_t i = q >> 6;
        uint64_t word = bits_[i] & (~0ULL << (q & 63));
        while (word == 0)
            word = bits_[++i];
        return (uint32_t)(i * 64 + __builtin_ctzll(word));
    }
    // Highest set rank <= q.
    uint32_t prev_set(uint32_t q) const
    {
        size_t i = q >> 6;
        uint64_t word = bits_[i] & (~0ULL >> (63 - (q & 63)));
        while (word == 0)
            word = bits_[--i];
        return (uint32_t)(i * 64 + 63 - __builtin_clzll(word));
    }

    std::vector<uint64_t> bits_;
    uint32_t cursor_ = 0;  // the cursor rank; below_ counts the set ranks under it
    long below_ = 0;
    long count_ = 0;
};

struct MEDIAN_BLOCKS {
    const float *in = nullptr;
    float *out = nullptr;
    long w = 0, h = 0, r = 0;
    // Ranked region of the current block: origin, width, ranks, values by rank.
    long rx0 = 0, ry0 = 0, rw = 0;
    std::vector<uint32_t> rank;
    std::vector<float> by_rank;
    std::vector<uint64_t> keys;
    RANK_WINDOW window;

    void rank_region(long x0, long y0, long x1, long y1)
    {
        rx0 = x0;
        ry0 = y0;
        rw = x1 - x0;
        long n = rw * (y1 - y0);
        keys.resize(n);
        for (long y = y0, i = 0; y < y1; y++)
            for (long x = x0; x < x1; x++, i++)
                keys[i] = (uint64_t)order_key(in[x + y * w]) << 32 | (uint64_t)i;
        std::sort(keys.begin(), keys.end());
        rank.resize(n);
        by_rank.resize(n);
        for (long j = 0; j < n; j++) {
            uint32_t i = (uint32_t)keys[j];
            rank[i] = (uint32_t)j;
            by_rank[j] = in[(rx0 + i % rw) + (ry0 + i / rw) * w];
        }
        window.reset(n);
    }
    uint32_t rank_at(long x, long y) const { return rank[(x - rx0) + (y - ry0) * rw]; }

    // Puts column x (rows ya .. yb) into the window, or takes it out; a
    // column outside the plane was never in it.
    void add_column(long x, long ya, long yb, bool enter)
    {
        if (x < 0 || x >= w)
            return;
        for (long y = ya; y <= yb; y++)
            enter ? window.insert(rank_at(x, y)) : window.erase(rank_at(x, y));
    }
    void add_row(long y, long xa, long xb, bool enter)
    {
        if (y < 0 || y >= h)
            return;
        for (long x = xa; x <= xb; x++)
            enter ? window.insert(rank_at(x, y)) : window.erase(rank_at(x, y));
    }
    long lo(long v) const { return std::max(0L, v - r); }
    long hi_x(long v) const { return std::min(w - 1, v + r); }
    long hi_y(long v) const { return std::min(h - 1, v + r); }

    // Output pixels bx0 .. bx1-1 by by0 .. by1-1, rows alternating in direction.
    void run_block(long bx0, long by0, long bx1, long by1)
    {
        rank_region(lo(bx0), lo(by0), hi_x(bx1 - 1) + 1, hi_y(by1 - 1) + 1);
        long x = bx0, y = by0;
        for (long xx = lo(x); xx <= hi_x(x); xx++)
            add_column(xx, lo(y), hi_y(y), true);
        for (;;) {
            bool rightwards = ((y - by0) & 1) == 0;
            for (;;) {
                out[x + y * w] = by_rank[window.median_rank()];
                long next = rightwards ? x + 1 : x - 1;
                if (next < bx0 || next >= bx1)
                    break;
                if (rightwards) {
                    add_column(x - r, lo(y), hi_y(y), false);
                    add_column(next + r, lo(y), hi_y(y), true);
                } else {
                    add_column(x + r, lo(y), hi_y(y), false);
                    add_column(next - r, lo(y), hi_y(y), true);
                }
                x = next;
            }
            if (y + 1 >= by1)
                break;
            add_row(y - r, lo(x), hi_x(x), false);
            add_row(y + 1 + r, lo(x), hi_x(x), true);
            y++;
        }
    }
};

// Output block edge for radius r: large enough that the ranked region is
// not much bigger than the block, small enough that it stays in cache.
long median_block_size(long r)
{
    return std::max(16L, 8 * r + 2);
}

void median_filter(const float *in, float *out, long w, long h, long r)
{
    long b = median_block_size(r);
    long span = std::min(b + 2 * r, w) * std::min(b + 2 * r, h);
    if (span >= (1L << 32)) {
        gathered_filter(in, out, w, h, r, FILT_MEDIAN);
        return;
    }
    MEDIAN_BLOCKS blocks;
    blocks.in = in;
    blocks.out = out;
    blocks.w = w;
    blocks.h = h;
    blocks.r = r;
    for (long by = 0; by < h; by += b)
        for (long bx = 0; bx < w; bx += b)
            blocks.run_block(bx, by, std::min(w, bx + b), std::min(h, by + b));
}

}  // namespace

static bool known_statistic(FILTTYPE type)
{
    return type == FILT_LOWMEAN || type == FILT_MEDIAN || type == FILT_ROBUST || type == FILT_SUBSTACK;
}

float *img_filt(float *plane, long naxes[2], int radius, FILTTYPE type)
{
    long n = plane_size(naxes);
    float *out = new_plane(n);
    if (out == nullptr || n == 0)
        return out;
    if (radius < 0 || !known_statistic(type)) {
        std::fill(out, out + n, 0.0f);
        return out;
    }
    long w = naxes[0], h = naxes[1];
    // Beyond the plane's larger side a wider window gathers nothing more.
    long r = std::min((long)radius, std::max(w, h));
    switch (type) {
    case FILT_MEDIAN:
        median_filter(plane, out, w, h, r);
        break;
    case FILT_LOWMEAN:
    case FILT_ROBUST:
    case FILT_SUBSTACK:
        gathered_filter(plane, out, w, h, r, type);
        break;
    }
    return out;
}

float *img_medtile(float *plane, long naxes[2], int tile)
{
    if (tile < 1)
        return nullptr;
    long n = plane_size(naxes);
    float *out = new_plane(n);
    if (out == nullptr || n == 0)
        return out;
    long w = naxes[0], h = naxes[1];
    long s = std::min((long)tile, std::max(w, h));
    std::vector<float> values;
    for (long ty = 0; ty < h; ty += s) {
        long ty1 = std::min(h, ty + s);
        for (long tx = 0; tx < w; tx += s) {
            long tx1 = std::min(w, tx + s);
            values.clear();
            for (long y = ty; y < ty1; y++)
                values.insert(values.end(), plane + y * w + tx, plane + y * w + tx1);
            float *first = values.data(), *last = first + values.size();
            long k = (long)values.size() / 2;
            select_index(first, nan_front(first, last), last, k);
            float level = values[k];
            for (long y = ty; y < ty1; y++)
                std::fill(out + y * w + tx, out + y * w + tx1, level);
        }
    }
    return out;
}

// ---------------------------------------------------------------- noise reduction

static void free_filter(FILTER *f)
{
    if (f != nullptr)
        free(f->coeffs);
    free(f);
}

// The plane smoothed by the Gaussian of the given sigma, as a new plane.
static float *gauss_smoothed(float *plane, long naxes[2], double sigma)
{
    FILTER *kernel = gen_filter(FILTER_GAUSS, sigma);
    if (kernel == nullptr)
        return nullptr;
    float *smooth = filter(plane, naxes, kernel, 0);
    free_filter(kernel);
    return smooth;
}

float *denoise(float *plane, long naxes[2], float sky, float rms, int in_place, float k)
{
    long n = plane_size(naxes);
    float *out = in_place ? plane : new_plane(n);
    float *g1 = out ? gauss_smoothed(plane, naxes, 1.0) : nullptr;
    float *g2 = g1 ? gauss_smoothed(plane, naxes, 2.5) : nullptr;
    if (g2 == nullptr) {
        free(g1);
        if (!in_place)
            free(out);
        return nullptr;
    }
    float t1 = k * rms + sky;
    float t2 = (k + k) * rms + sky;
    for (long i = 0; i < n; i++)
        out[i] = t1 > g1[i] ? g2[i] : (t2 > g1[i] ? g1[i] : plane[i]);
    free(g1);
    free(g2);
    if (in_place)
        return plane;
    free(plane);
    return out;
}
