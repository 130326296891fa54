/*
 * Checks the photometry routines on small synthetic planes from the FRAME fixture: the centroid
 * finders, iterative aperture sums, clipped sky estimates, full aperture photometry with two sky
 * methods, signal-to-noise, the brightest-pixel search, ring profiles and a patch-moving routine.
 * Stars come from add_star and requests from request, which fills a PHOTOM_APER that
 * aperture_photom then reads and overwrites in place. Several tests capture standard output to
 * compare the exact trace lines a routine prints.
 */
#include "imgcore/photometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/plane_fixture.h"

namespace {

using PLANE = std::vector<float>;

using pktest::FRAME;

// Sky 100 and an integer-valued star round (cx, cy) reaching 2 pixels out,
// so every sum is exact; returns the star's own flux, 68000.
double add_star(FRAME &f, long cx, long cy)
{
    // A symmetric kernel, so any centroid lands exactly on (cx, cy); its rows sum to 1000 + 14000
    // + 38000 + 14000 + 1000 = 68000, and its peak 20000 over sky 100 gives the 20100 used in the
    // saturation check.
    const float core[5][5] = {{0, 0, 1000, 0, 0},
                              {0, 3000, 8000, 3000, 0},
                              {1000, 8000, 20000, 8000, 1000},
                              {0, 3000, 8000, 3000, 0},
                              {0, 0, 1000, 0, 0}};
    double flux = 0;
    for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) {
            // Adds onto what is already there, so a sky set by the FRAME fill stays under the
            // star; (cx, cy) must lie at least 2 pixels inside every edge so all 25 writes land on
            // the plane.
            f.at(cx + dx, cy + dy) += core[dy + 2][dx + 2];
            flux += core[dy + 2][dx + 2];
        }
    return flux;
}

// The value-initialised record starts every output, recentre and saturation at 0, so each test
// sets only the fields it needs.
PHOTOM_APER request(int method, long x, long y, double r, double inner = 8, double outer = 12)
{
    PHOTOM_APER a{};
    a.method = method;
    a.x = x;
    a.y = y;
    a.r_aperture = r;
    a.r_sky_inner = inner;
    a.r_sky_outer = outer;
    return a;
}

TEST(photometry_test, find_centroid_moves_to_a_single_bright_pixel)
{
    FRAME f(30, 20);
    f.at(12, 7) = 50;
    long pos[2] = {10, 7};
    // The bright pixel is 2 columns from the start, inside the search half-width 3.
    find_centroid(f.p.data(), f.naxes, pos, 3);
    EXPECT_EQ(pos[0], 12);
    EXPECT_EQ(pos[1], 7);

    FRAME empty(30, 20);
    long still[2] = {10, 7};
    find_centroid(empty.p.data(), empty.naxes, still, 3);
    EXPECT_EQ(still[0], 10) << "no signal, no move";
    EXPECT_EQ(still[1], 7);
}

TEST(photometry_test, centroid2d_sub_pixel_step_and_edge)
{
    FRAME f(20, 20);
    f.at(10, 5) = 1;
    f.at(11, 5) = 3;
    double pos[2] = {10.0, 5.0};
    // Returns the summed signal 1 + 3 = 4 and moves x to the weighted mean (10 * 1 + 11 * 3) / 4 =
    // 10.75.
    EXPECT_FLOAT_EQ(centroid2d(f.p.data(), 0.0f, f.naxes, pos, 2.0), 4.0f);
    EXPECT_DOUBLE_EQ(pos[0], 10.75);
    EXPECT_DOUBLE_EQ(pos[1], 5.0);

    FRAME corner(8, 8);
    corner.at(0, 0) = 2;
    corner.at(1, 0) = 2;
    double at_edge[2] = {0.0, 0.0};
    // Only (0, 0) and (1, 0) are on the plane inside the window: (0 * 2 + 1 * 2) / 4 = 0.5.
    EXPECT_FLOAT_EQ(centroid2d(corner.p.data(), 0.0f, corner.naxes, at_edge, 3.0), 4.0f);
    EXPECT_DOUBLE_EQ(at_edge[0], 0.5) << "off-plane part of the window skipped";
}

