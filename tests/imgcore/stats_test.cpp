/*
 * Exercises the image-statistics functions from imgcore/stats.h on small hand-worked planes and on
 * random planes checked against a full sort. Each plane is a float vector with an axes pair
 * {width, height}, read row-major as x + y * width. Degenerate input is checked for its NaN
 * results and sentinel returns (-1, -2, ±1e8), and printed output through gtest's stdout and
 * stderr capture. ramp, sorted_copy and same_value are shared helpers; sorted_copy gives the order
 * the expected indices refer to, with NaNs first.
 */
#include "imgcore/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using PLANE = std::vector<float>;

// Gives n consecutive values from start, so ramp(10, 1.0f) is 1 .. 10.
PLANE ramp(int n, float start = 0.0f)
{
    PLANE p(n);
    for (int i = 0; i < n; i++)
        p[i] = start + (float)i;
    return p;
}

// The library's float order: NaNs first, then ascending.
PLANE sorted_copy(PLANE v)
{
    // NaNs are moved to the front and only the numbers after them are sorted, because a NaN
    // compares false both ways and would break std::sort's ordering.
    auto numbers = std::partition(v.begin(), v.end(), [](float x) { return std::isnan(x); });
    std::sort(numbers, v.end());
    return v;
}

// Needed because NaN == NaN is false, yet two NaNs count as the same result here.
bool same_value(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

TEST(stats_test, edge_values)
{
    PLANE ten = ramp(10, 1.0f);
    // With ref 2 only the 1 lies below, so the rms is sqrt((2 - 1)^2 / 1) = 1.
    PLANE ref = {1, 2, 3, 2};
    PLANE sky = {2, 2, 0, 4};
    long sky_axes[2] = {2, 2};
    PLANE big(100, 1.0f);
    // With a border of 5, 2 x 5 reaches the width of ten_by_ten and the height of wide, giving the
    // two different error returns.
    long ten_by_ten[2] = {10, 10}, wide[2] = {100, 10}, empty[2] = {0, 0};
    // Each result is computed while the array is initialised and kept next to its expected value
    // and reason.
    struct CASE {
        float got, expected;
        const char *why;
    } cases[] = {
        {mean_min(ten.data(), 10, 0.25f), 2.0f, "k = floor(2.5 + 0.5) = 3: mean of 1 2 3"},
        {mean_min(ten.data(), 10, 2.0f), 5.5f, "a fraction above 1 takes every value, not more"},
        {rmsneg(ref.data(), 4, 2.0f), 1.0f, "values equal to ref do not count"},
        {rmsneg(ref.data(), 4, 1.0f), 0.0f, "nothing below ref"},
        {rmsneg(ref.data(), 0, 5.0f), 0.0f, "no values"},
        {rms_sky(sky.data(), sky_axes, 2.0f, 0), std::sqrt(4.0f / 3.0f),
         "pixels equal to the sky count: (0 + 0 + 4) / 3"},
        {rms_sky(sky.data(), sky_axes, 2.0f, 1), -1.0f, "no row left inside the border"},
        {rms_sky(sky.data(), sky_axes, -5.0f, 0), -1.0f, "no pixel at or below the sky"},
        {estimate_skylevel(big.data(), ten_by_ten, 0, 5), -1.0f, "border covers the width"},
        {estimate_skylevel(big.data(), wide, 0, 5), -2.0f, "border covers the height"},
        {maxpix(big.data(), empty), -1e8f, "empty plane"},
        {minpix(big.data(), empty), 1e8f, "empty plane"},
    };
    // EXPECT_FLOAT_EQ allows a few units of rounding, which the sqrt(4 / 3) case needs.
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(c.got, c.expected) << c.why;

    // One value at fraction 0.1 gives k = floor(0.1 + 0.5) = 0, so the mean divides zero by zero.
    EXPECT_TRUE(std::isnan(mean_min(ten.data(), 1, 0.1f))) << "k = 0 gives 0 / 0";
    // Checked after every mean_min call above, so none of them reordered ten.
    EXPECT_EQ(ten, ramp(10, 1.0f)) << "mean_min reads a copy";
}

TEST(stats_test, extremes_skip_nan)
{
    // The NaNs at positions 1 and 4 must be passed over, leaving 7 and -2.
    PLANE p = {3, NAN, -2, 7, NAN};
    long axes[2] = {5, 1};
    EXPECT_EQ(maxpix(p.data(), axes), 7.0f);
    EXPECT_EQ(minpix(p.data(), axes), -2.0f);
}

TEST(stats_test, stats_takes_evenly_spaced_elements)
{
    // Sorted, these values are 0 .. 9. With n = 10 and three outputs the indices are i * 10 / 2 =
    // 0, 5, 10, and 10 is clamped to 9.
    PLANE p = {9, 3, 5, 0, 7, 1, 8, 2, 6, 4};
    long axes[2] = {5, 2};
    float out[3];
    EXPECT_EQ(stats(p.data(), axes, out, 3), 0);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 5.0f);
    EXPECT_EQ(out[2], 9.0f) << "index 10 is replaced by 9";
    // One output would divide by nout - 1 = 0, so stats refuses with -1.
    EXPECT_EQ(stats(p.data(), axes, out, 1), -1) << "one output has no spacing";

    // A zero-wide plane has no pixels: stats still returns 0, but writes NaN.
    long none[2] = {0, 3};
    EXPECT_EQ(stats(p.data(), none, out, 3), 0);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[2])) << "no pixels";
}

