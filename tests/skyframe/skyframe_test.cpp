// The sky frame renderer against WCSLIB: the header it writes places every
// star where it rendered it; its stars carry their flux; the catalogue query
// over the installed index files.
#include "skyframe/skyframe.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "fits/wcs.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

constexpr double D2R = 3.14159265358979323846 / 180;

TEST(skyframe_test, the_written_wcs_puts_each_star_where_it_was_rendered)
{
    TempDir dir;
    SKYVIEW v = default_skyview();
    v.ra = 359.8;  // across RA 0
    v.dec = 62.0;
    v.roll = 33.0;
    v.scale = 12.0;
    std::vector<SKYSTAR> stars;
    add_field_stars(&v, 40, 10, 12, 3, &stars);
    float *plane = render_sky(&v, stars);
    ASSERT_NE(plane, nullptr);
    std::string path = dir.file("sky.fit");
    ASSERT_EQ(write_sky_frame(path.c_str(), plane, v.width, v.height, view_wcs_cards(&v)), 0);
    free(plane);

    fitsfile *f = nullptr;
    int status = 0;
    ASSERT_EQ(ffopen(&f, path.c_str(), READONLY, &status), 0);
    long on = 0;
    for (const SKYSTAR &s : stars) {
        double x, y, pix[2];
        ASSERT_EQ(sky_to_plane(&v, s.ra, s.dec, &x, &y), 0);
        EXPECT_GT(x, -10.5);
        EXPECT_LT(x, v.width + 9.5);
        int r = wcs_coord2pix(f, s.ra * D2R, s.dec * D2R, pix);
        EXPECT_LE(r, 0);
        on += r == 0;
        EXPECT_NEAR(pix[0], x, 1e-6);
        EXPECT_NEAR(pix[1], y, 1e-6);
    }
    EXPECT_GT(on, 30);
    double ra = 0, dec = 0;
    ASSERT_EQ(wcs_centre(f, &ra, &dec), 0);
    // wcs_centre asks for FITS pixel (w/2, h/2), half a pixel off the
    // reference pixel at the centre.
    double x, y;
    sky_to_plane(&v, ra / D2R, dec / D2R, &x, &y);
    EXPECT_NEAR(x, v.width / 2.0 - 1, 1e-6);
    EXPECT_NEAR(y, v.height / 2.0 - 1, 1e-6);
    double rot = 0;
    ASSERT_EQ(get_scale(f, nullptr, nullptr, &rot), 0);
    // The caption's position angle, fmod(360 - rot, 360), is the roll.
    EXPECT_NEAR(std::fmod(360 - rot, 360), v.roll, 1e-9);
    ffclos(f, &status);
}

TEST(skyframe_test, a_star_carries_its_flux_and_the_sky_its_level)
{
    SKYVIEW v = default_skyview();
    v.read_noise = 0;
    v.gain = 0;
    v.saturation = 0;
    std::vector<SKYSTAR> stars = {{0.0, 0.0, 13.0}};
    float *plane = render_sky(&v, stars);
    ASSERT_NE(plane, nullptr);
    double sum = 0;
    for (long i = 0; i < v.width * v.height; i++)
        sum += plane[i] - v.sky;
    EXPECT_NEAR(sum, std::pow(10.0, -0.4 * (13.0 - v.zero_point)), 1.0);
    free(plane);
}

// Frames of neighbouring seeds carry noise of their own. Each pixel's noise
// is made from two draws, so a stream one draw on shares half of every
// pixel's draws: the squared deviations of the two frames then correlate
// (about 0.06) in the same pixel or the next, which independent noise does
// not (0 within 0.01 over 512 x 384 pixels).
TEST(skyframe_test, neighbouring_seeds_give_independent_noise)
{
    SKYVIEW v = default_skyview();
    v.gain = 0;
    v.read_noise = 10;
    v.saturation = 0;
    v.seed = 100;
    float *a = render_sky(&v, {});
    v.seed = 101;
    float *b = render_sky(&v, {});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    long n = v.width * v.height - 1;
    for (long shift : {0L, 1L}) {
        double sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
        for (long i = 0; i < n; i++) {
            double x = std::pow(a[i + shift] - v.sky, 2), y = std::pow(b[i] - v.sky, 2);
            sa += x;
            sb += y;
            sab += x * y;
            saa += x * x;
            sbb += y * y;
        }
        double cov = sab / n - sa / n * sb / n;
        double r = cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
        EXPECT_LT(std::fabs(r), 0.01) << "shift " << shift;
    }
    free(a);
    free(b);
}

TEST(skyframe_test, index_stars_round_a_position_once_each)
{
    std::vector<SKYSTAR> stars;
    std::string why;
    ASSERT_EQ(query_index_stars("/usr/share/astrometry", 150.0, 30.0, 1.0, &stars, &why), 0)
        << why;
    EXPECT_GT(stars.size(), 50u);
    for (size_t i = 0; i < stars.size(); i++) {
        double d = std::acos(std::sin(30 * D2R) * std::sin(stars[i].dec * D2R) +
                             std::cos(30 * D2R) * std::cos(stars[i].dec * D2R) *
                                 std::cos((stars[i].ra - 150) * D2R)) / D2R;
        EXPECT_LE(d, 1.0 + 1e-9);
        EXPECT_GT(stars[i].mag, 0);
        EXPECT_LT(stars[i].mag, 16);
        for (size_t j = 0; j < i; j++)
            EXPECT_FALSE(stars[i].ra == stars[j].ra && stars[i].dec == stars[j].dec);
    }
    TempDir empty;
    std::vector<SKYSTAR> none;
    EXPECT_EQ(query_index_stars(empty.path().c_str(), 150.0, 30.0, 1.0, &none, &why), -1);
    EXPECT_NE(why.find("no index files"), std::string::npos) << why;
    EXPECT_TRUE(none.empty());
}

}  // namespace