TEST(photometry_test, centroid1d_band_and_trace)
{
    // One row; the search half-width is twice `half`: columns 2 .. 4.
    PLANE row = {9, 0, 1, 3, 0, 0, 9};
    double pos = 3.0;
    testing::internal::CaptureStdout();
    // The 9s at columns 0 and 6 sit just outside the band, so reading them would pull the result;
    // the weighted mean is (2 * 1 + 3 * 3 + 4 * 0) / 4 = 2.75.
    float band = centroid1d(row.data(), 0.0f, 1, 7, &pos, 0.5, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CEN1    0    2    1.0    0.0    3\n"
              "CEN1    0    3    3.0    0.0    3\n"
              "CEN1    0    4    0.0    0.0    3\n"
              "CEN2     4.0    -1.0 -0.25   2.75\n");
    EXPECT_DOUBLE_EQ(pos, 2.75);
    EXPECT_FLOAT_EQ(band, 4.0f) << "columns 2 .. 4 round the new position";

    // Values below the background are clipped in the centroid, not in the
    // band: each row adds (0 - 1) + (5 - 1) + (0 - 1).
    PLANE two_rows = {0, 5, 0, 0, 5, 0};
    pos = 1.0;
    // Clipped at the background 1, each row weighs 0, 4, 0, so the position stays on column 1
    // while the band sums 2 per row.
    EXPECT_FLOAT_EQ(centroid1d(two_rows.data(), 1.0f, 2, 3, &pos, 0.6, 0), 4.0f);
    EXPECT_DOUBLE_EQ(pos, 1.0);
}

TEST(photometry_test, aperture_iterates_onto_the_star)
{
    FRAME f(40, 40);
    double flux = add_star(f, 20, 20);
    double pos[2] = {19.6, 20.3};
    // Radius 3 covers the whole star, which reaches only 2 pixels out, and the plane has no sky,
    // so the sum is exactly the star's flux.
    EXPECT_DOUBLE_EQ(aperture(f.p.data(), f.naxes, pos, 3), flux);
    EXPECT_NEAR(pos[0], 20.0, 1e-9);
    EXPECT_NEAR(pos[1], 20.0, 1e-9);

    FRAME corner(8, 8);
    corner.at(0, 0) = 5;
    double at_corner[2] = {0.0, 0.0};
    // Only the on-plane quarter of the aperture is read; the lone 5 is the whole sum and the
    // position stays put.
    EXPECT_DOUBLE_EQ(aperture(corner.p.data(), corner.naxes, at_corner, 2), 5.0);
    EXPECT_DOUBLE_EQ(at_corner[0], 0.0);
}

TEST(photometry_test, estsky_clipping)
{
    struct CASE {
        PLANE values;
        double mean, sigma;
        const char *why;
    } cases[] = {
        {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 1000}, 10, 0,
         "first pass keeps all (mean 100), the second rejects 1000, the third again and stops"},
        {{10, 10, 10, 10, 1000}, 208, 396, "3 sigma of the first pass already covers the outlier"},
    };
    for (CASE &c : cases) {
        double mean = -1, sigma = -1;
        // In the second case the mean is 1040 / 5 = 208 and the deviations 198 (four times) and
        // 792 give a variance 784080 / 5 = 156816, so sigma divides by n; 3 * 396 = 1188 exceeds
        // 792, so nothing is rejected.
        EXPECT_EQ(estsky(c.values.data(), (int)c.values.size(), &mean, &sigma), 0);
        EXPECT_DOUBLE_EQ(mean, c.mean) << c.why;
        EXPECT_DOUBLE_EQ(sigma, c.sigma) << c.why;
    }
    double mean = 0, sigma = 0;
    // With no values both results come out NaN.
    estsky(nullptr, 0, &mean, &sigma);
    EXPECT_TRUE(std::isnan(mean) && std::isnan(sigma)) << "no values";
}