TEST(stats_test, stats_matches_full_sort)
{
    // A fixed seed makes the random planes the same on every run.
    srand(11);
    for (long w : {1L, 7L, 64L, 301L}) {
        long axes[2] = {w, 13};
        PLANE p(w * 13);
        for (float &v : p)
            v = rand() % 9 == 0 ? NAN : (float)(rand() % 40) - 20.0f;
        PLANE before = p;
        PLANE sorted = sorted_copy(p);
        long n = (long)p.size();
        for (int nout : {2, 3, 10, 33}) {
            std::vector<float> out(nout);
            stats(p.data(), axes, out.data(), nout);
            for (int i = 0; i < nout; i++) {
                // For example w 7 gives n = 91; with nout 3 and i = 2 the index 91 is clamped to
                // 90.
                long k = std::min((long)i * n / (nout - 1), n - 1);
                EXPECT_TRUE(same_value(out[i], sorted[k])) << "w " << w << " nout " << nout << " i " << i;
            }
        }
        // Compared bytewise so that NaN positions count as equal, which vector == would not do.
        EXPECT_EQ(memcmp(p.data(), before.data(), p.size() * sizeof(float)), 0) << "input unchanged";
    }
}

TEST(stats_test, skylevel_is_median_inside_border)
{
    // 6 x 5 plane: the inner 4 x 3 block holds 100 .. 111, the frame 1000.
    long axes[2] = {6, 5};
    PLANE p(30, 1000.0f);
    float v = 111.0f;
    // Fills the inner block row by row from (1, 1), counting down from 111.
    for (long y = 1; y < 4; y++)
        for (long x = 1; x < 5; x++)
            p[x + y * 6] = v--;
    // A border of 1 leaves the twelve values 100 .. 111, and the element at index 12 / 2 = 6 of
    // their sorted order is 106.
    EXPECT_EQ(estimate_skylevel(p.data(), axes, 0, 1), 106.0f) << "element 6 of 100 .. 111";
    // Without a border, 18 of the 30 pixels are 1000, so the middle one is too.
    EXPECT_EQ(estimate_skylevel(p.data(), axes, 0, 0), 1000.0f) << "the frame dominates";
    EXPECT_EQ(estimate_skylevel(p.data(), axes, 0, -2), 1000.0f) << "negative border: whole plane";

    // A nonzero sigma only prints a notice; the result is still the median inside the border.
    testing::internal::CaptureStderr();
    EXPECT_EQ(estimate_skylevel(p.data(), axes, 2.0, 1), 106.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sigma clip mean not implemented!\n");
}

TEST(stats_test, rms_skybox_uses_last_block_below_its_median)
{
    // 4 x 4, size 4: h = 2, the block of the last two rows and columns.
    long axes[2] = {4, 4};
    PLANE p(16, 500.0f);
    p[2 + 2 * 4] = 10;
    p[3 + 2 * 4] = 1;
    p[2 + 3 * 4] = 3;
    p[3 + 3 * 4] = 2;
    // The block holds 10, 1, 3, 2, sorted 1, 2, 3, 10, so the median is 3. The values 1 and 2 lie
    // 2 and 1 below it: (4 + 1) / 2 = 2.5.
    EXPECT_FLOAT_EQ(rms_skybox(p.data(), axes, 4), std::sqrt(2.5f)) << "median 3; 1 and 2 below it";
    EXPECT_FLOAT_EQ(rms_skybox(p.data(), axes, 5), std::sqrt(2.5f)) << "h = 5 / 2 = 2";
    // Size 1 gives h = 0, so the block has no pixels.
    EXPECT_TRUE(std::isnan(rms_skybox(p.data(), axes, 1))) << "empty block";
    PLANE flat(16, 7.0f);
    // No pixel lies strictly below the median of a flat block, so the mean of squares is 0 / 0.
    EXPECT_TRUE(std::isnan(rms_skybox(flat.data(), axes, 4))) << "nothing below the median";
}

TEST(stats_test, subtract_sky_removes_central_mean)
{
    long axes[2] = {10, 10};
    PLANE p = ramp(100, 1.0f);
    float rms = 0;
    // After the sky is subtracted, pixel 1 becomes 1 - 50.5 and pixel 100 becomes 100 - 50.5.
    EXPECT_EQ(subtract_sky(p.data(), axes, &rms), 50.5f) << "mean of sorted 46 .. 55";
    EXPECT_EQ(p[0], -49.5f);
    EXPECT_EQ(p[99], 49.5f);
    // The negative pixels are now -0.5 .. -49.5. Their mean square is summed in double for the
    // reference.
    double sum = 0;
    for (int i = 1; i <= 50; i++)
        sum += (i - 0.5) * (i - 0.5);
    EXPECT_FLOAT_EQ(rms, (float)std::sqrt(sum / 50)) << "over the 50 negative pixels";

    long small[2] = {19, 1};
    PLANE few = ramp(19);
    // A null rms pointer is accepted here because the call returns NaN for fewer than 20 pixels.
    EXPECT_TRUE(std::isnan(subtract_sky(few.data(), small, nullptr))) << "fewer than 20 pixels";
}

TEST(stats_test, dumps_print_fixed_formats)
{
    long axes[2] = {3, 3};
    PLANE p = {1, 2, 3, 4, 5.25f, 6, 7, 8, 9};
    testing::internal::CaptureStdout();
    dumpline(p.data(), axes, 1);
    dumpline(p.data(), axes, 3);
    // Row 1 of the plane (4, 5.25, 6), one value per line, in a fixed width with two decimals.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "LINE   1:     4.00\nLINE   1:     5.25\nLINE   1:     6.00\n");

    int centre[2] = {1, 1};
    testing::internal::CaptureStdout();
    // Centre (1, 1) with radius 1 prints the whole 3 x 3 plane, one row per line, each value as a
    // width-5 integer, so 5.25 shows as 5.
    dumparea(p.data(), axes, centre, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    1     2     3 \n    4     5     6 \n    7     8     9 \n");
    int corner[2] = {0, 0};
    testing::internal::CaptureStdout();
    dumparea(p.data(), axes, corner, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "    1     2 \n    4     5 \n")
        << "positions outside the plane are left out";
}

}  // namespace
