/*
 * Checks the Bayer demosaicing routines on tiny hand-made planes whose expected colours can be
 * worked out by hand. demosaic copies a raw plane, runs debayer_all with unit scales and returns
 * full-size red, green, blue and luminance planes. The tests cover the site each camera layout
 * puts at the corners, edge and interior interpolation, scaling and an absent plane, camera
 * detection by frame size, 2 x 2 superpixels and single-channel extraction.
 */
#include "bayer/bayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using PLANE = std::vector<float>;

// Holds four planes of n floats, one per output channel, all allocated before debayer_all writes
// them.
struct COLOURS {
    PLANE r, g, b, l;
    explicit COLOURS(size_t n) : r(n), g(n), b(n), l(n) {}
};

// raw is taken by value, so the caller's plane is never touched. naxes holds width then height.
// The trailing 1, 1, 1 leave values unscaled; the scaling test shows the first two multiply red
// and green.
COLOURS demosaic(PLANE raw, long w, long h, CAMERA camera)
{
    long naxes[2] = {w, h};
    COLOURS c(raw.size());
    debayer_all(raw.data(), naxes, camera, c.r.data(), c.g.data(), c.b.data(), c.l.data(), 1, 1, 1);
    return c;
}

// A 2 x 2 raw plane of four distinct values shows which site each layout puts
// at (0, 0) and (1, 1): the value shows up unchanged in that site's colour.
TEST(bayer_test, layouts_place_the_sites)
{
    struct CASE {
        CAMERA camera;
        const char *top_left, *bottom_right;  // colour taken from the pixel itself
    } cases[] = {
        {CAMERA_RGGB, "red", "blue"},   {CAMERA_GROUP2, "red", "blue"},
        {CAMERA_BGGR, "blue", "red"},   {CAMERA_GBRG, "green", "green"},
        {CAMERA_GROUP1, "green", "green"}, {CAMERA_UNRECOGNISED, "green", "green"},
    };
    for (const auto &c : cases) {
        COLOURS out = demosaic({1, 2, 3, 4}, 2, 2, c.camera);
        auto pick = [&](const char *name, int i) {
            return std::string(name) == "red" ? out.r[i] : std::string(name) == "green" ? out.g[i] : out.b[i];
        };
        // Only each site's own colour is checked, because the other two colours there are
        // interpolated.
        EXPECT_EQ(pick(c.top_left, 0), 1) << c.camera;
        EXPECT_EQ(pick(c.bottom_right, 3), 4) << c.camera;
    }
}

TEST(bayer_test, rggb_corner_uses_the_neighbours_that_exist)
{
    // The raw 4 x 2 plane has rows 10 20 10 20 and 20 30 20 30. At (0, 0) green is the mean of its
    // two existing neighbours, 20 and 20, and blue is its only diagonal, 30. Luminance is 0.25 *
    // 30 + 0.25 * 10 + 0.5 * 20 = 20.
    COLOURS out = demosaic({10, 20, 10, 20, 20, 30, 20, 30}, 4, 2, CAMERA_RGGB);
    EXPECT_EQ(out.r[0], 10);
    EXPECT_EQ(out.g[0], 20);
    EXPECT_EQ(out.b[0], 30);
    EXPECT_FLOAT_EQ(out.l[0], 0.25f * 30 + (0.25f * 10 + 0.5f * 20));
    // (1, 0) is green with red left and right: red is the mean of 10 and 10.
    EXPECT_EQ(out.r[1], 10);
    EXPECT_EQ(out.b[1], 30);
}

// The fast interior path must give exactly what the bounds-tested path gives.
TEST(bayer_test, interior_equals_neighbour_by_neighbour_means)
{
    // A fixed seed makes any failure repeat.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(0, 60000);
    const long w = 7, h = 6;
    PLANE raw(w * h);
    for (float &v : raw)
        v = value(rng);
    COLOURS out = demosaic(raw, w, h, CAMERA_RGGB);
    auto at = [&](long x, long y) { return raw[x + y * w]; };
    for (long y = 1; y < h - 1; y++)
        for (long x = 1; x < w - 1; x++) {
            long i = x + y * w;
            // The sums are parenthesised left to right to fix the float rounding order, because
            // EXPECT_EQ compares the results exactly.
            float cross = (((at(x - 1, y) + at(x + 1, y)) + at(x, y - 1)) + at(x, y + 1)) / 4.0f;
            float diag = (((at(x - 1, y + 1) + at(x - 1, y - 1)) + at(x + 1, y + 1)) + at(x + 1, y - 1)) / 4.0f;
            // (x & 1) + 2 * (y & 1) maps RGGB positions to sites. Red at even x and even y is 0,
            // green at odd x and even y is 2, green at even x and odd y is 1, and blue at odd x
            // and odd y is 3. Site 2 is left unchecked.
            int site = (int[]){0, 2, 1, 3}[(x & 1) + 2 * (y & 1)];
            if (site == 0) {
                EXPECT_EQ(out.g[i], cross);
                EXPECT_EQ(out.b[i], diag);
            } else if (site == 3) {
                EXPECT_EQ(out.r[i], diag);
            } else if (site == 1) {
                EXPECT_EQ(out.r[i], (at(x, y - 1) + at(x, y + 1)) / 2.0f);
            }
        }
}

