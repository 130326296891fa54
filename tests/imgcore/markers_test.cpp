/*
 * Tabulates astrometrica_width from radius 0 to 30, including the sky-strip radii used for
 * photometry.
 */
#include "imgcore/markers.h"

#include <gtest/gtest.h>

namespace {

TEST(markers_test, astrometrica_width_grows_with_the_radius)
{
    struct CASE {
        int radius, width;
    } cases[] = {
        {0, 2}, {2, 2}, {3, 3}, {6, 3}, {7, 4}, {10, 4}, {12, 5}, {15, 6}, {20, 7}, {30, 9},
        {1, 2}, {8, 4},  // photometry sky strips: 2 for k = 1, 4 for k = 8
    };
    for (const auto &c : cases)
        EXPECT_EQ(astrometrica_width(c.radius), c.width) << "radius " << c.radius;
}

}  // namespace