TEST(photometry_test, known_star_on_flat_sky_by_both_methods)
{
    for (int method : {0, 1}) {
        FRAME f(64, 64, 100.0f);
        double flux = add_star(f, 32, 32);
        // Starts one pixel off in each axis; recentre must bring the aperture to (32, 32) before
        // summing.
        PHOTOM_APER a = request(method, 31, 33, 5);
        a.recentre = 1;
        a.saturation = 15000;
        ASSERT_EQ(aperture_photom(f.p.data(), f.naxes, &a), 0) << "method " << method;
        EXPECT_EQ(a.x, 32) << "method " << method;
        EXPECT_EQ(a.y, 32) << "method " << method;
        // The 69 aperture pixels hold 69 * 100 of sky plus the star; subtracting 69 times the sky
        // of 100 leaves exactly 68000.
        EXPECT_DOUBLE_EQ(a.flux, flux) << "method " << method;
        EXPECT_DOUBLE_EQ(a.sky, 100.0) << "method " << method;
        EXPECT_DOUBLE_EQ(a.sky_sigma, 0.0) << "method " << method;
        // Per column dx = 0, ±1, ±2, ±3, ±4 the disc holds 9, 9, 9, 7, 5 rows: 9 + 18 + 18 + 14 +
        // 10 = 69.
        EXPECT_EQ(a.n_aperture, 69) << "pixels with dx^2 + dy^2 < 25";
        EXPECT_EQ(a.saturated, 1.0) << "peak 20100 above 15000";
        // Method 1 marks its record with n_sky -1, which calc_SNR reads as a sky factor of 1.
        if (method == 0)
            EXPECT_GT(a.n_sky, 0);
        else
            EXPECT_EQ(a.n_sky, -1);

        // Reuses the recentred record, so only the saturation limit changes between the two calls.
        a.saturation = 0;
        aperture_photom(f.p.data(), f.naxes, &a);
        EXPECT_EQ(a.saturated, method == 0 ? 0.0 : 1.0)
            << "method 0 clears the flag, method 1 leaves it to the caller";
    }
}

TEST(photometry_test, method0_refusals)
{
    struct CASE {
        long x;
        double r, inner, outer;
        const char *why;
    } cases[] = {
        {30, 1.5, 3, 8, "aperture radius below 2"},
        {30, 2, 2, 5, "aperture radius not below the inner radius"},
        {30, 3, 6, 6, "inner radius not below the outer radius"},
        {3, 3, 4, 5, "the square of half-size 5 reaches column -2"},
    };
    FRAME f(60, 60, 100.0f);
    for (CASE &c : cases) {
        PHOTOM_APER a = request(0, c.x, 30, c.r, c.inner, c.outer);
        // Sentinel counts show that a refused request clears saturated but leaves both pixel
        // counts alone.
        a.n_aperture = 7;
        a.n_sky = 8;
        a.saturated = 1.0;
        EXPECT_EQ(aperture_photom(f.p.data(), f.naxes, &a), -1) << c.why;
        EXPECT_EQ(a.saturated, 0.0) << c.why;
        EXPECT_EQ(a.n_aperture, 7) << c.why;
        EXPECT_EQ(a.n_sky, 8) << c.why;
    }
}

// A strip sample of 4 x 3 x 9 = 108 values round (20, 20) for r_aperture 3:
// its four doubled corner pixels hold -1000 and its other 100 pixels the
// values 0 .. 99. Sorted, 0 .. 99 sit at indices 8 .. 107, so the trimmed
// range 21 .. 86 holds 13 .. 78: 66 consecutive values, mean 45.5. Any pixel
// a wrong strip geometry would read holds 1e6 instead.
TEST(photometry_test, method1_trimmed_strip_sky)
{
    const long cx = 20, cy = 20, s = 4, t = 3;
    FRAME f(41, 41, 1e6f);
    float next = 0;
    for (long y = 0; y < 41; y++)
        for (long x = 0; x < 41; x++) {
            long dx = std::labs(x - cx), dy = std::labs(y - cy);
            // A pixel with dx == s and dy == s satisfies both conditions, which is why the four
            // corners count twice: 54 across plus 54 along is 108 samples from 104 distinct
            // pixels.
            bool across = dx <= s && dy >= s && dy < s + t;
            bool along = dy <= s && dx >= s && dx < s + t;
            if (dx == s && dy == s)
                f.at(x, y) = -1000;
            else if (across || along)
                f.at(x, y) = next++;
            else if (dx * dx + dy * dy < 9)
                f.at(x, y) = 0;
        }
    ASSERT_EQ(next, 100);
    PHOTOM_APER a = request(1, cx, cy, 3);
    ASSERT_EQ(aperture_photom(f.p.data(), f.naxes, &a), 0);
    EXPECT_DOUBLE_EQ(a.sky, 45.5);
    // Population standard deviation of 66 consecutive integers, (n^2 - 1) / 12 under the root.
    EXPECT_NEAR(a.sky_sigma, std::sqrt((66.0 * 66.0 - 1.0) / 12.0), 1e-9) << "66 values";
    EXPECT_EQ(a.n_aperture, 25);
    EXPECT_DOUBLE_EQ(a.flux, -25 * 45.5);
    EXPECT_EQ(a.n_sky, -1);
}

