// Exact-overlap apertures: areas known in closed form, the sums of
// photutils' exact apertures and astropy's clipped sky, the pixel rule of
// imgcore's aperture_photom, the refusals and the error model.
#include "diffphot/exactaper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imgcore/photometry.h"
#include "support/tool_runner.h"

namespace {

// The directory holding exactaper_photutils.py, which is run by path below.
const std::string here = PK_TEST_SOURCE_DIR;

// The same generator as in ensemble_test, with the seed given by the caller so each test draws its
// own repeatable numbers.
struct RNG {
    unsigned long s;
    double uniform()
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return ((s >> 11) + 0.5) / 9007199254740992.0;
    }
    double gauss() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()); }
};

APERPHOT request(double x, double y, double r, double r_in, double r_out)
{
    // a{} zeroes every field not set below, so pixel_rule is false and saturation is 0 unless a
    // test sets them.
    APERPHOT a{};
    a.x = x;
    a.y = y;
    a.r = r;
    a.r_in = r_in;
    a.r_out = r_out;
    return a;
}

TEST(exactaper_test, overlap_areas_known_in_closed_form)
{
    const double big = 100;
    struct CASE {
        double x0, x1, y0, y1, r, area;
        const char *why;
    } cases[] = {
        {-big, big, -big, big, 3, 9 * M_PI, "the whole disc"},
        {0, big, 0, big, 2, M_PI, "a quadrant"},
        {-big, 0, -big, big, 1.5, 1.125 * M_PI, "a half"},
        {-0.5, 0.5, -0.5, 0.5, 5, 1, "a pixel well inside"},
        {3, 4, 3, 4, 4, 0, "a pixel outside, its corner at 3 sqrt 2"},
        {-big, big, 1, big, 2, 4 * std::acos(0.5) - std::sqrt(3), "a segment of height 1"},
        {0, 1, 0, 1, 1, M_PI / 4, "a quarter disc in a unit square"},
        {0, 1, 0, 1, 0, 0, "no disc"},
    };
    for (const CASE &c : cases)
        EXPECT_NEAR(disc_rect_overlap(c.x0, c.x1, c.y0, c.y1, c.r), c.area, 1e-12) << c.why;
}

TEST(exactaper_test, weights_cover_the_circle_whatever_its_centre)
{
    // On a plane of ones the sum must equal the area, the sky must be exactly 1 and the
    // sky-subtracted flux 0.
    std::vector<float> ones(60 * 60, 1.0f);
    long naxes[2] = {60, 60};
    RNG rng{7};
    for (int k = 0; k < 50; k++) {
        double r = 0.3 + 9 * rng.uniform();
        // The centres move within a pixel, so the circle crosses pixel edges at different places.
        // r_out is at most 17.3, so from a centre near 30 the annulus stays well inside the 60 x
        // 60 plane.
        APERPHOT a = request(30 + rng.uniform() - 0.5, 29 + 2 * rng.uniform(), r, r + 2, r + 8);
        ASSERT_EQ(aperture_exact(ones.data(), naxes, &a), 0);
        // The tolerance scales with r^2 because the rounding error grows with the area summed.
        EXPECT_NEAR(a.area, M_PI * r * r, 1e-11 * r * r) << "r " << r;
        EXPECT_NEAR(a.sum, a.area, 1e-11 * r * r);
        EXPECT_EQ(a.sky, 1.0);
        EXPECT_NEAR(a.flux, 0.0, 1e-10);
    }
}

// A noisy plane with stars, written raw for the peer script.
std::vector<float> star_field(long w, long h)
{
    // A background of 500 with noise of 12, plus 40 Gaussian stars of sigma 1.2 px, each drawn
    // only within 10 px of its centre.
    std::vector<float> p((size_t)(w * h));
    RNG rng{99};
    for (float &v : p)
        v = (float)(500 + 12 * rng.gauss());
    for (int s = 0; s < 40; s++) {
        double cx = w * rng.uniform(), cy = h * rng.uniform(), f = 2e4 * rng.uniform(), sg = 1.2;
        for (long y = 0; y < h; y++)
            for (long x = 0; x < w; x++) {
                double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d2 < 100)
                    p[y * w + x] += (float)(f / (2 * M_PI * sg * sg) * std::exp(-d2 / (2 * sg * sg)));
            }
    }
    return p;
}

