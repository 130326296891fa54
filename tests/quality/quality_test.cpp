// Frame quality on planes whose stars are known: elliptical Gaussians of
// a given width and axis ratio on a noisy sky, saturated stars left out of
// the shapes, the pointing offset of a solved header, and the limits.
#include "quality/quality.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

// The 10 x 7 grid reaches at most x = 362.6 and y = 256.75. Each star's patch of ±15 pixels
// therefore stays inside 400 x 300.
const long W = 400, H = 300;

struct FIELD {
    double sigma_x = 1.5, sigma_y = 1.5, theta = 0.0;  // pixels, radians
    double sky = 1000, noise = 5;
    double peak = 2000;
    // With peak 2000 these reach 40000, so a clip of 20000 flattens their tops.
    int saturated = 0;       // the first stars this many are 20 times brighter, clipped
    double clip = 65535;
};

// A 10 x 7 grid of stars 36 pixels apart, each sampled at the pixel
// centres, with Gaussian noise from a fixed seed.
std::vector<float> field(const FIELD &f)
{
    std::vector<float> v((size_t)(W * H));
    // A fixed seed makes every call to field() produce the same noise, so the same FIELD always
    // gives the same plane.
    unsigned long seed = 12345;
    // The sum of twelve draws less 6 is centred on zero. Scaled by noise it gives the sky spread
    // the width test expects, about 5.
    auto gauss = [&seed] {
        double s = 0;
        for (int k = 0; k < 12; k++) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            s += (double)(seed >> 11) / 9007199254740992.0;
        }
        return s - 6.0;
    };
    for (float &p : v)
        p = (float)(f.sky + f.noise * gauss());
    // u and w are the pixel offset turned by theta into the star's own axes and divided by that
    // axis's sigma.
    double c = std::cos(f.theta), s = std::sin(f.theta);
    int k = 0;
    for (int j = 0; j < 7; j++)
        for (int i = 0; i < 10; i++, k++) {
            // The fractional offsets keep stars off the pixel centres. Star k = 5 (i = 5, j = 0)
            // sits at (218.6, 40.25).
            double x0 = 38 + 36 * i + 0.3 * (k % 3), y0 = 40 + 36 * j + 0.25 * (k % 4);
            // Unclipped stars cycle through 1.0 .. 1.4 times the peak by k % 5. The first
            // saturated ones are 20 times brighter.
            double a = k < f.saturated ? 20 * f.peak : f.peak * (1.0 + 0.1 * (k % 5));
            for (long y = (long)y0 - 15; y <= (long)y0 + 15; y++)
                for (long x = (long)x0 - 15; x <= (long)x0 + 15; x++) {
                    double ex = x - x0, ey = y - y0;
                    double u = (ex * c + ey * s) / f.sigma_x, w = (-ex * s + ey * c) / f.sigma_y;
                    float &p = v[(size_t)(x + y * W)];
                    // The clip applies to sky plus star, so a saturated star's top is a flat
                    // plateau at clip.
                    p = (float)std::min(f.clip, p + a * std::exp(-0.5 * (u * u + w * w)));
                }
        }
    return v;
}

// Fails the calling test unless frame_quality returns 0. The header is optional and carries the
// SATURATE and WCS cards.
FRAMEQUALITY measure(const std::vector<float> &plane, fitsfile *header = nullptr)
{
    long naxes[2] = {W, H};
    FRAMEQUALITY q{};
    EXPECT_EQ(frame_quality(plane.data(), naxes, header, &q), 0);
    return q;
}

TEST(quality_test, width_and_roundness_of_known_stars)
{
    struct CASE {
        double sx, sy, theta;
        const char *why;
    } cases[] = {
        {1.5, 1.5, 0.0, "round stars"},
        {3.0, 3.0, 0.0, "a defocused frame"},
        {2.4, 1.2, 0.6, "trailed at an angle"},
        {1.2, 1.8, 0.0, "elongated along the rows"},
    };
    for (const CASE &c : cases) {
        FIELD f;
        f.sigma_x = c.sx;
        f.sigma_y = c.sy;
        f.theta = c.theta;
        FRAMEQUALITY q = measure(field(f));
        // The expected width is the Gaussian FWHM of the geometric mean sigma. For 2.4 by 1.2 that
        // is 2.3548 × √2.88 ≈ 4.00, with an elongation of 2.0.
        double fwhm = 2.3548200450309493 * std::sqrt(c.sx * c.sy);
        double ratio = std::max(c.sx, c.sy) / std::min(c.sx, c.sy);
        EXPECT_EQ(q.stars, 70) << c.why;
        EXPECT_GE(q.measured, 60) << c.why << ": isolated stars all fitted";
        EXPECT_NEAR(q.fwhm, fwhm, 0.01 * fwhm) << c.why;
        EXPECT_NEAR(q.elongation, ratio, 0.02 * ratio) << c.why;
        EXPECT_NEAR(q.sky, 1000, 1.0) << c.why;
        EXPECT_NEAR(q.noise, 5, 0.3) << c.why;
        EXPECT_FALSE(q.solved) << c.why;
        EXPECT_EQ(q.sampled, 1.0) << c.why << ": a small plane is searched whole";
    }
}

