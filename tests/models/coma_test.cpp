/*
 * Checks the image generators and coma-removal routines of models/coma on small planes built with
 * pktest::FRAME. A FRAME keeps its values in p and its size in naxes, and at reads pixel x, y. The
 * generators (noise, lorentz_img, corona_img, addstar) are held to the formulas their expected
 * values encode. The subtraction routines are run on planes whose residual is known, and run in
 * place with a null output to compare against out of place. Routines that print have standard
 * output captured and parsed.
 */
#include "models/coma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imgcore/stack.h"
#include "support/plane_fixture.h"

namespace {

using pktest::FRAME;

using PLANE = std::unique_ptr<float, decltype(&free)>;

TEST(coma_test, noise_statistics)
{
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(noise(0.0f), 0.0f);
    const int n = 200000;
    double sum = 0, squares = 0;
    for (int i = 0; i < n; i++) {
        double v = noise(1.0f);
        sum += v;
        squares += v * v;
    }
    double mean = sum / n, sd = std::sqrt(squares / n - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.01);
    // Mean and spread come from the running sums as the mean of v^2 minus the squared mean. 200000
    // draws keep both within 0.01.
    EXPECT_NEAR(sd, std::sqrt(0.5), 0.01) << "sigma / sqrt 2";

    FRAME f(200, 200, 50.0f);
    // add_noise with sigma 4 adds to each pixel of the level 50, so the residuals v - 50 should
    // spread as 4 / sqrt 2, about 2.83.
    add_noise(f.data(), f.naxes, 4.0f);
    double s = 0, s2 = 0;
    for (float v : f.p) {
        s += v - 50;
        s2 += (v - 50) * (v - 50);
    }
    double m = s / f.p.size();
    EXPECT_NEAR(m, 0.0, 0.05);
    EXPECT_NEAR(std::sqrt(s2 / f.p.size() - m * m), 4.0 / std::sqrt(2.0), 0.05);
}

TEST(coma_test, lorentz_and_corona_profiles)
{
    long naxes[2] = {40, 30};
    // The expectations follow a flat top of 800 out to r0 = 3, then 800 / (1 + ((r - r0) /
    // scale)^2) with scale 4. At r = 7 that is 800 / 2 = 400, and at r = 11 it is 800 / 5 = 160.
    PLANE l(lorentz_img(naxes, 20, 15, 3, 800, 4, 2), free);
    ASSERT_NE(l, nullptr);
    auto lv = [&](long x, long y) { return l.get()[x + y * naxes[0]]; };
    EXPECT_FLOAT_EQ(lv(20, 15), 800) << "inside r0";
    EXPECT_FLOAT_EQ(lv(22, 15), 800) << "r = 2 < r0";
    EXPECT_FLOAT_EQ(lv(23, 15), 800) << "r = r0: (0 / scale)^2 = 0";
    EXPECT_FLOAT_EQ(lv(27, 15), 400) << "r = r0 + scale: half";
    EXPECT_FLOAT_EQ(lv(20, 26), 800 / (1 + (8.0 / 4) * (8.0 / 4))) << "r = 11";

    // With rho = r / 5, the expectations are zero inside rho 1 and 300 / rho + 40 / rho^2 from
    // there out: 340 at rho 1 and 150 + 10 = 160 at rho 2.
    PLANE c(corona_img(naxes, 20, 15, 5, 300, 40, 1, 2), free);
    ASSERT_NE(c, nullptr);
    auto cv = [&](long x, long y) { return c.get()[x + y * naxes[0]]; };
    EXPECT_EQ(cv(20, 15), 0) << "centre";
    EXPECT_EQ(cv(24, 15), 0) << "rho 0.8";
    EXPECT_FLOAT_EQ(cv(25, 15), 340) << "rho 1: a1 + a2";
    EXPECT_FLOAT_EQ(cv(30, 15), 300 / 2.0 + 40 / 4.0) << "rho 2";
}

TEST(coma_test, addstar_adds_its_flux)
{
    struct CASE {
        double x, y;
        bool whole;
        const char *why;
    } cases[] = {
        {30, 30, true, "centred on a pixel"},
        {30.3, 29.6, true, "between pixels"},
        {0.0, 30, false, "on the left edge: about a quarter lost"},
        {0.0, 0.0, false, "on the corner: about three quarters lost"},
    };
    for (auto &c : cases) {
        FRAME f(60, 60, 10.0f);
        double before = f.total();
        double pos[2] = {c.x, c.y};
        // The added flux is the plane sum after minus before, so the background of 10 cancels out.
        addstar(f.data(), f.naxes, pos, 1000, 2);
        double added = f.total() - before;
        if (c.whole)
            EXPECT_NEAR(added, 1000, 0.01) << c.why;
        else
            EXPECT_LT(added, 900) << c.why;
        EXPECT_GT(added, 200) << c.why;
    }
    FRAME f(60, 60, 0.0f);
    double pos[2] = {30, 30};
    addstar(f.data(), f.naxes, pos, 1000, 2);
    // The full width at half maximum is 2: half the peak 1 pixel either side.
    EXPECT_NEAR(f.at(31, 30) / f.at(30, 30), 0.5, 0.001);
    EXPECT_NEAR(f.at(30, 29) / f.at(30, 30), 0.5, 0.001);
}

TEST(coma_test, radial_median_subtract_keeps_a_constant_plane)
{
    struct CASE {
        double cx, cy, halfwidth;
    } cases[] = {{10, 8, 1}, {10.4, 7.7, 0.5}, {3, 3, 0.2}, {-30, -40, 0.5}, {10, 8, -1}};
    for (auto &c : cases) {
        FRAME f(21, 17, 42.5f);
        FRAME out(21, 17, -1.0f);
        double centre[2] = {c.cx, c.cy};
        ASSERT_EQ(radial_median_subtract(f.data(), out.data(), f.naxes, centre, c.halfwidth), 0);
        for (float v : out.p)
            ASSERT_EQ(v, 42.5f) << c.cx << " " << c.cy << " halfwidth " << c.halfwidth;
        for (float v : f.p)
            ASSERT_EQ(v, 42.5f) << "input kept";
    }
}

TEST(coma_test, radial_median_subtract_removes_a_radial_profile)
{
    // Rings of half-width 0 hold only the pixels at whole distances, which
    // on this profile share one value: those pixels come out at the
    // plane's median.
    FRAME f(31, 31);
    for (long y = 0; y < 31; y++)
        for (long x = 0; x < 31; x++)
            f.at(x, y) = 1000.0f / (1.0f + (float)((x - 15) * (x - 15) + (y - 15) * (y - 15)));
    // This copy, taken before the call, is processed in place with a null output and compared with
    // out.
    FRAME in_place = f;
    FRAME out(31, 31);
    double centre[2] = {15, 15};
    ASSERT_EQ(radial_median_subtract(f.data(), out.data(), f.naxes, centre, 0.0), 0);
    std::vector<float> sorted = f.p;
    std::sort(sorted.begin(), sorted.end());
    // 961 pixels, so index 480 is the middle one.
    float m = sorted[sorted.size() / 2];
    EXPECT_EQ(out.at(15, 15), m);
    EXPECT_EQ(out.at(15 + 3, 15 + 4), m) << "d 5: (3, 4), (5, 0) and the rest agree";
    ASSERT_EQ(radial_median_subtract(in_place.data(), nullptr, in_place.naxes, centre, 0.0), 0);
    EXPECT_EQ(in_place.p, out.p) << "in place equals out of place";
}

TEST(coma_test, narrow_rings_carry_the_last_level_over_gaps)
{
    // One row seen from (0, 2): d = sqrt(x^2 + 4). With half-width 0.2 the
    // rings 2 (d 2, pixel 0) and 3 (d 2.83, pixel 2) hold a pixel, rings 4
    // to 9 none; pixel 1 (d 2.24) uses ring 2, the pixels 3 to 9 (d 3.61 ..
    // 9.22) fall in the gap and take ring 3's level, and pixels 10 and 11
    // (d 10.20, 11.18) have rings of their own again.
    FRAME f(12, 1);
    for (long x = 0; x < 12; x++)
        f.at(x, 0) = 100.0f + (float)x;
    double centre[2] = {0, 2};
    ASSERT_EQ(radial_median_subtract(f.data(), nullptr, f.naxes, centre, 0.2), 0);
    const float m = 106;  // element 6 of 100 .. 111
    EXPECT_EQ(f.at(0, 0), m);
    EXPECT_EQ(f.at(1, 0), m + 1);
    EXPECT_EQ(f.at(2, 0), m);
    for (long x = 3; x < 10; x++)
        EXPECT_EQ(f.at(x, 0), 100.0f + x - 102.0f + m) << "pixel " << x;
    EXPECT_EQ(f.at(10, 0), m) << "d 10.198 is back inside ring 10";
    EXPECT_EQ(f.at(11, 0), m) << "d 11.180 inside ring 11";

    // Seen from (0, 0.45) ring 0 (0 .. 0.2) is empty; pixel 0 (d 0.45) takes
    // the first level out from it, ring 1's (pixel 1).
    FRAME g(30, 1);
    for (long x = 0; x < 30; x++)
        g.at(x, 0) = 100.0f + (float)x;
    double near[2] = {0, 0.45};
    ASSERT_EQ(radial_median_subtract(g.data(), nullptr, g.naxes, near, 0.2), 0);
    // The median of 100 .. 129 is element 15, which is 115. Pixel 0 minus ring 1's level of 101
    // gives -1, so it comes out at 114.
    EXPECT_EQ(g.at(0, 0), 115.0f - 1.0f);
    for (long x = 1; x < 30; x++)
        EXPECT_EQ(g.at(x, 0), 115.0f) << "pixel " << x;
}

TEST(coma_test, larsek_on_constant_and_circular_planes)
{
    FRAME flat(40, 40, 250.0f);
    FRAME out(40, 40, -1.0f);
    double centre[2] = {20, 20};
    // Only the central square from 8 to 31 is checked, which leaves the pixels near the plane's
    // edges out of the comparison.
    ASSERT_EQ(larsek(flat.data(), out.data(), flat.naxes, centre, 2, 15), 0);
    for (long y = 8; y < 32; y++)
        for (long x = 8; x < 32; x++)
            ASSERT_NEAR(out.at(x, y), 0.0f, 1e-3) << x << " " << y;

    // A plane constant on circles, no radial step: only the interpolation
    // of the rotated samples leaves anything behind.
    FRAME round(40, 40);
    for (long y = 0; y < 40; y++)
        for (long x = 0; x < 40; x++) {
            // Distances use pixel centres at x + 0.5, so the profile is symmetric about the point
            // 20, 20 passed as the centre.
            double dx = x + 0.5 - 20, dy = y + 0.5 - 20;
            round.at(x, y) = (float)(1000.0 / (1.0 + (dx * dx + dy * dy) / 50.0));
        }
    ASSERT_EQ(larsek(round.data(), out.data(), round.naxes, centre, 0, 10), 0);
    for (long y = 8; y < 32; y++)
        for (long x = 8; x < 32; x++)
            ASSERT_NEAR(out.at(x, y), 0.0f, 20.0f) << x << " " << y;

    FRAME in_place = round;
    ASSERT_EQ(larsek(in_place.data(), nullptr, in_place.naxes, centre, 0, 10), 0);
    EXPECT_EQ(in_place.p, out.p) << "in place equals out of place";
}

TEST(coma_test, get_pixel_pol_samples_round_the_centre)
{
    FRAME f(20, 20);
    for (long y = 0; y < 20; y++)
        for (long x = 0; x < 20; x++)
            f.at(x, y) = (float)(x + 100 * y);
    double centre[2] = {8.5, 6.5};
    // With the centre at 8.5, 6.5, a radius of zero or below gives pixel 8, 6.
    EXPECT_EQ(get_pixel_pol(f.data(), f.naxes, centre, -3, 1.0), f.at(8, 6)) << "r < 0: centre";
    EXPECT_EQ(get_pixel_pol(f.data(), f.naxes, centre, 0, 2.0), f.at(8, 6));
    EXPECT_NEAR(get_pixel_pol(f.data(), f.naxes, centre, 2, 0.0), f.at(10, 6), 1e-3);
    // Angle 0 points along +x and pi / 2 along +y, so radius 3 at pi / 2 moves three rows down
    // from the centre, to pixel 8, 9.
    EXPECT_NEAR(get_pixel_pol(f.data(), f.naxes, centre, 3, M_PI / 2), f.at(8, 9), 1e-3);
    EXPECT_NEAR(get_pixel_pol(f.data(), f.naxes, centre, 0.25, 0.0),
                get_pixel_val(f.data(), f.naxes, 8.75, 6.5, 1), 1e-4);
}

// Splits captured output at newlines without keeping them. A last line with no newline still
// counts.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

TEST(coma_test, subtract_radialfit_removes_a_power_law)
{
    // A coma 5000 / r out to r = 30 over a sky of 20 that covers most of
    // the plane, so the plane's median is the sky: the fit finds a slope
    // near -1 and the residual inside the coma is close to the sky.
    FRAME f(101, 101);
    for (long y = 0; y < 101; y++)
        for (long x = 0; x < 101; x++) {
            double r = std::hypot(x - 50.0, y - 50.0);
            // Inside r = 1 the coma is held at 5000, so the centre pixel stays finite.
            f.at(x, y) = (float)(20 + (r <= 30 ? 5000 / std::max(r, 1.0) : 0));
        }
    long centre[2] = {50, 50};
    testing::internal::CaptureStdout();
    ASSERT_EQ(subtract_radialfit(f.data(), f.naxes, centre, 30, 1.0), 0);
    std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
    // 21 lines are expected: one APRING line per ring, numbered 0 to 19 in a two-wide field, then
    // the fit line.
    ASSERT_EQ(lines.size(), 21u);
    for (int i = 0; i < 20; i++) {
        char head[16];
        snprintf(head, sizeof head, "APRING %2d ", i);
        EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    }
    double a = 0, k = 0;
    // The fit line gives a and k of a * r^k, and for a 1 / r coma k should be near -1.
    ASSERT_EQ(sscanf(lines[20].c_str(), "# APRING %lf * exp(%lf * log(r))", &a, &k), 2) << lines[20];
    EXPECT_NEAR(k, -1.0, 0.15);
    EXPECT_EQ(f.at(50, 50), 0.0f) << "centre cleared";
    for (float v : f.p)
        ASSERT_GE(v, 0.0f);
    for (int r : {5, 10, 20})
        EXPECT_NEAR(f.at(50 + r, 50), 20.0f, 0.15 * 5000 / r) << "r " << r;
}

TEST(coma_test, substar_subtracts_a_scaled_template)
{
    FRAME f(80, 50, 100.0f);
    double target[2] = {20, 25}, tmpl[2] = {60, 25};
    // The target carries 3000 and the template 1500 at the same width, so the reported ratio
    // should be 2.
    addstar(f.data(), f.naxes, target, 3000, 2.5);
    addstar(f.data(), f.naxes, tmpl, 1500, 2.5);
    testing::internal::CaptureStdout();
    ASSERT_EQ(substar(f.data(), nullptr, f.naxes, target, tmpl, 5, 8, 12), 0);
    std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "substar(): function in development");
    double tf, sf, tsky, ssky, ratio;
    long tx, ty, sx, sy;
    // All nine fields must parse. The fifth and seventh are checked against the target's and
    // template's x, the third against the sky and the last against the flux ratio.
    ASSERT_EQ(sscanf(lines[1].c_str(), "substar(): %lf %lf %lf %lf %ld %ld %ld %ld %lf", &tf, &sf,
                     &tsky, &ssky, &tx, &ty, &sx, &sy, &ratio),
              9)
        << lines[1];
    EXPECT_EQ(tx, 20);
    EXPECT_EQ(sx, 60);
    EXPECT_NEAR(ratio, 2.0, 0.02);
    EXPECT_NEAR(tsky, 100.0, 0.5);
    // The 11 x 11 square around the target must be back near the background of 100.
    for (long y = 20; y <= 30; y++)
        for (long x = 15; x <= 25; x++)
            ASSERT_NEAR(f.at(x, y), 100.0f, 5.0f) << "target gone at " << x << " " << y;

    FRAME edge(80, 50, 100.0f);
    FRAME before = edge;
    double near_edge[2] = {5, 25};
    testing::internal::CaptureStdout();
    EXPECT_EQ(substar(edge.data(), nullptr, edge.naxes, target, near_edge, 5, 8, 12), -1)
        << "the template's sky square leaves the plane";
    testing::internal::GetCapturedStdout();
    // The failing call must leave every pixel as it was before.
    EXPECT_EQ(edge.p, before.p);
}

}  // namespace