TEST(photometry_test, aperture_at_a_corner)
{
    FRAME f(32, 32, 100.0f);
    PHOTOM_APER a0 = request(0, 0, 0, 3, 4, 6);
    // Method 0 refuses because its sky square would reach off the plane.
    EXPECT_EQ(aperture_photom(f.p.data(), f.naxes, &a0), -1);

    // 30 of the 108 strip positions lie on the plane; the 78 zeros of the
    // others enter the sample: sorted indices 21 .. 86 hold 57 zeros and 9
    // hundreds.
    PHOTOM_APER a1 = request(1, 0, 0, 3);
    EXPECT_EQ(aperture_photom(f.p.data(), f.naxes, &a1), 0);
    // The sky passes through float precision, so the expected value is rounded the same way before
    // comparing.
    double sky = (float)(900.0 / 66.0);
    EXPECT_DOUBLE_EQ(a1.sky, sky);
    EXPECT_NEAR(a1.sky_sigma, std::sqrt((57 * sky * sky + 9 * (100 - sky) * (100 - sky)) / 66), 1e-9);
    // dx, dy in 0 .. 2 all satisfy dx^2 + dy^2 < 9, even (2, 2) with 8, giving 3 * 3 = 9.
    EXPECT_EQ(a1.n_aperture, 9) << "the quarter disc dx, dy >= 0 with d < 3";
    EXPECT_DOUBLE_EQ(a1.flux, 9 * 100.0 - 9 * sky);
}

TEST(photometry_test, unknown_method_leaves_the_record)
{
    FRAME f(32, 32, 100.0f);
    for (int method : {2, -1}) {
        PHOTOM_APER a = request(method, 16, 16, 3);
        a.flux = 1.25;
        a.saturated = 1.0;
        PHOTOM_APER before;
        // A raw byte copy, so the later memcmp catches a change to any field, padding included.
        std::memcpy(&before, &a, sizeof a);
        EXPECT_EQ(aperture_photom(f.p.data(), f.naxes, &a), -6);
        EXPECT_EQ(std::memcmp(&before, &a, sizeof a), 0) << "method " << method;
    }
}

TEST(photometry_test, calc_SNR_sky_factor)
{
    PHOTOM_APER a{};
    a.flux = 10000;
    a.n_aperture = 50;
    a.sky_sigma = 10;
    a.n_sky = 100;
    // 5000 is the flux 10000 divided by the first argument 2.0, and 50 * 100 is n_aperture times
    // sky_sigma squared, scaled by 1 + 50 / 100.
    EXPECT_DOUBLE_EQ(calc_SNR(2.0, &a), 10000 / std::sqrt(5000 + 50 * 100 * 1.5))
        << "k = 1 + 50 / 100";
    a.n_sky = -1;
    EXPECT_DOUBLE_EQ(calc_SNR(2.0, &a), 10000 / std::sqrt(5000 + 50 * 100.0)) << "method 1: k = 1";
}

TEST(photometry_test, maxpix_pos_first_maximum)
{
    // The maximum occurs twice side by side and once more far later in
    // memory, after a NaN at the start; the first in memory order wins.
    FRAME f(50, 50, 1.0f);
    // Comparisons with NaN are false, so this pixel can never become the maximum.
    f.at(3, 1) = NAN;
    f.at(7, 30) = 500;
    f.at(40, 45) = 500;
    f.at(8, 30) = 500;
    testing::internal::CaptureStdout();
    EXPECT_EQ(maxpix_pos(f.p.data(), f.naxes, nullptr), 500.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing printed without a record";

    // Position -1, -1 makes it visible that maxpix_pos writes the found pixel into the record.
    PHOTOM_APER a = request(1, -1, -1, 2);
    testing::internal::CaptureStdout();
    maxpix_pos(f.p.data(), f.naxes, &a);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.x, 7);
    EXPECT_EQ(a.y, 30);
    // The field after MP is 0 here and -6 for the unknown method in the next test, the same codes
    // aperture_photom returns.
    EXPECT_EQ(out.substr(0, 17), "MP 0     7    30 ");
    EXPECT_EQ(out.substr(out.size() - 8), " 500.00\n");

    FRAME low(4, 4, -2e8f);
    low.at(2, 2) = NAN;
    // The search starts from -1e8, so a plane lying wholly below it returns that floor.
    EXPECT_EQ(maxpix_pos(low.p.data(), low.naxes, nullptr), -1e8f) << "nothing above -1e8";
}