TEST(quality_test, saturated_stars_counted_but_not_fitted)
{
    TempDir dir;
    FIELD f;
    f.saturated = 40;
    f.clip = 20000;
    // The SATURATE card at the clip level tells frame_quality which stars to leave out of the
    // shape fit.
    pktest::write_fits(dir.file("f.fit"), FLOAT_IMG, W, H, field(f), {"SATURATE= 20000"});
    int status = 0;
    fitsfile *in = nullptr;
    ASSERT_EQ(ffopen(&in, dir.file("f.fit").c_str(), READONLY, &status), 0);
    pktest::FITSIMAGE img = pktest::read_fits(dir.file("f.fit"));
    FRAMEQUALITY q = measure(img.pixels, in);
    ffclos(in, &status);
    EXPECT_EQ(q.stars, 70);
    // 70 found less the 40 clipped gives 30 fitted.
    EXPECT_EQ(q.measured, 30) << "all but the clipped stars";
    EXPECT_NEAR(q.fwhm, 2.3548 * 1.5, 0.03);

    // Without the header nothing says they are clipped: the brightest 60,
    // the 40 clipped ones among them, are fitted and their flat tops widen
    // the median.
    FRAMEQUALITY blind = measure(img.pixels);
    EXPECT_EQ(blind.measured, 60);
    EXPECT_GT(blind.fwhm, 1.1 * q.fwhm);
}

TEST(quality_test, pointing_offset_of_a_solved_frame)
{
    TempDir dir;
    // 2"/pixel round RA 150, Dec 30; the mount 6' east and 3' north of it.
    std::vector<std::string> wcs = {
        "CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'", "CRPIX1  = 200.0", "CRPIX2  = 150.0",
        "CRVAL1  = 150.0",      "CRVAL2  = 30.0",       "CD1_1   = -5.5555555556E-4",
        "CD1_2   = 0.0",        "CD2_1   = 0.0",        "CD2_2   = 5.5555555556E-4"};
    // 6' of arc east at declination 30 is 6/cos 30 minutes of RA. For example, 150 + 0.1/0.866 ≈
    // 150.11547 degrees.
    double mra = 150.0 + 6.0 / 60 / std::cos(30.0 * M_PI / 180), mdec = 30.0 + 3.0 / 60;
    char ra[64], dec[64];
    // Hours are degrees over 15, written as "HH MM SS.sss". 10.007698 h becomes '10 00 27.713'.
    double h = mra / 15;
    snprintf(ra, sizeof ra, "RA      = '%02d %02d %06.3f'", (int)h, (int)((h - (int)h) * 60),
             ((h - (int)h) * 60 - (int)((h - (int)h) * 60)) * 60);
    snprintf(dec, sizeof dec, "DEC     = '%02d %02d %06.3f'", (int)mdec,
             (int)((mdec - (int)mdec) * 60), ((mdec - (int)mdec) * 60 - (int)((mdec - (int)mdec) * 60)) * 60);
    std::vector<std::string> solved = wcs;
    solved.push_back(ra);
    solved.push_back(dec);
    struct CASE {
        std::vector<std::string> cards;
        bool solved, has_offset;
    } cases[] = {{solved, true, true}, {wcs, true, false}, {{ra, dec}, false, false}};
    for (const CASE &c : cases) {
        pktest::write_fits(dir.file("p.fit"), FLOAT_IMG, W, H, field(FIELD{}), c.cards);
        int status = 0;
        fitsfile *in = nullptr;
        ASSERT_EQ(ffopen(&in, dir.file("p.fit").c_str(), READONLY, &status), 0);
        FRAMEQUALITY q = measure(pktest::read_fits(dir.file("p.fit")).pixels, in);
        ffclos(in, &status);
        EXPECT_EQ(q.solved, c.solved);
        ASSERT_EQ(q.has_offset, c.has_offset);
        if (c.has_offset) {
            // The centre is half a pixel off CRPIX (wcs_centre's pixel).
            EXPECT_NEAR(q.offset_ra, 6.0, 0.05);
            EXPECT_NEAR(q.offset_dec, 3.0, 0.05);
            EXPECT_NEAR(q.offset, std::hypot(6.0, 3.0), 0.05);
        }
    }
}

