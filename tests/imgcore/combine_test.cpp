#include "imgcore/combine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using LIST = std::vector<float>;

TEST(combine_test, sigma_clip_rejects_only_high_values)
{
    struct CASE {
        LIST values;
        double kappa;
        float expected;
        const char *why;
    } cases[] = {
        {{10, 10, 10, 10, 100}, 2, 28, "72 is not more than 2 x 36: nothing rejected"},
        {{10, 11, 9, 10, 200}, 1, 29.0f / 3, "200 goes in round 2, 11 in round 3"},
        {{0, 50, 50, 50}, 1, 37.5f, "a low value is never rejected"},
        {{5}, 2, 5, "single value"},
        {{}, 2, 0, "no values"},
    };
    for (auto &c : cases) {
        LIST before = c.values;
        EXPECT_FLOAT_EQ(sigma_clip((int)c.values.size(), c.kappa, c.values.data()), c.expected) << c.why;
        EXPECT_EQ(c.values, before) << "only read: " << c.why;
    }
}

TEST(combine_test, mean_removeoutliers_winsorises)
{
    struct CASE {
        LIST values;
        float expected;
        const char *why;
    } cases[] = {
        {{1, 2, 3, 4, 100}, 3.316f, "100 clipped to about 6.58"},
        {{1, 2, 3, 4}, 2.541f, "even count starts from the upper middle value"},
        {{7, 7, 7}, 7, "zero spread ends the loop at once"},
        {{42}, 42, "single value"},
    };
    for (auto &c : cases)
        EXPECT_NEAR(mean_removeoutliers((int)c.values.size(), c.values.data(), 0, 0), c.expected, 1e-3)
            << c.why;

    LIST v = {1, 2, 3, 4, 100};
    LIST before = v;
    EXPECT_FLOAT_EQ(mean_removeoutliers(5, v.data(), 1, 0), 22.0f) << "plain mean";
    EXPECT_EQ(v, before) << "plain leaves the list alone";
    mean_removeoutliers(5, v.data(), 0, 0);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "sorted and clipped in place";
    EXPECT_NEAR(v[4], 6.58, 0.01);
    EXPECT_TRUE(std::isnan(mean_removeoutliers(0, v.data(), 0, 0))) << "no values";
}

TEST(combine_test, mean_removeoutliers_traces_its_stages)
{
    LIST v = {3, 1, 2};
    testing::internal::CaptureStdout();
    mean_removeoutliers(3, v.data(), 0, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "A    2.00     3     1     2 \n"
              "B    2.00     1     2     3 \n"
              "C    2.00     1     2     3 \n=====\n");
    testing::internal::CaptureStdout();
    mean_removeoutliers(3, v.data(), 0, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(combine_test, mean_substack_counts_runs)
{
    LIST v = {5, 1, 9, 2, 8, 3, 7, 4, 6, 50, 0, 11};
    LIST before = v;
    LIST run0(v.begin(), v.begin() + 10), run1(v.begin() + 1, v.begin() + 11);
    float expected = (mean_removeoutliers(10, run0.data(), 0, 0) + mean_removeoutliers(10, run1.data(), 0, 0)) / 2;
    EXPECT_EQ(mean_substack(12, 10, v.data(), 0), expected) << "n 12, k 10: the runs at 0 and 1";
    EXPECT_EQ(v, before) << "the list is not changed";
    EXPECT_EQ(mean_substack(10, 10, v.data(), 0), 0.0f) << "k >= n";
    EXPECT_EQ(mean_substack(12, 11, v.data(), 0), mean_removeoutliers(11, before.data(), 0, 0))
        << "one run, starting at 0";
}

TEST(combine_test, minpix_maxpix_sort_the_list)
{
    LIST v = {4, -1, 9, 3};
    EXPECT_EQ(combine_minpix(4, v.data()), -1.0f);
    EXPECT_EQ(v, (LIST{-1, 3, 4, 9}));
    EXPECT_EQ(combine_maxpix(4, v.data()), 9.0f);
    LIST with_nan = {2, NAN, 1};
    EXPECT_EQ(combine_maxpix(3, with_nan.data()), 2.0f) << "NaN sorts below every number";
    EXPECT_TRUE(std::isnan(combine_minpix(3, with_nan.data())));
    EXPECT_TRUE(std::isnan(combine_minpix(0, v.data())));
    EXPECT_TRUE(std::isnan(combine_maxpix(0, v.data())));
}

TEST(combine_test, combine_values_by_type)
{
    const LIST pixel = {4, 1, 3, 2, 100};
    LIST robust = pixel;
    LIST clip = pixel;
    LIST eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    LIST first_ten(eleven.begin(), eleven.begin() + 10);
    struct CASE {
        int type;
        LIST values;
        float expected;
        const char *why;
    } cases[] = {
        {COMBINE_ROBUST, pixel, mean_removeoutliers(5, robust.data(), 0, 0), "robust mean"},
        {COMBINE_MAX, pixel, 100, "largest"},
        {COMBINE_MIN, pixel, 1, "smallest"},
        {COMBINE_MEDIAN, pixel, 3, "median"},
        {COMBINE_MEAN, pixel, 22, "mean"},
        {5, pixel, 0, "no method"},
        {COMBINE_SUBSTACK, LIST(10, 3.0f), 0, "exactly 10 frames give 0"},
        {COMBINE_SUBSTACK, eleven, mean_removeoutliers(10, first_ten.data(), 0, 0), "11 frames: one run"},
        {COMBINE_SIGMACLIP, pixel, sigma_clip(5, 2.0, clip.data()), "kappa 2"},
        {99, pixel, 0, "unknown"},
    };
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(combine_values((COMBINE_TYPE)c.type, (int)c.values.size(), c.values.data(), 0),
                        c.expected)
            << c.why;

    for (int type : {COMBINE_ROBUST, COMBINE_MAX, COMBINE_MIN, COMBINE_MEDIAN, COMBINE_MEAN})
        EXPECT_TRUE(std::isnan(combine_values((COMBINE_TYPE)type, 0, nullptr, 0))) << "type " << type;
    EXPECT_EQ(combine_values(COMBINE_SIGMACLIP, 0, nullptr, 0), 0.0f);
}

}  // namespace
