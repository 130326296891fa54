/*
 * Tests the image filters against reference computations written out in the test itself: Gaussian
 * kernel generation, the convolution pass, windowed statistics from img_filt, block medians from
 * img_medtile, and denoise's choice of smoothing by level. Library planes and kernels come from
 * malloc and are held in OWNED and KERNEL, whose deleters call free on every exit path.
 * random_plane reseeds rand, so each test's later rand calls are reproducible too. Most checks
 * compare bits with memcmp or ==, so the references add their terms in the order those exact
 * checks require.
 */
#include "imgcore/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/combine.h"
#include "imgcore/stats.h"

namespace {

using PLANE = std::vector<float>;

// Deleter for planes the library returns; they are released with free.
struct FREE_PLANE {
    void operator()(float *p) const { free(p); }
};
using OWNED = std::unique_ptr<float, FREE_PLANE>;

// Frees the coefficient array before the struct, because the array is reached through f.
struct FREE_FILTER {
    void operator()(FILTER *f) const
    {
        free(f->coeffs);
        free(f);
    }
};
using KERNEL = std::unique_ptr<FILTER, FREE_FILTER>;

// Planes handed to a call that frees them need malloc storage. The max gives an empty plane one
// float's room, so the size passed to malloc is never zero.
float *malloc_copy(const PLANE &p)
{
    float *m = static_cast<float *>(malloc(std::max<size_t>(p.size(), 1) * sizeof(float)));
    std::copy(p.begin(), p.end(), m);
    return m;
}

// Of every 100 draws, r < 5 gives NaN and 5..9 a zero whose sign follows r's parity. The rest give
// (0..24) + (0..3)/4 - 6, which is one of 100 quarter steps from -6 to 18.75, so ties are common.
PLANE random_plane(long n, unsigned seed, bool specials)
{
    srand(seed);
    PLANE p(n);
    for (float &v : p) {
        int r = rand() % 100;
        if (specials && r < 5)
            v = NAN;
        else if (specials && r < 10)
            v = (r & 1) ? -0.0f : 0.0f;
        else
            v = (float)(rand() % 25) + (rand() % 4) * 0.25f - 6.0f;  // many ties
    }
    return p;
}

// Two NaNs compare unequal under ==, so they are matched here by hand. -0 and 0 still count as the
// same.
bool same_value(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// ---------------------------------------------------------------- kernels

TEST(filters_test, gen_filter_sizes_and_normalisation)
{
    // The expected widths fit 2*ceil(5*sigma)+1: sigma 2.5 gives 2*13+1 = 27, and sigma 0.1 gives
    // 2*1+1 = 3.
    struct CASE {
        double sigma;
        int xsize;
    } cases[] = {{1.0, 11}, {2.5, 27}, {0.3, 5}, {0.1, 3}};
    for (auto &c : cases) {
        KERNEL k(gen_filter(FILTER_GAUSS, c.sigma));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->xsize, c.xsize) << "sigma " << c.sigma;
        EXPECT_EQ(k->ysize, 1);
        EXPECT_NE(k->separable, 0);
        double sum = 0;
        // Coefficients must rise strictly up to the centre index h, then mirror back down.
        int h = k->xsize / 2;
        for (int i = 0; i < k->xsize; i++) {
            sum += k->coeffs[i];
            EXPECT_EQ(k->coeffs[i], k->coeffs[k->xsize - 1 - i]) << "symmetric";
            if (i < h) {
                EXPECT_LT(k->coeffs[i], k->coeffs[i + 1]) << "rising to the centre";
            }
        }
        // The sum is taken in double and must be 1 to within a few ulps.
        EXPECT_NEAR(sum, 1.0, 1e-15) << "sigma " << c.sigma;
    }
    EXPECT_EQ(gen_filter((FILTERTYPE)1, 1.0), nullptr) << "unknown kind";
    // A zero, negative, NaN or infinite sigma must be refused, and so must one far too large for a
    // sensible kernel.
    for (double bad : {0.0, -1.0, (double)NAN, (double)INFINITY, 1e9})
        EXPECT_EQ(gen_filter(FILTER_GAUSS, bad), nullptr) << "sigma " << bad;
}

// The pass as defined: every tap tested against the plane's bounds.
PLANE naive_pass(const PLANE &in, long w, long h, const FILTER &k)
{
    // Taps that fall outside the plane are skipped, which treats the outside as zero. For an even
    // width such as 4, cx = 2, so the taps cover x-2 .. x+1.
    PLANE out(in.size());
    int cx = k.xsize / 2, cy = k.ysize / 2;
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++) {
            float acc = 0.0f;
            for (int kk = 0; kk < k.ysize; kk++)
                for (int m = 0; m < k.xsize; m++) {
                    long sx = x - cx + m, sy = y - cy + kk;
                    if (sx >= 0 && sx < w && sy >= 0 && sy < h)
                        acc = (float)k.coeffs[kk * k.xsize + m] * in[sx + sy * w] + acc;
                }
            out[x + y * w] = acc;
        }
    return out;
}

