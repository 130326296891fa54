#include "imgcore/cosmics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A sky of 1000 ADU with the noise of gain 1 and read noise 6.5 electrons,
// the same for every run (a fixed linear congruential generator).
struct FRAME {
    long w, h;
    std::vector<float> v;
    uint64_t seed = 12345;

    FRAME(long width, long height) : w(width), h(height), v((size_t)(width * height))
    {
        double sigma = std::sqrt(1000.0 + 6.5 * 6.5);
        for (float &x : v)
            x = (float)(1000.0 + sigma * gaussian());
    }
    double uniform()
    {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return ((seed >> 11) + 0.5) / 9007199254740992.0;
    }
    double gaussian() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * M_PI * uniform()); }
    float &at(long x, long y) { return v[(size_t)(y * w + x)]; }

    // A Gaussian star of this FWHM and total flux (electrons = ADU here),
    // with its photon noise.
    void star(double x0, double y0, double fwhm, double flux)
    {
        double s = fwhm / 2.3548;
        for (long y = 0; y < h; y++)
            for (long x = 0; x < w; x++) {
                double r2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
                if (r2 > 100)
                    continue;
                double signal = flux / (2 * M_PI * s * s) * std::exp(-r2 / (2 * s * s));
                at(x, y) += (float)(signal + std::sqrt(signal) * gaussian());
            }
    }
};

long clean(FRAME &f, std::vector<unsigned char> &mask, double satlevel = 65535.0)
{
    COSMICS p;
    cosmics_defaults(&p);
    p.satlevel = satlevel;
    mask.assign(f.v.size(), 0);
    long axes[2] = {f.w, f.h};
    return clean_cosmics(f.v.data(), axes, &p, mask.data());
}

// Hits of one to three pixels, in the middle, on the edges and in the
// corners, are all found, and only they; each is replaced by about the sky.
TEST(cosmics_test, planted_hits_are_found_and_cleaned)
{
    FRAME f(96, 80);
    struct HIT {
        long x, y, pixels;
        float add;
    } hits[] = {
        {40, 40, 1, 800}, {60, 20, 2, 3000}, {20, 60, 3, 1500}, {0, 0, 1, 2000},   {95, 79, 1, 2000},
        {0, 50, 2, 2500}, {50, 0, 1, 1200},  {95, 30, 1, 900},  {70, 79, 3, 4000},
    };
    std::vector<unsigned char> truth(f.v.size(), 0);
    for (const HIT &hit : hits) {
        for (long k = 0; k < hit.pixels; k++) {
            long x = std::min(hit.x + (k == 1), f.w - 1), y = hit.y + (k == 2 ? (hit.y > 0 ? -1 : 1) : 0);
            f.at(x, y) += hit.add;
            truth[(size_t)(y * f.w + x)] = 1;
        }
    }
    std::vector<float> before = f.v;
    std::vector<unsigned char> mask;
    long count = clean(f, mask);
    long found = 0, wrong = 0;
    for (size_t i = 0; i < mask.size(); i++) {
        found += mask[i] && truth[i];
        wrong += mask[i] && !truth[i];
        if (!mask[i])
            EXPECT_EQ(f.v[i], before[i]) << "pixel " << i << " is not a hit and must stay";
        else
            EXPECT_NEAR(f.v[i], 1000.0f, 120.0f) << "pixel " << i << " cleaned to the sky";
    }
    long planted = 0;
    for (unsigned char t : truth)
        planted += t;
    EXPECT_EQ(found, planted);
    EXPECT_LE(wrong, 2) << "a hit's neighbour may go with it, nothing else";
    EXPECT_EQ(count, found + wrong);
}

// What must never be touched: a compact star (1.5 pixels FWHM, S/N about
// 50), a saturated star, and a frame without hits, which comes back bit
// for bit.
TEST(cosmics_test, stars_and_clean_frames_are_left_alone)
{
    struct CASE {
        const char *what;
        double fwhm, flux;
        float clip;  // pixels above it are set to it (a saturated core)
    } cases[] = {
        {"a frame without hits", 0, 0, 0},
        {"a star of 1.5 pixels FWHM at S/N 50", 1.5, 3000, 0},
        {"a star of 3 pixels FWHM at S/N 300", 3.0, 120000, 0},
        {"a saturated star", 2.5, 2.0e6, 65535},
    };
    for (const CASE &c : cases) {
        FRAME f(64, 64);
        if (c.flux > 0)
            f.star(31.3, 32.6, c.fwhm, c.flux);
        if (c.clip > 0)
            for (float &x : f.v)
                x = std::min(x, c.clip);
        std::vector<float> before = f.v;
        std::vector<unsigned char> mask;
        EXPECT_EQ(clean(f, mask), 0) << c.what;
        EXPECT_EQ(memcmp(f.v.data(), before.data(), before.size() * sizeof(float)), 0) << c.what;
    }
}

// Blank pixels are neither hits nor the cause of any: they stay blank, and
// a hit beside them is still found.
TEST(cosmics_test, blank_pixels_stay_blank_and_make_no_hits)
{
    FRAME f(48, 48);
    for (long x = 10; x < 20; x++)
        f.at(x, 24) = NAN;
    f.at(30, 30) = NAN;
    f.at(31, 30) += 2000;
    std::vector<unsigned char> mask;
    EXPECT_EQ(clean(f, mask), 1);
    EXPECT_EQ(mask[(size_t)(30 * f.w + 31)], 1);
    EXPECT_NEAR(f.at(31, 30), 1000.0f, 120.0f);
    for (long x = 10; x < 20; x++)
        EXPECT_TRUE(std::isnan(f.at(x, 24)));
    EXPECT_TRUE(std::isnan(f.at(30, 30)));
}

}  // namespace
