/*
 * Exercises gauss_psf on synthetic float planes built with the pktest FRAME fixture: a noise-free
 * Gaussian on a flat sky, a start position off the star, sky annulus radii that get skipped, the
 * minimum count of significant pixels, the printed trace at each verbosity, a box clipped at the
 * plane's edge, and inputs that yield no fit. Each fit starts from blank_fit's sentinels, so a
 * test can tell which fields gauss_psf wrote and which it left alone. Printed output is caught
 * from stdout by captured and counted line by line with count_prefix. dump_gauss is checked
 * against its exact text.
 */
#include "fitting/fitting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/plane_fixture.h"

namespace {

using pktest::FRAME;

// A noise-free circular Gaussian of peak a and width s centred on (cx, cy).
void add_gaussian(FRAME &f, double cx, double cy, double a, double s)
{
    // x runs along naxes[0] and y along naxes[1], matching the order f.at(x, y) takes.
    for (long y = 0; y < f.naxes[1]; y++)
        for (long x = 0; x < f.naxes[0]; x++) {
            double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            // Adds rather than assigns, so the sky level given to the FRAME constructor stays
            // under the star.
            f.at(x, y) += (float)(a * std::exp(-r2 / (2 * s * s)));
        }
}

GAUSSFIT blank_fit()
{
    GAUSSFIT g{};
    // -1 and -7 are values no fit of these planes produces, so an unchanged field shows gauss_psf
    // did not write it.
    g.npix = -1;
    g.amplitude = g.sigma = g.sky = g.xcentroid = g.ycentroid = -7;
    return g;
}

// Lattice offsets (dx, dy) with dx^2 + dy^2 <= r2.
int lattice_points(int r2)
{
    int count = 0;
    // The fixed -10 .. 10 square only counts correctly for r2 up to 100; the tests pass 29.
    for (int dy = -10; dy <= 10; dy++)
        for (int dx = -10; dx <= 10; dx++)
            count += dx * dx + dy * dy <= r2;
    return count;
}

TEST(fitting_test, gaussian_star_on_a_sky)
{
    FRAME f(41, 41, 100.0f);
    // The star sits on a sky of 100; the 6, 9 and 12 passed below are the fit radius and the inner
    // and outer sky annulus radii.
    add_gaussian(f, 20, 20, 1000, 2);
    double pos[2] = {20, 20};
    GAUSSFIT g = blank_fit();
    ASSERT_EQ(gauss_psf(f.data(), f.naxes, pos, 6, 9, 12, &g, 0), 0);
    EXPECT_NEAR(g.sky, 100.0, 0.05);
    EXPECT_NEAR(g.amplitude, 1000.0, 1.0);
    EXPECT_NEAR(g.sigma, 2.0, 0.005);
    // The threshold is 0.001 of the centroid sum, about 25.1: the value
    // 1000 exp(-d^2 / 8) stays above it out to d^2 = 29 (26.6) but not to
    // d^2 = 32 (18.3).
    EXPECT_EQ(g.npix, lattice_points(29));
    EXPECT_NEAR(g.xcentroid, 20.0, 1e-4);
    EXPECT_NEAR(g.ycentroid, 20.0, 1e-4);
}

TEST(fitting_test, start_off_the_star_is_recentred_first)
{
    FRAME f(41, 41, 100.0f);
    // The star is at (20, 18) but the search starts one pixel off in each axis, at (21, 19).
    add_gaussian(f, 20, 18, 1000, 2);
    double pos[2] = {21, 19};
    GAUSSFIT g = blank_fit();
    ASSERT_EQ(gauss_psf(f.data(), f.naxes, pos, 6, 9, 12, &g, 0), 0);
    EXPECT_NEAR(pos[0], 20.0, 0.05);
    EXPECT_NEAR(pos[1], 18.0, 0.05);
    // pos is rewritten in place with the centroid, and the fit reports that same value exactly.
    EXPECT_EQ(g.xcentroid, pos[0]);
    EXPECT_EQ(g.ycentroid, pos[1]);
    EXPECT_NEAR(g.sigma, 2.0, 0.05);
}

TEST(fitting_test, sky_annulus_only_when_its_radii_are_in_order)
{
    // With no sky, the amplitude comes out as 1000 whether or not a sky was fitted, so only g.sky
    // shows whether the annulus was used.
    FRAME f(41, 41, 0.0f);
    add_gaussian(f, 20, 20, 1000, 2);
    struct CASE {
        double inner, outer;
        const char *why;
    } cases[] = {
        {0, 12, "inner radius 0"},
        {9, 9, "outer radius not above inner"},
        {9, 5, "radii reversed"},
        {40, 60, "no pixel of the plane in the annulus"},
    };
    for (auto &c : cases) {
        double pos[2] = {20, 20};
        GAUSSFIT g = blank_fit();
        // For the 40 .. 60 case, the farthest pixel from (20, 20) on a 41 by 41 plane is
        // sqrt(800), about 28.3 away, which is inside the inner radius.
        ASSERT_EQ(gauss_psf(f.data(), f.naxes, pos, 6, c.inner, c.outer, &g, 0), 0) << c.why;
        EXPECT_EQ(g.sky, -7) << "left as it was: " << c.why;
        EXPECT_NEAR(g.amplitude, 1000.0, 1.0) << c.why;
    }
}

// A centre pixel of 1000 and `arms` pixels of 100 round it (the four
// nearest, then along the x axis) on an empty plane with no sky: every one
// of them is significant.
FRAME small_star(int arms)
{
    FRAME f(31, 31, 0.0f);
    // Offsets are taken in table order, so arms may be at most 12.
    f.at(15, 15) = 1000;
    const int offsets[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {2, 0}, {-2, 0},
                              {3, 0}, {-3, 0}, {4, 0}, {-4, 0}, {5, 0}, {-5, 0}};
    for (int k = 0; k < arms; k++)
        f.at(15 + offsets[k][0], 15 + offsets[k][1]) = 100;
    return f;
}

TEST(fitting_test, more_than_ten_significant_pixels_are_needed)
{
    struct CASE {
        int arms;
        int rc;
    } cases[] = {{9, -1}, {10, 0}, {11, 0}};
    for (auto &c : cases) {
        FRAME f = small_star(c.arms);
        double pos[2] = {15, 15};
        GAUSSFIT g = blank_fit();
        // Inner and outer radii of 0 skip the sky fit altogether.
        EXPECT_EQ(gauss_psf(f.data(), f.naxes, pos, 6, 0, 0, &g, 0), c.rc)
            << c.arms + 1 << " significant pixels";
        // On failure npix keeps its -1 sentinel.
        EXPECT_EQ(g.npix, c.rc == 0 ? c.arms + 1 : -1);
    }
}

std::string captured(float *plane, long naxes[2], double x, double y, double radius,
                     int verbosity, int *rc)
{
    double pos[2] = {x, y};
    testing::internal::CaptureStdout();
    *rc = gauss_psf(plane, naxes, pos, radius, 0, 0, nullptr, verbosity);
    return testing::internal::GetCapturedStdout();
}

int count_prefix(const std::string &text, const std::string &prefix)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.rfind(prefix, 0) == 0;
    return n;
}