// The cases cover even kernel sizes, a kernel larger than the plane, a 1x1 plane, and a 600-wide
// row.
TEST(filters_test, pass_equals_bounds_tested_definition)
{
    struct CASE {
        long w, h;
        int xs, ys;
    } cases[] = {
        {40, 30, 5, 3}, {40, 30, 4, 2}, {13, 9, 11, 1}, {13, 9, 1, 11},
        {3, 2, 7, 5},  // kernel larger than the plane
        {1, 1, 3, 3},   {600, 3, 9, 1}, {20, 15, 3, 9},  // rows longer than one cache chunk
    };
    unsigned seed = 1;
    for (auto &c : cases) {
        PLANE in = random_plane(c.w * c.h, seed++, false);
        // These rand calls continue the sequence random_plane seeded, so the coefficients repeat
        // from run to run. Each lies in about -0.3 .. 0.70.
        std::vector<double> coeffs(c.xs * c.ys);
        for (double &v : coeffs)
            v = (rand() % 1000) / 997.0 - 0.3;
        FILTER k{0, c.xs, c.ys, coeffs.data()};
        long axes[2] = {c.w, c.h};
        PLANE expected = naive_pass(in, c.w, c.h, k);
        // Mode 0 must return a new plane and leave the input alone. Mode 1, below, must write into
        // the input and return the input's own pointer.
        OWNED got(_filter(in.data(), axes, &k, 0));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(memcmp(got.get(), expected.data(), in.size() * sizeof(float)), 0)
            << c.w << "x" << c.h << " kernel " << c.xs << "x" << c.ys;
        PLANE same = in;
        EXPECT_EQ(_filter(same.data(), axes, &k, 1), same.data());
        EXPECT_EQ(memcmp(same.data(), expected.data(), in.size() * sizeof(float)), 0)
            << "in place " << c.w << "x" << c.h << " kernel " << c.xs << "x" << c.ys;
    }
    // A kernel with no coefficients must make the pass return null.
    FILTER empty{0, 0, 3, nullptr};
    long axes[2] = {2, 2};
    PLANE p(4, 1.0f);
    EXPECT_EQ(_filter(p.data(), axes, &empty, 1), nullptr);
}

TEST(filters_test, gaussian_darkens_edges_of_constant_plane)
{
    long axes[2] = {30, 20};
    PLANE p(600, 100.0f);
    // With sigma 1 the kernel has 11 taps, reaching 5 pixels each way. That is why the border band
    // counted as near the edge below is 5 wide.
    KERNEL k(gen_filter(FILTER_GAUSS, 1.0));
    EXPECT_EQ(filter(p.data(), axes, k.get(), 1), p.data()) << "in place returns the input";
    for (long y = 0; y < 20; y++)
        for (long x = 0; x < 30; x++) {
            float v = p[x + y * 30];
            bool near_edge = x < 5 || y < 5 || x >= 25 || y >= 15;
            if (near_edge) {
                EXPECT_LT(v, 99.9999f) << x << "," << y;
            } else {
                // The interior keeps the full kernel, so only float rounding may move it off 100.
                EXPECT_NEAR(v, 100.0f, 3e-5) << x << "," << y;
            }
        }
    // At pixel 0, only the centre tap and the 5 taps to its right (indices 5..10) land inside the
    // plane. The horizontal pass and the vertical pass each scale by that partial sum, so the
    // corner is 100 * inside^2.
    double inside = 0;  // the kernel weights that fall inside at an edge pixel
    for (int i = 5; i < 11; i++)
        inside += k->coeffs[i];
    EXPECT_NEAR(p[0], 100.0 * inside * inside, 1e-3) << "corner: both passes lose half a kernel";
}

// The out-of-place result must be a separate buffer, must leave the input unchanged, and must
// equal the in-place result bit for bit.
TEST(filters_test, filter_out_of_place_matches_in_place)
{
    long axes[2] = {37, 21};
    PLANE in = random_plane(37 * 21, 5, false);
    PLANE before = in;
    KERNEL k(gen_filter(FILTER_GAUSS, 1.3));
    OWNED fresh(filter(in.data(), axes, k.get(), 0));
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh.get(), in.data());
    EXPECT_EQ(in, before) << "input unchanged";
    filter(in.data(), axes, k.get(), 1);
    EXPECT_EQ(memcmp(fresh.get(), in.data(), in.size() * sizeof(float)), 0);
}

// ---------------------------------------------------------------- img_filt

