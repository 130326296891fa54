/*
 * Tests the plain-array image routines: median selection, size comparison, element-wise
 * arithmetic, clamping, orientation changes, bounds-checked pixel access and the sort comparators.
 * Each test builds small PLANE vectors, passes their data pointers with a width/height pair in
 * naxes, and compares the result with values worked out by hand. The random tests seed rand
 * themselves, so their lists are the same on every run and no test depends on another.
 */
#include "imgcore/arith.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using PLANE = std::vector<float>;

TEST(arith_test, median_takes_upper_middle_of_sorted_copy)
{
    // One row per input list: the values, the median they must give, and the reason shown when the
    // row fails.
    struct CASE {
        PLANE values;
        float expected;
        const char *why;
    } cases[] = {
        {{5, 1, 3}, 3, "odd count: the middle value"},
        {{4, 1, 3, 2}, 3, "even count: index n/2 of 1 2 3 4"},
        {{7}, 7, "single value"},
        {{2, 2, 2, 1}, 2, "ties"},
        {{3, NAN, 1, 4, 2}, 2, "NaN sorts below every number: index 2 of NaN 1 2 3 4"},
    };
    // The median must work on a copy, so each list is checked against its saved copy after the
    // call.
    for (auto &c : cases) {
        PLANE before = c.values;
        EXPECT_EQ(median(c.values.data(), (int)c.values.size()), c.expected) << c.why;
        for (size_t i = 0; i < before.size(); i++) {
            // NaN never compares equal to itself, so NaN slots are skipped here instead of
            // failing.
            if (!std::isnan(before[i])) {
                EXPECT_EQ(c.values[i], before[i]) << "input must stay unchanged: " << c.why;
            }
        }
    }
    // With no values there is no middle element, and the result must be NaN.
    EXPECT_TRUE(std::isnan(median(nullptr, 0))) << "no values";
}

TEST(arith_test, median_matches_full_sort_on_random_lists)
{
    // A fixed seed gives the same lists on every run. The lengths mix odd and even counts, and the
    // longest is past 4096.
    srand(7);
    for (int n : {1, 2, 3, 10, 101, 1000, 4097}) {
        PLANE v(n);
        for (float &x : v)
            x = (float)(rand() % 50);  // many ties
        PLANE sorted = v;
        std::sort(sorted.begin(), sorted.end());
        // For an even count the expected value is the upper middle, sorted[n/2]. For n = 2 that is
        // the larger of the two.
        EXPECT_EQ(median(v.data(), n), sorted[n / 2]) << "n = " << n;
    }
}

// Long lists take another path; it must give the element a sort gives,
// with NaNs, infinities, both zeros, negatives and ties mixed in.
TEST(arith_test, median_of_long_lists_matches_full_sort)
{
    srand(11);
    // About one value in nine comes from this table, so the signed zeros, the denormal and the
    // infinities all occur among the plain numbers.
    const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, -1e30f, 1e-40f, -3.5f};
    for (int n : {65536, 65537, 200001}) {
        for (int mix = 0; mix < 3; mix++) {
            PLANE v(n);
            for (float &x : v) {
                int r = rand();
                float scale = mix == 2 ? 1e-3f : 1.0f;
                x = r % 9 == 0 ? specials[r % 8] : (float)(r % 2000 - 1000) * scale;
            }
            if (mix == 1)
                for (int i = 0; i < n / 2 + 5; i++)
                    v[i] = NAN;  // more NaNs than numbers above the middle: NaN
            PLANE sorted = v;
            // std::sort needs a strict weak ordering, which NaN breaks, so the NaNs are moved to
            // the front first and only the numbers are sorted. This gives the order the median
            // must follow.
            auto numbers = std::partition(sorted.begin(), sorted.end(),
                                          [](float x) { return std::isnan(x); });
            std::sort(numbers, sorted.end());
            float got = median(v.data(), n), want = sorted[n / 2];
            // A NaN result cannot be matched with EXPECT_EQ, so it is checked with isnan.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << n << " " << mix;
            else
                EXPECT_EQ(got, want) << n << " " << mix;
        }
    }
}