TEST(exactaper_test, sums_and_skies_equal_photutils_and_astropy)
{
    const long w = 200, h = 150;
    long naxes[2] = {w, h};
    std::vector<float> plane = star_field(w, h);
    pktest::TempDir dir;
    FILE *raw = fopen(dir.file("plane.raw").c_str(), "wb");
    ASSERT_NE(raw, nullptr);
    // The plane is written as raw floats in the machine's byte order; the script is given its
    // size, 200 x 150, on the command line.
    fwrite(plane.data(), sizeof(float), plane.size(), raw);
    fclose(raw);
    std::vector<APERPHOT> requests;
    RNG rng{3};
    {
        std::ofstream list(dir.file("apertures.txt"));
        // 17 significant digits let the script read back the same doubles the C++ side measures
        // with.
        list.precision(17);
        for (int k = 0; k < 60; k++) {
            double r = 1 + 7 * rng.uniform();
            // Centres stay at least 30 px from each edge and r_out is at most 20, so no annulus
            // leaves the plane.
            APERPHOT a = request(30 + 140 * rng.uniform(), 30 + 90 * rng.uniform(), r, r + 3, r + 12);
            requests.push_back(a);
            list << a.x << " " << a.y << " " << a.r << " " << a.r_in << " " << a.r_out << "\n";
        }
    }
    std::string cmd = "/usr/bin/python3 " + here + "/exactaper_photutils.py " + dir.file("plane.raw") +
                      " 200 150 " + dir.file("apertures.txt") + " > " + dir.file("out.txt") + " 2> " +
                      dir.file("err.txt");
    int status = system(cmd.c_str());
    // Exit status 77 is taken as photutils being missing, and the test is skipped instead of
    // failing.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "photutils is missing: " << pktest::read_file(dir.file("err.txt"));
    ASSERT_EQ(status, 0) << pktest::read_file(dir.file("err.txt"));
    std::ifstream out(dir.file("out.txt"));
    double worst = 0;
    for (APERPHOT &a : requests) {
        double sum = 0, sky = 0;
        ASSERT_TRUE(out >> sum >> sky);
        ASSERT_EQ(aperture_exact(plane.data(), naxes, &a), 0);
        worst = std::fmax(worst, std::fabs(a.sum - sum) / std::fabs(sum));
        EXPECT_NEAR(a.sum, sum, 1e-9 * std::fabs(sum)) << "at " << a.x << ", " << a.y << " r " << a.r;
        EXPECT_NEAR(a.sky, sky, 1e-9 * std::fabs(sky));
    }
    printf("largest relative difference of the sums from photutils: %.3g\n", worst);
}

TEST(exactaper_test, the_pixel_rule_counts_as_imgcores_aperture_photom)
{
    const long w = 200, h = 150;
    long naxes[2] = {w, h};
    std::vector<float> plane = star_field(w, h);
    // With pixel_rule set, each whole pixel counts fully or not at all, which must match
    // aperture_photom pixel for pixel.
    for (double r : {2.0, 3.0, 4.5, 6.2}) {
        APERPHOT a = request(100.3, 70.8, r, r + 2, r + 9);
        a.pixel_rule = true;
        ASSERT_EQ(aperture_exact(plane.data(), naxes, &a), 0);
        PHOTOM_APER p{};
        p.method = 0;
        p.x = 100;
        // 100.3 and 70.8 round to the pixel (100, 71) that aperture_photom is given.
        p.y = 71;  // the centre rounded to a pixel
        p.r_aperture = r;
        p.r_sky_inner = r + 2;
        p.r_sky_outer = r + 9;
        ASSERT_EQ(aperture_photom(plane.data(), naxes, &p), 0);
        EXPECT_EQ(a.area, (double)p.n_aperture) << "r " << r;
        // aperture_photom's flux already has the sky taken off, so adding n_aperture times the sky
        // back gives the raw sum.
        EXPECT_NEAR(a.sum, p.flux + p.n_aperture * p.sky, 1e-6 * a.sum);
    }
}