// The median of every window, gathered and selected from scratch.
PLANE naive_median(const PLANE &in, long w, long h, long r)
{
    // Each window is clipped at the borders and gathered with x outer and y inner. That is the
    // order the library is shown to use in window_is_gathered_column_by_column.
    PLANE out(in.size()), window;
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++) {
            window.clear();
            for (long xx = std::max(0L, x - r); xx <= std::min(w - 1, x + r); xx++)
                for (long yy = std::max(0L, y - r); yy <= std::min(h - 1, y + r); yy++)
                    window.push_back(in[xx + yy * w]);
            out[x + y * w] = median(window.data(), (int)window.size());
        }
    return out;
}

// The radii run from 0 up to sizes beyond the plane, such as 40 on a 37-wide plane. Each shape is
// run with and without NaN and signed zeros.
TEST(filters_test, fast_median_equals_per_window_selection)
{
    struct CASE {
        long w, h;
        std::vector<int> radii;
    } cases[] = {
        {1, 1, {0, 1, 4}},      {1, 9, {0, 1, 3, 12}},      {9, 1, {1, 5}},
        {3, 20, {1, 2, 6}},     {20, 3, {2, 9}},            {37, 23, {0, 1, 2, 3, 5, 13, 40}},
        {150, 120, {1, 5, 10}},  // several blocks per row and column
    };
    unsigned seed = 100;
    for (auto &c : cases)
        for (bool specials : {false, true}) {
            PLANE in = random_plane(c.w * c.h, seed++, specials);
            PLANE before = in;
            long axes[2] = {c.w, c.h};
            for (int r : c.radii) {
                PLANE expected = naive_median(in, c.w, c.h, r);
                OWNED got(img_filt(in.data(), axes, r, FILT_MEDIAN));
                ASSERT_NE(got, nullptr);
                // Mismatches are counted so that a failing case reports a single line rather than
                // one per pixel.
                long bad = 0;
                for (size_t i = 0; i < in.size(); i++)
                    bad += !same_value(got.get()[i], expected[i]);
                EXPECT_EQ(bad, 0) << c.w << "x" << c.h << " r " << r << (specials ? " with NaN/-0" : "");
            }
            // img_filt must not reorder or change the caller's plane.
            EXPECT_EQ(memcmp(in.data(), before.data(), in.size() * sizeof(float)), 0) << "input unchanged";
        }
}

TEST(filters_test, median_removes_hot_pixel_and_uses_corner_windows)
{
    long axes[2] = {5, 4};
    PLANE p(20, 10.0f);
    // Every 3x3 window, even one clipped to 4 pixels, holds the 5000 at most once among at least
    // three 10s, so its median is 10.
    p[2 + 2 * 5] = 5000.0f;
    OWNED m(img_filt(p.data(), axes, 1, FILT_MEDIAN));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(m.get()[i], 10.0f) << "pixel " << i;

    // Corner (0, 0) sees 1 2 / 3 4 only: index 2 of the sorted four is 3.
    PLANE q = {1, 2, 90, 3, 4, 90, 90, 90, 90};
    long small[2] = {3, 3};
    OWNED c(img_filt(q.data(), small, 1, FILT_MEDIAN));
    // The 3x3 layout puts 1, 2, 3, 4 in the top-left 2x2. Of the four sorted values, index 4/2 = 2
    // is taken, which is 3.
    EXPECT_EQ(c.get()[0], 3.0f);
}

TEST(filters_test, radius_zero_and_unusual_requests)
{
    long axes[2] = {4, 3};
    PLANE p = random_plane(12, 9, false);
    OWNED med(img_filt(p.data(), axes, 0, FILT_MEDIAN));
    OWNED robust(img_filt(p.data(), axes, 0, FILT_ROBUST));
    OWNED sub(img_filt(p.data(), axes, 0, FILT_SUBSTACK));
    OWNED low(img_filt(p.data(), axes, 0, FILT_LOWMEAN));
    OWNED low1(img_filt(p.data(), axes, 1, FILT_LOWMEAN));
    // A negative radius and an unknown filter type must both yield an all-zero plane rather than
    // null.
    OWNED neg(img_filt(p.data(), axes, -1, FILT_MEDIAN));
    OWNED other(img_filt(p.data(), axes, 2, (FILTTYPE)7));
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(med.get()[i], p[i]) << "a window of one value";
        EXPECT_EQ(robust.get()[i], p[i]) << "robust mean of one value";
        EXPECT_EQ(sub.get()[i], 0.0f) << "fewer than 11 values";
        EXPECT_TRUE(std::isnan(low.get()[i])) << "mean_min of 1 value takes k = 0";
        EXPECT_EQ(neg.get()[i], 0.0f) << "negative radius";
        EXPECT_EQ(other.get()[i], 0.0f) << "unknown type";
    }
    // Pixel (0,0) with radius 1 sees 4 values, while pixel (1,1) sees the full 9.
    EXPECT_TRUE(std::isnan(low1.get()[0])) << "4 values at a corner: k = 0";
    EXPECT_FALSE(std::isnan(low1.get()[1 + 4])) << "9 values: k = 1";
}

