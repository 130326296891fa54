/*
 * Tests the contrast functions from imgcore/stretch.h. cliplimits picks black and white levels
 * from a plane and only reads it; asinh_stretch, logstretch and logsqrt_stretch rewrite a plane in
 * place. cliplimits is checked against a table of hand-worked indices and against a full sort of
 * large random planes with NaNs and ties. The stretches are checked against closed-form values and
 * against warning text captured from stderr.
 */
#include "imgcore/stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using PLANE = std::vector<float>;

// 1..100 in a scrambled order, so that selection has work to do.
PLANE one_to_hundred()
{
    // 37 and 100 have no common factor, so (i * 37) % 100 visits each of 0 .. 99 once, and sorted
    // element s[k] is k + 1.
    PLANE p(100);
    for (int i = 0; i < 100; i++)
        p[i] = (float)((i * 37) % 100 + 1);
    return p;
}

// The library's float order: NaNs first, then ascending.
PLANE sorted_copy(PLANE v)
{
    auto numbers = std::partition(v.begin(), v.end(), [](float x) { return std::isnan(x); });
    std::sort(numbers, v.end());
    return v;
}

TEST(stretch_test, cliplimits_levels_by_type_and_fraction)
{
    PLANE p = one_to_hundred();
    PLANE before = p;
    long naxes[2] = {10, 10};
    // lo and hi are the expected levels for the given fraction and type, written as values of the
    // sorted plane.
    struct CASE {
        float frac;
        int type;
        float lo, hi;
        const char *why;
    } cases[] = {
        {0.01f, 0, 2, 99, "s[1] and s[98]"},
        {0.01f, 2, 7, 99, "the black level six times deeper: s[6]"},
        {0.01f, 1, 50, 99, "half a percent below the median, white at the 99 % point"},
        {0.0f, 0, 1, 100, "frac 0 gives the minimum and the maximum"},
        {0.0f, 7, 1, 100, "an unknown type behaves as type 0"},
        {-0.5f, 0, 1, 100, "negative frac: both indices clamped to the ends"},
        {1.5f, 0, 100, 1, "frac above 1: lo index 150 and hi index -51 clamped"},
        {0.5f, 2, 100, 50, "6 x frac x n = 300 clamped to the last element"},
        {0.6f, 1, 1, 99, "(0.5 - frac) x n negative: the minimum"},
        {-1.0f, 1, 100, 99, "(0.5 - frac) x n = 150: the maximum"},
        {NAN, 0, 1, 1, "a NaN fraction reads element 0"},
    };
    // Worked case: frac 0.01 on 100 values puts lo at floor(1) = 1, giving 2, and hi at floor(99)
    // - 1 = 98, giving 99. Type 2 uses 6 x 0.01 x 100 = 6 for lo, giving 7.
    for (const CASE &c : cases) {
        // Preset to -1 so that a level left unwritten would fail the check.
        float lo = -1, hi = -1;
        cliplimits(p.data(), naxes, c.frac, &lo, &hi, c.type);
        EXPECT_EQ(lo, c.lo) << c.why;
        EXPECT_EQ(hi, c.hi) << c.why;
    }
    EXPECT_EQ(p, before) << "the plane is only read";
}

// Selection against a full sort of the same values, NaNs and ties
// included: a small plane, and one large enough for the levels to be
// picked from the sampled tails.
TEST(stretch_test, cliplimits_matches_full_sort)
{
    for (long w : {97L, 400L}) {
        // 97 x 31 is the small plane and 400 x 300 the large one.
        const long h = w == 97 ? 31 : 300;
        PLANE p(w * h);
        uint32_t s = 12345;
        for (float &v : p) {
            // A linear congruential step from a fixed seed, so the plane is the same on each run.
            // About one value in fifty is NaN and the rest are integers 0 .. 999.
            s = s * 1664525u + 1013904223u;
            v = (s >> 8) % 50 == 0 ? NAN : (float)((s >> 8) % 1000);
        }
        PLANE sorted = sorted_copy(p);
        long n = w * h, naxes[2] = {w, h};
        // The index is clamped into 0 .. n - 1, so negative or too-large positions read the ends
        // of the sort, as the table cases expect.
        auto element = [&](double k) { return sorted[(long)std::clamp(k, 0.0, (double)(n - 1))]; };
        for (float frac : {0.0f, 0.0005f, 0.001f, 0.02f, 0.1f, 0.15f, 0.45f, 0.7f, -2.0f}) {
            for (int type : {0, 1, 2}) {
                float lo = 0, hi = 0;
                cliplimits(p.data(), naxes, frac, &lo, &hi, type);
                float want_lo, want_hi;
                // Type 1 places lo at (0.5 - frac) x n and hi at 0.99 x n less one, whatever frac
                // is.
                if (type == 1) {
                    want_lo = element(std::floor((0.5 - frac) * n));
                    want_hi = element(std::floor(0.99 * n) - 1);
                } else {
                    // Types 0 and 2 take lo from frac (six times frac for type 2) and hi from 1 -
                    // frac. The products are formed in float here.
                    want_lo = element(std::floor((type == 2 ? 6.0f * frac : frac) * (float)n));
                    want_hi = element(std::floor((1.0f - frac) * (float)n) - 1.0);
                }
                std::string why = std::to_string(w) + " wide, frac " + std::to_string(frac) +
                                  " type " + std::to_string(type);
                // A NaN expectation can only be met by a NaN level, because NaN never compares
                // equal.
                EXPECT_TRUE(std::isnan(want_lo) ? std::isnan(lo) : lo == want_lo) << why;
                EXPECT_TRUE(std::isnan(want_hi) ? std::isnan(hi) : hi == want_hi) << why;
            }
        }
        // With NaNs present and sorted first, frac 0 makes the black level element 0, a NaN.
        float lo = 0, hi = 0;
        cliplimits(p.data(), naxes, 0.0f, &lo, &hi, 0);
        EXPECT_TRUE(std::isnan(lo)) << "NaNs lie below every number";
    }
}