TEST(exactaper_test, refusals_saturation_and_the_error_model)
{
    std::vector<float> plane(40 * 30, 100.0f);
    long naxes[2] = {40, 30};
    struct CASE {
        APERPHOT a;
        int status;
        const char *why;
    } cases[] = {
        {request(5, 15, 3, 5, 8), APER_OFF_PLANE, "the annulus reaches column -3"},
        {request(20, 25, 3, 4, 6), APER_OFF_PLANE, "the annulus reaches row 31"},
        {request(20, 15, 3, 2, 6), APER_BAD_RADII, "the aperture reaches into the annulus"},
        {request(20, 15, 3, 6, 6), APER_BAD_RADII, "an empty annulus"},
        {request(20, 15, NAN, 6, 8), APER_BAD_RADII, "a radius that is no number"},
        {request(NAN, 15, 3, 6, 8), APER_BAD_RADII, "a centre that is no number"},
    };
    for (CASE &c : cases)
        EXPECT_EQ(aperture_exact(plane.data(), naxes, &c.a), c.status) << c.why;

    // A plane of NaNs leaves no usable sky pixel, so the measurement is refused with APER_NO_SKY.
    std::vector<float> blank(40 * 30, NAN);
    APERPHOT a = request(20, 15, 3, 5, 8);
    EXPECT_EQ(aperture_exact(blank.data(), naxes, &a), APER_NO_SKY);

    // Pixel (21, 15) is 1 px from the centre, inside r 3, so its 70000 counts above saturation.
    plane[15 * 40 + 21] = 70000;
    a = request(20, 15, 3, 5, 8);
    a.saturation = 65535;
    ASSERT_EQ(aperture_exact(plane.data(), naxes, &a), 0);
    EXPECT_TRUE(a.saturated);
    a = request(20, 15, 1.2, 5, 8);
    a.saturation = 65535;
    plane[15 * 40 + 21] = 100;
    // Pixel (23, 15) is 3 px from the centre, outside r 1.2 and inside r_in 5, so it is in neither
    // the aperture nor the annulus.
    plane[15 * 40 + 23] = 70000;  // in no pixel of the aperture
    ASSERT_EQ(aperture_exact(plane.data(), naxes, &a), 0);
    EXPECT_FALSE(a.saturated);

    // F 10000, area 20, 80 sky pixels of 100 ADU, gain 2, read noise 10 e:
    // 10000 / 2 + 20 (1 + 0.25) (50 + 25) = 6875.
    APERPHOT m{};
    m.flux = 10000;
    m.area = 20;
    m.n_sky = 80;
    m.sky = 100;
    m.sky_sigma = 1;
    EXPECT_NEAR(aperture_flux_error(&m, 2, 10), std::sqrt(6875.0), 1e-9);
    m.sky_sigma = 20;  // noisier than the model: the measured deviation counts
    EXPECT_NEAR(aperture_flux_error(&m, 2, 10), std::sqrt(5000 + 25 * 400.0), 1e-9);
}

TEST(exactaper_test, clipped_sky_as_astropys_sigma_clipped_stats)
{
    // Ten values of 10 and one of 1000: the median is 10 and the first
    // pass drops the 1000 (3 sigma of all eleven is 848).
    std::vector<float> v(10, 10.0f);
    v.push_back(1000.0f);
    double median = 0, sigma = 0;
    EXPECT_EQ(clipped_sky(v, 3, 5, &median, &sigma), 10);
    EXPECT_EQ(median, 10.0);
    EXPECT_EQ(sigma, 0.0);
    // With an even count the median is the mean of the middle two, (2 + 3) / 2 = 2.5, and nothing
    // is clipped.
    std::vector<float> even = {1, 2, 3, 4};
    EXPECT_EQ(clipped_sky(even, 3, 5, &median, &sigma), 4);
    EXPECT_EQ(median, 2.5);
    std::vector<float> none;
    // An empty sample returns a count of 0 and a NaN median.
    EXPECT_EQ(clipped_sky(none, 3, 5, &median, &sigma), 0);
    EXPECT_TRUE(std::isnan(median));
}

}  // namespace