TEST(filters_test, window_is_gathered_column_by_column)
{
    // Runs of 10 consecutive window values depend on the gathering order.
    long axes[2] = {6, 5};
    PLANE p = random_plane(30, 21, false);
    // At (2,2), radius 2 covers x 0..4 and y 0..4 of the 6x5 plane, which is exactly the 25 values
    // gathered below.
    OWNED sub(img_filt(p.data(), axes, 2, FILT_SUBSTACK));
    OWNED low(img_filt(p.data(), axes, 2, FILT_LOWMEAN));
    PLANE window;
    for (long x = 0; x <= 4; x++)
        for (long y = 0; y <= 4; y++)
            window.push_back(p[x + y * 6]);
    // Each library call gets its own copy, so the second call sees the window in gathering order
    // whatever the first does to its array.
    PLANE copy = window;
    EXPECT_EQ(sub.get()[2 + 2 * 6], mean_substack(25, 10, window.data(), 0));
    EXPECT_EQ(low.get()[2 + 2 * 6], mean_min(copy.data(), 25, 0.1f));
}

// ---------------------------------------------------------------- tiles and denoise

TEST(filters_test, medtile_writes_clipped_blocks)
{
    long w = 100, h = 50, axes[2] = {w, h};
    PLANE p = random_plane(w * h, 3, false);
    // The blocks are 16 pixels square. On the 100x50 plane, the last column of blocks starts at x
    // 96 and the last row at y 48.
    OWNED t(img_medtile(p.data(), axes, 16));
    ASSERT_NE(t, nullptr);
    for (long ty = 0; ty < h; ty += 16)
        for (long tx = 0; tx < w; tx += 16) {
            PLANE block;
            for (long y = ty; y < std::min(h, ty + 16); y++)
                for (long x = tx; x < std::min(w, tx + 16); x++)
                    block.push_back(p[x + y * w]);
            float level = median(block.data(), (int)block.size());
            for (long y = ty; y < std::min(h, ty + 16); y++)
                for (long x = tx; x < std::min(w, tx + 16); x++)
                    ASSERT_EQ(t.get()[x + y * w], level) << x << "," << y;
            if (tx == 96 && ty == 48) {
                EXPECT_EQ(block.size(), 8u) << "last block 4 wide and 2 high";
            }
        }
    // A block size of 0 must be refused with null.
    EXPECT_EQ(img_medtile(p.data(), axes, 0), nullptr);
}

TEST(filters_test, denoise_picks_smoothing_by_level)
{
    long w = 64, h = 48, axes[2] = {w, h};
    PLANE in(w * h);
    srand(4);
    // The columns climb from 95 toward 115, and rand adds 0 .. 3.9 on top.
    for (long i = 0; i < w * h; i++)  // a slope from 95 to 115 with noise
        in[i] = 95.0f + 20.0f * (float)(i % w) / (float)w + (float)(rand() % 40) / 10.0f;
    KERNEL k1(gen_filter(FILTER_GAUSS, 1.0)), k2(gen_filter(FILTER_GAUSS, 2.5));
    OWNED g1(filter(in.data(), axes, k1.get(), 0)), g2(filter(in.data(), axes, k2.get(), 0));

    // sky 100, rms 10, k 0.5: below 105 strongly smoothed, below 110 lightly.
    float *plane = malloc_copy(in);
    OWNED out(denoise(plane, axes, 100.0f, 10.0f, 0, 0.5f));  // frees plane
    ASSERT_NE(out, nullptr);
    int faint = 0, middle = 0, bright = 0;
    for (long i = 0; i < w * h; i++) {
        float s = g1.get()[i];
        if (s < 105.0f) {
            EXPECT_EQ(out.get()[i], g2.get()[i]) << i;
            faint++;
        } else if (s < 110.0f) {
            EXPECT_EQ(out.get()[i], s) << i;
            middle++;
        } else {
            EXPECT_EQ(out.get()[i], in[i]) << i;
            bright++;
        }
    }
    // Each of the three branches must be taken at least once for the test to mean anything.
    EXPECT_GT(faint, 0);
    EXPECT_GT(middle, 0);
    EXPECT_GT(bright, 0);

    PLANE same = in;
    EXPECT_EQ(denoise(same.data(), axes, 100.0f, 10.0f, 1, 0.5f), same.data());
    EXPECT_EQ(memcmp(same.data(), out.get(), in.size() * sizeof(float)), 0) << "in place equals out of place";
}

}  // namespace