TEST(quality_test, a_large_frame_is_searched_in_windows_and_its_count_scaled)
{
    // 3000 x 3000 pixels, above the search budget: 3000 stars at random.
    const long n = 3000;
    std::vector<float> plane((size_t)(n * n), 500.0f);
    for (size_t i = 0; i < plane.size(); i++)
        plane[i] += (float)((i * 7919) % 21) - 10.0f;
    unsigned long seed = 3;
    auto uniform = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double)(seed >> 11) / 9007199254740992.0;
    };
    for (long j = 0; j < 60; j++)
        for (long i = 0; i < 50; i++) {
            // The 20-pixel margin keeps each ±10 patch inside the plane.
            double x0 = 20 + 2960 * uniform(), y0 = 20 + 2960 * uniform();
            for (long y = (long)y0 - 10; y <= (long)y0 + 10; y++)
                for (long x = (long)x0 - 10; x <= (long)x0 + 10; x++)
                    plane[(size_t)(x + y * n)] +=
                        (float)(3000 * std::exp(-((x - x0) * (x - x0) + (y - y0) * (y - y0)) / (2 * 1.8 * 1.8)));
        }
    long naxes[2] = {n, n};
    FRAMEQUALITY q{};
    ASSERT_EQ(frame_quality(plane.data(), naxes, nullptr, &q), 0);
    // Only a fraction of the plane is searched. The count of stars is then divided by it to
    // estimate the whole plane's.
    EXPECT_LT(q.sampled, 0.117);
    EXPECT_GT(q.sampled, 0.115);
    EXPECT_NEAR((double)q.stars, 3000.0, 300.0) << "the windows' count scaled to the plane (stars cut by a window's edge make it an estimate)";
    EXPECT_NEAR(q.fwhm, 2.3548 * 1.8, 0.04);
    EXPECT_NEAR(q.sky, 500, 1.0);
}

TEST(quality_test, a_blank_frame_and_one_too_small)
{
    FIELD f;
    f.peak = 0;
    FRAMEQUALITY q = measure(field(f));
    EXPECT_EQ(q.stars, 0);
    EXPECT_EQ(q.measured, 0);
    EXPECT_TRUE(std::isnan(q.fwhm));
    float tiny[4] = {1, 2, 3, 4};
    long naxes[2] = {2, 2};
    // q still holds the blank frame's results, so the NaN sky shows that the refused call
    // overwrote them.
    EXPECT_EQ(frame_quality(tiny, naxes, nullptr, &q), QUALITY_BAD_INPUT);
    EXPECT_TRUE(std::isnan(q.sky));
}

// Sets only the fields night_limits and quality_exceeds read, with sky set to a valid level.
FRAMEQUALITY frame(double fwhm, double elongation, long stars)
{
    FRAMEQUALITY q{};
    q.sky = 1000;
    q.fwhm = fwhm;
    q.elongation = elongation;
    q.stars = stars;
    return q;
}

TEST(quality_test, night_limits_and_what_a_frame_exceeds)
{
    double none = std::nan("");
    std::vector<FRAMEQUALITY> night = {frame(3.0, 1.05, 200), frame(3.2, 1.10, 210),
                                       frame(2.8, 1.08, 190), frame(7.0, 1.1, 180),
                                       frame(3.1, 2.5, 205),  frame(none, none, 3)};
    QUALITYLIMITS lim = night_limits(night.data(), (long)night.size());
    // The NaN frame is skipped. Of 2.8, 3.0, 3.1, 3.2 and 7.0 the median is 3.1, which gives a
    // limit of 4.65.
    EXPECT_DOUBLE_EQ(lim.max_fwhm, 1.5 * 3.1) << "median of the five measured";
    EXPECT_DOUBLE_EQ(lim.max_elongation, 1.3) << "1.15 x 1.10 is below 1.3";
    EXPECT_EQ(lim.min_stars, 98) << "half the median of 195.5, rounded up";
    // 7.0 exceeds 4.65 and 2.5 exceeds 1.3. The last frame's NaN width and elongation both count
    // as exceeding, and its 3 stars fall below 98.
    int expected[] = {0, 0, 0, QUALITY_FWHM, QUALITY_ELONGATION,
                      QUALITY_FWHM | QUALITY_ELONGATION | QUALITY_STARS};
    for (size_t i = 0; i < night.size(); i++)
        EXPECT_EQ(quality_exceeds(&night[i], &lim), expected[i]) << "frame " << i;
    QUALITYLIMITS off{};
    EXPECT_EQ(quality_exceeds(&night[5], &off), 0) << "limits of 0 test nothing";
    // Flag names are joined by ", " in this order, and no flags give an empty string.
    EXPECT_EQ(quality_flag_text(QUALITY_FWHM | QUALITY_STARS), "FWHM, stars");
    EXPECT_EQ(quality_flag_text(0), "");
}

}  // namespace