// The blocked scan against the obvious one-pass loop, on planes full of ties
// and NaNs whose sizes are not multiples of any block; an unknown method
// still reports the position found.
TEST(photometry_test, maxpix_pos_matches_the_plain_scan)
{
    // Fixed seed keeps the random planes, and any failure, reproducible.
    srand(7);
    const long sizes[][2] = {{1, 1}, {1037, 3}, {8, 129}, {640, 48}};
    for (const long *size : sizes) {
        FRAME f(size[0], size[1]);
        for (float &v : f.p)
            v = rand() % 10 == 0 ? NAN : (float)(rand() % 40);
        // The reference uses the same -1e8 floor and a strict greater-than, so it keeps the first
        // maximum and skips NaNs.
        float hi = -1e8f;
        long first = 0;
        for (long i = 0; i < (long)f.p.size(); i++)
            if (f.p[i] > hi) {
                hi = f.p[i];
                first = i;
            }
        PHOTOM_APER a = request(2, -1, -1, 2);
        testing::internal::CaptureStdout();
        EXPECT_EQ(maxpix_pos(f.p.data(), f.naxes, &a), hi);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(a.x + a.y * size[0], first) << size[0] << " x " << size[1];
        EXPECT_EQ(out.substr(0, 6), "MP -6 ");
    }
}

TEST(photometry_test, aperture_rings_profile)
{
    // Pixel value dx^2 + dy^2 round (10, 10).
    FRAME f(21, 21);
    for (long y = 0; y < 21; y++)
        for (long x = 0; x < 21; x++)
            f.at(x, y) = (float)((x - 10) * (x - 10) + (y - 10) * (y - 10));
    long centre[2] = {10, 10};
    float radii[3], disc[3], med[3], mean[3];
    // Ring k covers radii 2k .. 2k + 2; disc is cumulative, mean and median belong to the ring
    // alone.
    EXPECT_EQ(aperture_rings(f.p.data(), f.naxes, centre, radii, disc, med, mean, 3, 2.0f), 0);
    EXPECT_EQ(radii[0], 2.0f);
    EXPECT_EQ(radii[1], 4.0f);
    EXPECT_EQ(radii[2], 6.0f);
    // Ring 0, 0 <= d < 2: d^2 = 0, 1 (4 times), 2 (4 times).
    EXPECT_EQ(disc[0], 12.0f);
    EXPECT_FLOAT_EQ(mean[0], 12.0f / 9.0f);
    // The nine sorted values are 0, 1, 1, 1, 1, 2, 2, 2, 2, so the middle one is 1.
    EXPECT_EQ(med[0], 1.0f);
    // Ring 1, 2 <= d < 4: d^2 = 4 x4, 5 x8, 8 x4, 9 x4, 10 x8, 13 x8.
    EXPECT_EQ(disc[1], 12.0f + 308.0f);
    EXPECT_FLOAT_EQ(mean[1], 308.0f / 36.0f);
    // Of the 36 sorted values, indices 16 .. 19 hold 9, so the middle falls on 9.
    EXPECT_EQ(med[1], 9.0f);
}

TEST(photometry_test, testproc1_moves_a_scaled_patch)
{
    FRAME f(6, 6);
    for (long i = 0; i < 36; i++)
        f.p[i] = (float)i;
    long from[2] = {0, 0}, to[2] = {4, 4};
    testing::internal::CaptureStdout();
    // The printed values match (v - 1.0) * 2.0 for on-plane source pixels, for example (7 - 1) * 2
    // = 12 at (1, 1), and 0 for sources off the plane; each is subtracted from the pixel at the
    // same offset round (4, 4).
    testproc1(f.p.data(), f.naxes, from, 1, 1.0f, 2.0f, to);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "1.000000 2.000000\n"
              "val     0.0000\nval     0.0000\nval     0.0000\n"
              "val     0.0000\nval    -2.0000\nval     0.0000\n"
              "val     0.0000\nval    10.0000\nval    12.0000\n");
    // The checked source pixels end at 0 after the move.
    EXPECT_EQ(f.at(0, 0), 0.0f);
    EXPECT_EQ(f.at(1, 1), 0.0f);
    EXPECT_EQ(f.at(4, 4), 28.0f + 2.0f);
    EXPECT_EQ(f.at(4, 5), 34.0f - 10.0f);
    EXPECT_EQ(f.at(5, 5), 35.0f - 12.0f);
    EXPECT_EQ(f.at(3, 3), 21.0f) << "outside-plane sources give 0";
}

}  // namespace