TEST(arith_test, checksize_tells_which_axis_differs)
{
    long a[2] = {100, 50}, b[2] = {100, 60}, c[2] = {90, 50}, d[2] = {100, 50};
    // a and b differ only in the second axis, which gives 2. c and b differ in both axes, and the
    // answer is 1, so the first axis is reported first.
    EXPECT_EQ(checksize(a, b), 2);
    EXPECT_EQ(checksize(c, b), 1);
    EXPECT_EQ(checksize(a, d), 0);
}

// Each row applies one operation to a = (1, 2, 3, 4) with b = (2, 0, -1, NaN).
TEST(arith_test, element_wise_operations)
{
    // Each case starts from a fresh copy of a0, so one operation never sees another's result.
    const PLANE a0 = {1, 2, 3, 4};
    PLANE b = {2, 0, -1, NAN};
    long naxes[2] = {2, 2};
    struct CASE {
        const char *name;
        std::function<void(float *)> op;
        PLANE expected;
    } cases[] = {
        {"add_const", [&](float *a) { add_const(a, 1.5f, naxes); }, {2.5, 3.5, 4.5, 5.5}},
        {"image_ped", [&](float *a) { image_ped(a, 100, naxes); }, {101, 102, 103, 104}},
        {"image_scale", [&](float *a) { image_scale(a, 0.5f, naxes); }, {0.5, 1, 1.5, 2}},
        {"normalize (mean 2.5)", [&](float *a) { normalize(a, naxes); }, {0.4f, 0.8f, 1.2f, 1.6f}},
        {"image_mult: b <= 0 or NaN gives 0", [&](float *a) { image_mult(a, b.data(), naxes); },
         {2, 0, 0, 0}},
        {"image_div: b <= 0 or NaN gives 0", [&](float *a) { image_div(a, b.data(), naxes); },
         {0.5, 0, 0, 0}},
        {"image_sub without median", [&](float *a) {
             // Without the median flag this is plain subtraction: 1-1, 2-1, 3-1, 4-5.
             PLANE c = {1, 1, 1, 5};
             image_sub(a, c.data(), naxes, 0);
         }, {0, 1, 2, -1}},
        {"image_sub with median of a constant plane", [&](float *a) {
             // With the flag, c's median (9) is taken off c first. A constant plane then adds
             // nothing and a is unchanged.
             PLANE c = {9, 9, 9, 9};
             image_sub(a, c.data(), naxes, 1);
         }, {1, 2, 3, 4}},
        {"image_add with median: only deviations", [&](float *a) {
             // The median of 9 9 9 109 is 9, so only the deviation 100 is added, to the last
             // pixel.
             PLANE c = {9, 9, 9, 109};
             image_add(a, c.data(), naxes, 1);
         }, {1, 2, 3, 104}},
        {"blend_images: 255 keeps a, 0 takes b", [&](float *a) {
             PLANE other = {10, 20, 30, 40}, w = {255, 0, 255, 0};
             blend_images(a, other.data(), w.data(), naxes);
         }, {1, 20, 3, 40}},
    };
    // Each case runs on its own copy of a0.
    for (auto &c : cases) {
        PLANE a = a0;
        c.op(a.data());
        for (size_t i = 0; i < a.size(); i++)
            EXPECT_FLOAT_EQ(a[i], c.expected[i]) << c.name << " pixel " << i;
    }
}

