/*
 * Tests binning, which averages factor-by-factor blocks and rewrites naxes to the binned size, and
 * crop_image, which cuts a window around a centre, fills source-less pixels with the median and
 * can reverse it. plane_of supplies malloc copies of literal planes.
 */
#include "imgcore/geometry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

float *plane_of(const std::vector<float> &v)
{
    float *p = static_cast<float *>(malloc(v.size() * sizeof(float)));
    memcpy(p, v.data(), v.size() * sizeof(float));
    return p;
}

TEST(geometry_test, binning_takes_block_means_and_drops_partial_blocks)
{
    // With factor 2, the 5x3 plane keeps two whole blocks. The fifth column and the third row,
    // holding the 100s, are dropped.
    long naxes[2] = {5, 3};
    float *p = binning(plane_of({1, 2, 3, 4, 100, 5, 6, 7, 8, 100, 100, 100, 100, 100, 100}), naxes, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(naxes[0], 2);
    EXPECT_EQ(naxes[1], 1);
    EXPECT_EQ(p[0], (1 + 2 + 5 + 6) / 4.0f);
    EXPECT_EQ(p[1], (3 + 4 + 7 + 8) / 4.0f);
    free(p);

    long same[2] = {3, 1};
    p = binning(plane_of({1, 2, 3}), same, 1);
    EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{1, 2, 3}));
    free(p);
}

TEST(geometry_test, binning_refuses_a_factor_below_one)
{
    long naxes[2] = {2, 1};
    float *p = plane_of({1, 2});
    testing::internal::CaptureStderr();
    // The error message is captured to keep test output quiet. The test then still frees p, so a
    // refused call leaves the plane to the caller.
    EXPECT_EQ(binning(p, naxes, 0), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(naxes[0], 2);
    free(p);
}

TEST(geometry_test, crop_fills_outside_with_median_and_can_flip)
{
    std::vector<float> v(100);
    for (int i = 0; i < 100; i++)
        v[i] = (float)i;  // median 50
    long naxes[2] = {10, 10}, centre[2] = {0, 0}, out_naxes[2] = {4, 4};
    for (int flip : {0, 1}) {
        float *p = crop_image(plane_of(v), centre, out_naxes, naxes, flip);
        std::vector<float> got(p, p + 16);
        free(p);
        // A 4x4 window centred on (0,0) covers source x and y from -2 to 1. Only its bottom-right
        // 2x2 reads real pixels: 0, 1, 10 and 11. With flip, the whole sequence is reversed.
        std::vector<float> expected = {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 0, 1, 50, 50, 10, 11};
        if (flip)
            std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << "flip " << flip;
    }
}

}  // namespace