TEST(fitting_test, radius_2_3_boxes_7_by_7_but_keeps_only_closer_pixels)
{
    FRAME f(31, 31, 0.0f);
    add_gaussian(f, 15, 15, 1000, 2);
    int rc = 0;
    std::string out = captured(f.data(), f.naxes, 15, 15, 2.3, 2, &rc);
    EXPECT_EQ(rc, 0);
    // d < 2.3 holds for d^2 = 0, 1, 2, 4, 5: 21 pixels, all significant.
    EXPECT_NE(out.find("CT 21 21\n"), std::string::npos) << out;
    EXPECT_EQ(count_prefix(out, "val "), 21);
    EXPECT_EQ(count_prefix(out, "GF "), 21);
    EXPECT_EQ(count_prefix(out, "DG "), 21);
    EXPECT_NE(out.find("maxpix "), std::string::npos);
    // The pixel dump: 7 rows of 7 values between the two rulers.
    size_t first = out.find("=======================\n");
    size_t second = out.find("=======================\n", first + 1);
    ASSERT_NE(second, std::string::npos);
    // The ruler is 23 '=' signs plus a newline, so adding 24 skips past the first ruler.
    std::string dump = out.substr(first + 24, second - first - 24);
    // Every dump row begins with a space; radius 2.3 gives a box of half-width 3, hence 7 rows.
    EXPECT_EQ(count_prefix(dump, " "), 7) << dump;
    EXPECT_NE(dump.find(" 1000.0 "), std::string::npos) << "the centre pixel";

    // Verbosity 1 still prints the trace but no pixel dump, and verbosity 0 prints nothing at all.
    std::string quiet = captured(f.data(), f.naxes, 15, 15, 2.3, 1, &rc);
    EXPECT_EQ(quiet.find("======================="), std::string::npos) << "dump from 2 on";
    EXPECT_EQ(captured(f.data(), f.naxes, 15, 15, 2.3, 0, &rc), "");
}