TEST(stretch_test, cliplimits_on_empty_plane_leaves_levels)
{
    // A single real pixel gives a valid pointer even though the plane is 0 wide.
    float pixel = 5, lo = -3, hi = 8;
    long naxes[2] = {0, 4};
    cliplimits(&pixel, naxes, 0.01f, &lo, &hi, 0);
    EXPECT_EQ(lo, -3);
    EXPECT_EQ(hi, 8);
}

TEST(stretch_test, asinh_stretch_keeps_levels_and_clips)
{
    PLANE p = {0, 100, 150, -3, 1, NAN};
    long naxes[2] = {6, 1};
    testing::internal::CaptureStderr();
    // When max exceeds min nothing is printed, and the call returns 0.
    EXPECT_EQ(asinh_stretch(p.data(), naxes, 5000, 0, 100), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_NEAR(p[1], 100.0f, 1e-4);
    EXPECT_NEAR(p[2], 100.0f, 1e-4) << "clipped to max first";
    EXPECT_EQ(p[3], 0.0f) << "clipped to min first";
    // 1 is 1 % of the range 0 .. 100. Times 5000 that is 50, and asinh(50) / asinh(5000) is about
    // 0.5 of the range.
    EXPECT_NEAR(p[4], 100 * std::asinh(50.0) / std::asinh(5000.0), 1e-3);
    EXPECT_NEAR(p[4], 50.0f, 0.01);
    // NaN passes through the stretch unchanged.
    EXPECT_TRUE(std::isnan(p[5]));
}

TEST(stretch_test, asinh_stretch_warns_about_inverted_levels)
{
    PLANE p = {5};
    long naxes[2] = {1, 1};
    testing::internal::CaptureStderr();
    // Inverted levels print both values with %f and still return 0.
    EXPECT_EQ(asinh_stretch(p.data(), naxes, 10, 20, 10), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Max is less than min! 20.000000 10.000000\n");
}

TEST(stretch_test, logstretch_scales_to_full)
{
    // ln gives 0, 1 and 2 for 1, e and e^2. The largest, 2, is scaled to 255, so e lands at 127.5.
    // Pixels 0 and 1, at or below offset + 1, become 0.
    PLANE p = {0, 1, (float)M_E, (float)(M_E * M_E)};
    long naxes[2] = {2, 2};
    EXPECT_EQ(logstretch(p.data(), naxes, 0, 255), 0);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_NEAR(p[2], 127.5f, 1e-4);
    EXPECT_NEAR(p[3], 255.0f, 1e-4);

    PLANE dark = {3, 4};
    long one_row[2] = {2, 1};
    // With offset 10, both 3 and 4 lie below 11, so the largest log is 0 and scaling divides 0 by
    // 0.
    logstretch(dark.data(), one_row, 10, 255);
    EXPECT_TRUE(std::isnan(dark[0]) && std::isnan(dark[1])) << "nothing above offset + 1: 0 / 0";
}

TEST(stretch_test, logsqrt_stretch_with_given_levels)
{
    // Each pixel becomes log(sqrt(min(x - lo, hi))). For 110 that is log(sqrt(100)) = ln 10; for
    // 20000 the difference is capped at 1e4, giving ln 100.
    PLANE p = {110, 5, 20000};
    long naxes[2] = {3, 1};
    float lo = 10, hi = 1e4f;
    EXPECT_EQ(logsqrt_stretch(p.data(), naxes, &lo, &hi), 0);
    EXPECT_NEAR(p[0], std::log(10.0), 1e-6);
    EXPECT_EQ(p[1], 0.0f) << "below offset + 1";
    EXPECT_NEAR(p[2], std::log(100.0), 1e-6) << "capped at 1e4";
    // On return lo is 0 and hi holds the largest stretched value, here p[2].
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, p[2]);

    PLANE q = {50};
    long one[2] = {1, 1};
    lo = 10;
    hi = 0.25f;
    // 50 - 10 = 40 is capped at 0.25, and log(sqrt(0.25)) = log(0.5) is negative.
    logsqrt_stretch(q.data(), one, &lo, &hi);
    EXPECT_FLOAT_EQ(q[0], std::log(0.5f)) << "a cap below 1 is used as it is";
}

// With lo 0 the offset is the median plus the sky rms inside a border of 10:
// a flat 100 sky has rms 0, so a pixel of 200 stands 100 above the offset.
TEST(stretch_test, logsqrt_stretch_finds_its_offset)
{
    const long side = 30;
    PLANE p(side * side, 100.0f);
    p[15 + 15 * side] = 200.0f;
    long naxes[2] = {side, side};
    // A cap of 123 is never reached here, because the bright pixel stands only 100 above the
    // offset.
    float lo = 0, hi = 123;
    logsqrt_stretch(p.data(), naxes, &lo, &hi);
    EXPECT_NEAR(p[15 + 15 * side], std::log(10.0), 1e-6);
    // Flat sky pixels sit at the offset, so they map to 0.
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, p[15 + 15 * side]);
}

}  // namespace