TEST(bayer_test, scales_and_missing_planes)
{
    PLANE raw = {10, 20, 20, 30};
    long naxes[2] = {2, 2};
    PLANE r(4), g(4), l(4, -1);
    // Red and green are scaled by 2 and 0.5. Red at (0, 0) becomes 20, and green at the blue site
    // (1, 1), the mean of 20 and 20, becomes 10. With the blue plane null, luminance keeps its -1
    // fill.
    debayer_all(raw.data(), naxes, CAMERA_RGGB, r.data(), g.data(), nullptr, l.data(), 2, 0.5, 1);
    EXPECT_EQ(r[0], 20);
    EXPECT_EQ(g[3], 10);
    EXPECT_EQ(l, PLANE(4, -1)) << "no luminance without blue";
}

TEST(bayer_test, camera_type_by_frame_size)
{
    // 5208 x 3465 differs from the recognised 5208 x 3476 only in height. It falls back to
    // CAMERA_UNRECOGNISED with a message on standard error.
    long hit[2] = {5208, 3476}, miss[2] = {5208, 3465}, rggb[2] = {2744, 1836};
    EXPECT_EQ(camera_type(hit), CAMERA_GROUP3);
    EXPECT_EQ(camera_type(rggb), CAMERA_GROUP2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(camera_type(miss), CAMERA_UNRECOGNISED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Camera frame size not recognised 5208 x 3465\n");
}

TEST(bayer_test, superpixels_of_an_odd_plane)
{
    // 5 x 3: two 2 x 2 blocks of 1 2 / 3 4; column 4 and row 2 are dropped.
    PLANE raw = {1, 2, 1, 2, 9, 3, 4, 3, 4, 9, 9, 9, 9, 9, 9};
    long naxes[2] = {5, 3};
    // Each superpixel gives four planes: 0 is the mean of all four samples (2.5), 1 is R (1), 2 is
    // the mean of the two Gs (2.5) and 3 is B (4). Every plane and the array holding them are
    // released with free.
    float **p = debayer_superpix(raw.data(), naxes, "RGGB");
    ASSERT_NE(p, nullptr);
    for (int j = 0; j < 2; j++) {
        EXPECT_EQ(p[0][j], 2.5f);
        EXPECT_EQ(p[1][j], 1);
        EXPECT_EQ(p[2][j], 2.5f);
        EXPECT_EQ(p[3][j], 4);
    }
    for (int c = 0; c < 4; c++)
        free(p[c]);
    free(p);

    // With X in place of B the blue plane is NaN, and a pattern of only three letters gives null.
    p = debayer_superpix(raw.data(), naxes, "RGGX");
    EXPECT_TRUE(std::isnan(p[3][0])) << "no B in the pattern";
    EXPECT_EQ(p[0][0], 2.5f) << "other letters still count for luminance";
    for (int c = 0; c < 4; c++)
        free(p[c]);
    free(p);
    EXPECT_EQ(debayer_superpix(raw.data(), naxes, "RGG"), nullptr);
}

TEST(bayer_test, single_channel_extraction)
{
    PLANE raw = {10, 20, 20, 30};
    long naxes[2] = {2, 2};
    PLANE red = raw;
    // R fills the whole plane with the red sample, 10. An unknown letter leaves the data as it
    // was.
    debayer_LRGB(red.data(), naxes, 'R', CAMERA_RGGB);
    EXPECT_EQ(red, PLANE(4, 10));
    PLANE same = raw;
    debayer_LRGB(same.data(), naxes, 'x', CAMERA_RGGB);
    EXPECT_EQ(same, raw);
}

}  // namespace