TEST(fitting_test, dump_keeps_to_the_plane_at_an_edge)
{
    FRAME f(31, 31, 0.0f);
    add_gaussian(f, 1, 1, 1000, 1.5);
    int rc = 0;
    // Radius 3 about (1, 1) boxes -2 .. 4 on each axis; clipped to the plane that leaves 0 .. 4,
    // so 5 rows of 5 values.
    std::string out = captured(f.data(), f.naxes, 1, 1, 3, 2, &rc);
    size_t first = out.find("=======================\n");
    size_t second = out.find("=======================\n", first + 1);
    ASSERT_NE(second, std::string::npos);
    std::string dump = out.substr(first + 24, second - first - 24);
    std::istringstream rows(dump);
    std::string row;
    int n = 0;
    while (std::getline(rows, row)) {
        // Each value takes 8 characters, as in " 1000.0 ", and getline strips the newline.
        EXPECT_EQ(row.size(), 5u * 8) << "columns 0 .. 4 of the box -2 .. 4";
        n++;
    }
    EXPECT_EQ(n, 5);
}

TEST(fitting_test, no_fit_for_a_negative_radius_or_a_lost_centre)
{
    FRAME f(31, 31, 0.0f);
    add_gaussian(f, 15, 15, 1000, 2);
    int rc = 0;
    // A negative radius admits no pixel at all, so the count line reads zero.
    std::string out = captured(f.data(), f.naxes, 15, 15, -1.5, 1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("CT 0 0\n"), std::string::npos) << out;

    FRAME empty(31, 31, 0.0f);
    double pos[2] = {15, 15};
    GAUSSFIT g = blank_fit();
    EXPECT_EQ(gauss_psf(empty.data(), empty.naxes, pos, 4, 0, 0, &g, 0), -1)
        << "no signal: the centroid is undefined";
    EXPECT_EQ(g.npix, -1);

    double nan_radius[2] = {15, 15};
    // A NaN radius also fails, here with no result struct.
    EXPECT_EQ(gauss_psf(f.data(), f.naxes, nan_radius, std::nan(""), 0, 0, nullptr, 0), -1);
}

TEST(fitting_test, dump_gauss_lines)
{
    const double r[2] = {0, 2}, v[2] = {1000, 600};
    testing::internal::CaptureStdout();
    // The third column is the model 1000 exp(-r^2 / (2 * 2^2)); at r = 2 that is 1000 exp(-0.5),
    // about 606.53, against the measured 600.
    dump_gauss(r, v, 2, 1000, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DG      0.000    1000.00    1000.00\n"
              "DG      2.000     600.00     606.53\n");
}

}  // namespace