TEST(arith_test, image_limit_clamps_and_mirrors)
{
    long naxes[2] = {4, 1};
    PLANE a = {-3, 70000, 12.5f, NAN};
    // With ordered bounds, values are clamped to [0, 65535], and NaN passes through unchanged.
    image_limit(a.data(), 0.0f, 65535.0f, naxes);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 65535);
    EXPECT_EQ(a[2], 12.5f);
    EXPECT_TRUE(std::isnan(a[3]));

    PLANE m = {30, -3, 150, NAN};
    // With a negative upper bound, the expected values equal 100 minus the value clamped to [0,
    // 100]: 30 gives 70, -3 gives 100 and 150 gives 0.
    image_limit(m.data(), 0.0f, -100.0f, naxes);
    EXPECT_EQ(m[0], 70);
    EXPECT_EQ(m[1], 100);
    EXPECT_EQ(m[2], 0);
    EXPECT_TRUE(std::isnan(m[3]));
}

TEST(arith_test, orientation_of_a_three_by_two_plane)
{
    // Three columns by two rows: the rows are 1 2 3 and 4 5 6. Flip and mirror reverse each row,
    // updownrev swaps the rows, and invert does both.
    long naxes[2] = {3, 2};
    struct CASE {
        const char *name;
        std::function<void(float *)> op;
        PLANE expected;
    } cases[] = {
        {"image_flip", [&](float *a) { image_flip(a, naxes); }, {3, 2, 1, 6, 5, 4}},
        {"mirror_image", [&](float *a) { mirror_image(a, naxes); }, {3, 2, 1, 6, 5, 4}},
        {"updownrev_image", [&](float *a) { updownrev_image(a, naxes); }, {4, 5, 6, 1, 2, 3}},
        {"image_invert", [&](float *a) { image_invert(a, naxes); }, {6, 5, 4, 3, 2, 1}},
    };
    for (auto &c : cases) {
        PLANE a = {1, 2, 3, 4, 5, 6};
        c.op(a.data());
        EXPECT_EQ(a, c.expected) << c.name;
    }
}

TEST(arith_test, negative_image_swaps_extremes)
{
    long naxes[2] = {3, 1};
    PLANE a = {10, 20, 30};
    // Each value becomes max + min minus itself: 40 - 10 = 30.
    negative_image(a.data(), naxes);
    EXPECT_EQ(a, (PLANE{30, 20, 10}));
}

TEST(arith_test, pixel_access_stays_inside_the_plane)
{
    long naxes[2] = {3, 2};
    PLANE a = {1, 2, 3, 4, 5, 6};
    // Pixel (2, 1) is index x + y * width = 2 + 3 = 5.
    EXPECT_EQ(get_pixel(a.data(), 2, 1, naxes), &a[5]);
    // A coordinate past either edge on either axis gives null, and markpixel must leave the plane
    // untouched.
    for (auto [x, y] : {std::pair{-1L, 0L}, {3L, 0L}, {0L, 2L}, {0L, -1L}}) {
        EXPECT_EQ(get_pixel(a.data(), x, y, naxes), nullptr) << x << "," << y;
        long pos[2] = {x, y};
        markpixel(a.data(), naxes, pos);
    }
    EXPECT_EQ(a, (PLANE{1, 2, 3, 4, 5, 6}));
    long pos[2] = {1, 1};
    markpixel(a.data(), naxes, pos);
    EXPECT_EQ(a[4], 0);
}

TEST(arith_test, empty_plane_is_left_alone)
{
    // Zero width means no pixels, so the single float must stay 1 through every call.
    long naxes[2] = {0, 5};
    float a = 1, b = 2;
    add_const(&a, 1, naxes);
    image_sub(&a, &b, naxes, 1);
    normalize(&a, naxes);
    image_flip(&a, naxes);
    EXPECT_EQ(a, 1);
}

TEST(arith_test, comparators_never_report_equal)
{
    float x = 1, y = 2;
    // The comparators never return 0: equal elements give -1.
    EXPECT_EQ(fsortfunc(&y, &x), 1);
    EXPECT_EQ(fsortfunc(&x, &y), -1);
    EXPECT_EQ(fsortfunc(&x, &x), -1);
    EXPECT_EQ(compfunc(&y, &x), 1);
}

}  // namespace
