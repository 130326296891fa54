// The star detector on frames whose stars are known: planted Gaussian
// stars (skyframe) found where they were put, brightest first; saturated,
// edge and masked pixels; a blank frame; refused input.
#include "stars/stars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "skyframe/skyframe.h"

namespace {

struct PLANTED {
    double x, y, mag;
};

// A 256 x 192 view of 3"/pixel round RA 0, Dec 0: the positions given are
// plane positions, turned into sky positions through the view.
SKYVIEW small_view()
{
    SKYVIEW v = default_skyview();
    v.width = 256;
    v.height = 192;
    v.saturation = 0;
    return v;
}

// The sky position that falls on plane position (x, y) of v, found by
// Newton steps on sky_to_plane (the view's scale is small enough for the
// linear start to be within a pixel).
SKYSTAR star_at(const SKYVIEW &v, double x, double y, double mag)
{
    double ra = v.ra, dec = v.dec, s = v.scale / 3600;
    for (int k = 0; k < 6; k++) {
        double px, py;
        sky_to_plane(&v, ra, dec, &px, &py);
        ra -= (px - x) * -s;  // east is to the left (roll 0)
        dec -= (py - y) * s;
    }
    return SKYSTAR{ra, dec, mag};
}

std::vector<float> render(const SKYVIEW &v, const std::vector<PLANTED> &planted)
{
    std::vector<SKYSTAR> stars;
    for (const PLANTED &p : planted)
        stars.push_back(star_at(v, p.x, p.y, p.mag));
    float *plane = render_sky(&v, stars);
    std::vector<float> copy(plane, plane + v.width * v.height);
    free(plane);
    return copy;
}

STARLIST find(std::vector<float> &plane, const SKYVIEW &v, const STARFIND &how)
{
    long naxes[2] = {v.width, v.height};
    STARLIST list{};
    EXPECT_EQ(find_stars(plane.data(), naxes, &how, &list), 0);
    return list;
}

const std::vector<PLANTED> planted = {
    {40.3, 50.7, 13.0},  {200.25, 30.5, 12.0}, {128.0, 96.0, 11.0},
    {70.6, 150.1, 14.0}, {180.9, 160.4, 12.5}, {100.5, 20.2, 13.5},
};

TEST(stars_test, planted_stars_are_found_where_they_were_put_brightest_first)
{
    SKYVIEW v = small_view();
    std::vector<float> plane = render(v, planted);
    std::vector<float> before = plane;
    STARLIST list = find(plane, v, default_starfind());
    EXPECT_EQ(plane, before) << "the plane is only read";
    ASSERT_EQ(list.n, (long)planted.size());
    std::vector<PLANTED> by_brightness = planted;
    std::sort(by_brightness.begin(), by_brightness.end(),
              [](const PLANTED &a, const PLANTED &b) { return a.mag < b.mag; });
    for (long i = 0; i < list.n; i++) {
        const STAR &s = list.stars[i];
        const PLANTED &p = by_brightness[i];
        // The noise moves the centroids of the two faintest (magnitudes 13.5
        // and 14) by 0.07 px rms over seeds, of the others by 0.03 at most.
        double within = p.mag < 13.5 ? 0.1 : 0.25;
        EXPECT_NEAR(s.x, p.x, within) << "star " << i;
        EXPECT_NEAR(s.y, p.y, within) << "star " << i;
        double flux = std::pow(10.0, -0.4 * (p.mag - v.zero_point));
        // The pixels above the threshold hold most, not all, of the light.
        EXPECT_GT(s.flux, 0.6 * flux) << "star " << i;
        EXPECT_LT(s.flux, 1.05 * flux) << "star " << i;
        if (i > 0) {
            EXPECT_GE(list.stars[i - 1].flux, s.flux);
        }
    }
    EXPECT_NEAR(list.background, v.sky, 3.0);
    EXPECT_NEAR(list.noise, std::sqrt(v.read_noise * v.read_noise + v.sky / v.gain), 3.0);
    free_stars(&list);
    EXPECT_EQ(list.stars, nullptr);
}

TEST(stars_test, the_limit_keeps_the_brightest)
{
    SKYVIEW v = small_view();
    std::vector<float> plane = render(v, planted);
    STARFIND how = default_starfind();
    how.max_stars = 2;
    STARLIST list = find(plane, v, how);
    ASSERT_EQ(list.n, 2);
    EXPECT_NEAR(list.stars[0].x, 128.0, 0.1);  // magnitude 11
    EXPECT_NEAR(list.stars[1].x, 200.25, 0.1);  // magnitude 12
    free_stars(&list);
}

TEST(stars_test, saturated_and_edge_stars_are_dropped_and_counted)
{
    SKYVIEW v = small_view();
    v.saturation = 20000;
    // Magnitude 9 peaks far above 20000 and is clipped there; the star at
    // x = 1.5 has pixels in the first column.
    std::vector<float> plane = render(v, {{60.2, 60.8, 9.0}, {1.5, 100.0, 12.0}, {150.4, 90.6, 12.0}});
    STARFIND how = default_starfind();
    how.saturation = 20000;
    STARLIST list = find(plane, v, how);
    ASSERT_EQ(list.n, 1);
    EXPECT_NEAR(list.stars[0].x, 150.4, 0.1);
    EXPECT_EQ(list.dropped_saturated, 1);
    EXPECT_EQ(list.dropped_edge, 1);
    free_stars(&list);

    how.saturation = 0;  // no test: the clipped star counts, first
    how.edge = 0;
    list = find(plane, v, how);
    ASSERT_EQ(list.n, 3);
    EXPECT_NEAR(list.stars[0].x, 60.2, 0.2);
    free_stars(&list);
}

TEST(stars_test, blank_frames_and_masked_pixels)
{
    SKYVIEW v = small_view();
    std::vector<float> plane = render(v, {});
    STARLIST list = find(plane, v, default_starfind());
    EXPECT_EQ(list.n, 0);
    EXPECT_EQ(list.stars, nullptr);
    EXPECT_NEAR(list.background, v.sky, 3.0);

    // A block of blank (NaN) pixels is passed over; the stars are found.
    plane = render(v, planted);
    for (long y = 100; y < 140; y++)
        for (long x = 10; x < 60; x++)
            plane[x + y * v.width] = NAN;
    list = find(plane, v, default_starfind());
    EXPECT_EQ(list.n, (long)planted.size());
    free_stars(&list);

    std::vector<float> flat(v.width * v.height, 500.0f);  // no noise: nothing to rise above
    list = find(flat, v, default_starfind());
    EXPECT_EQ(list.n, 0);
}

TEST(stars_test, refused_input_leaves_an_empty_list)
{
    std::vector<float> plane(64 * 64, NAN);
    STARFIND good = default_starfind(), bad_threshold = good, bad_area = good, bad_tile = good;
    bad_threshold.threshold = 0;
    bad_area.min_area = 0;
    bad_tile.tile = 4;
    struct CASE {
        long w, h;
        const STARFIND *how;
        const char *why;
    } cases[] = {
        {64, 64, &good, "every pixel blank"},
        {2, 64, &good, "narrower than 3"},
        {64, 0, &good, "no rows"},
        {64, 64, &bad_threshold, "threshold 0"},
        {64, 64, &bad_area, "area 0"},
        {64, 64, &bad_tile, "tile below 8"},
        {64, 64, nullptr, "no settings"},
    };
    for (const CASE &c : cases) {
        long naxes[2] = {c.w, c.h};
        STARLIST list{nullptr, 7, 0, 0, 0, 0};
        EXPECT_EQ(find_stars(plane.data(), naxes, c.how, &list), STARS_BAD_INPUT) << c.why;
        EXPECT_EQ(list.n, 0) << c.why;
        EXPECT_EQ(list.stars, nullptr) << c.why;
    }
    EXPECT_STRNE(find_stars_error(STARS_BAD_INPUT), "");
    EXPECT_STREQ(find_stars_error(0), "");
}

}  // namespace
