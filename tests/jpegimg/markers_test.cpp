#include "jpegimg/markers.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>

namespace {

using CANVAS = std::unique_ptr<gdImage, decltype(&gdImageDestroy)>;
using PIXELS = std::set<std::pair<int, int>>;

const int red_marker = 0xFF0000;

CANVAS blank(int w = 200, int h = 200)
{
    return CANVAS(gdImageCreateTrueColor(w, h), gdImageDestroy);
}

// Every pixel of the canvas in the colour, as (x, y).
PIXELS pixels_of(gdImagePtr im, int colour)
{
    PIXELS p;
    for (int y = 0; y < gdImageSY(im); y++)
        for (int x = 0; x < gdImageSX(im); x++)
            if (gdImageTrueColorPixel(im, x, y) == colour)
                p.insert({x, y});
    return p;
}

void add_segment(PIXELS &p, int x1, int y1, int x2, int y2)
{
    for (int y = std::min(y1, y2); y <= std::max(y1, y2); y++)
        for (int x = std::min(x1, x2); x <= std::max(x1, x2); x++)
            p.insert({x, y});
}

// Outline of the rectangle with these corners.
void add_outline(PIXELS &p, int x1, int y1, int x2, int y2)
{
    add_segment(p, x1, y1, x2, y1);
    add_segment(p, x1, y2, x2, y2);
    add_segment(p, x1, y1, x1, y2);
    add_segment(p, x2, y1, x2, y2);
}

PIXELS arc_of_diameter(int x, int y, int d)
{
    CANVAS im = blank();
    gdImageArc(im.get(), x, y, d, d, 0, 360, red_marker);
    return pixels_of(im.get(), red_marker);
}

TEST(markers_test, circle_diameter_rounds_twice_the_radius)
{
    ASSERT_NE(arc_of_diameter(50, 50, 4), arc_of_diameter(50, 50, 5));
    struct CASE {
        double radius;
        int diameter;
    } cases[] = {{2.3, 5}, {2.2, 4}, {2.25, 5}, {7.0, 14}, {0.2, 0}};
    int centre[2] = {50, 50};
    for (const auto &c : cases) {
        CANVAS im = blank();
        plot_circle_RGB(im.get(), centre, c.radius, 255, 0, 0);
        EXPECT_EQ(pixels_of(im.get(), red_marker), arc_of_diameter(50, 50, c.diameter))
            << "radius " << c.radius;
    }
}

TEST(markers_test, circle_reaches_the_radius_and_leaves_the_centre)
{
    CANVAS im = blank();
    int centre[2] = {60, 70};
    plot_circle(im.get(), centre, 10);
    PIXELS drawn = pixels_of(im.get(), 0xFFFF80);
    for (auto p : {std::pair{70, 70}, {50, 70}, {60, 80}, {60, 60}})
        EXPECT_TRUE(drawn.count(p)) << p.first << "," << p.second;
    EXPECT_FALSE(drawn.count({60, 70}));
    EXPECT_FALSE(drawn.count({71, 70}));
    EXPECT_EQ(pixels_of(im.get(), 0xFFFF80).size() + pixels_of(im.get(), 0).size(), 200u * 200u);
}

TEST(markers_test, cross_arms_run_from_inner_to_outer)
{
    int centre[2] = {50, 40};
    CANVAS im = blank();
    plot_cross_RGB(im.get(), centre, 3, 10, 255, 0, 0);
    PIXELS want;
    add_segment(want, 50, 30, 50, 37);
    add_segment(want, 50, 50, 50, 43);
    add_segment(want, 40, 40, 47, 40);
    add_segment(want, 60, 40, 53, 40);
    EXPECT_EQ(pixels_of(im.get(), red_marker), want);

    CANVAS joined = blank();
    plot_cross_RGB(joined.get(), centre, 0, 10, 255, 0, 0);
    PIXELS full;
    add_segment(full, 50, 30, 50, 50);
    add_segment(full, 40, 40, 60, 40);
    EXPECT_EQ(pixels_of(joined.get(), red_marker), full);

    // Coordinates truncate toward zero: 40 - 3.9 and 40 - 10.7 give rows 36 and 29.
    CANVAS frac = blank();
    plot_cross_RGB(frac.get(), centre, 3.9, 10.7, 255, 0, 0);
    PIXELS up = pixels_of(frac.get(), red_marker);
    EXPECT_TRUE(up.count({50, 29}) && up.count({50, 36}));
    EXPECT_FALSE(up.count({50, 28}) || up.count({50, 37}));
}

TEST(markers_test, boxed_circle_has_four_bars_around_the_circle)
{
    int centre[2] = {100, 100};
    CANVAS im = blank();
    plot_Astrometrica_RGB(im.get(), centre, 5, 0, 0, 255);
    PIXELS want = arc_of_diameter(100, 100, 10);
    add_outline(want, 94, 108, 106, 105);
    add_outline(want, 94, 92, 106, 95);
    add_outline(want, 92, 106, 95, 94);
    add_outline(want, 105, 106, 108, 94);
    EXPECT_EQ(pixels_of(im.get(), 0x0000FF), want);
}

TEST(markers_test, markers_off_the_canvas_are_clipped)
{
    int corner[2] = {-3, -3};
    CANVAS im = blank(20, 20);
    plot_Astrometrica_RGB(im.get(), corner, 5, 255, 0, 0);
    plot_cross_RGB(im.get(), corner, 1, 8, 255, 0, 0);
    PIXELS drawn = pixels_of(im.get(), red_marker);
    EXPECT_TRUE(drawn.count({2, 0}));   // the circle's rightmost point, (-3 + 5, -3)
    EXPECT_TRUE(drawn.count({5, 0}));   // the cross's right arm ends at -3 + 8
    EXPECT_FALSE(drawn.count({6, 0}));
}

// Lengths and positions from a target list can be anything; what lies on
// the canvas is still drawn and nothing overflows.
TEST(markers_test, absurd_lengths_are_held_to_the_canvas)
{
    int centre[2] = {50, 40};
    CANVAS im = blank(100, 100);
    plot_cross_RGB(im.get(), centre, 3, 1e300, 255, 0, 0);
    PIXELS drawn = pixels_of(im.get(), red_marker);
    EXPECT_TRUE(drawn.count({50, 0}) && drawn.count({50, 37}) && drawn.count({50, 99}));
    EXPECT_TRUE(drawn.count({0, 40}) && drawn.count({99, 40}));
    EXPECT_FALSE(drawn.count({50, 40}));

    double nan = std::numeric_limits<double>::quiet_NaN();
    plot_circle_RGB(im.get(), centre, nan, 255, 0, 0);
    plot_Astrometrica_RGB(im.get(), centre, 1e300, 255, 0, 0);
    plot_Astrometrica_RGB(im.get(), centre, -1e300, 255, 0, 0);
    EXPECT_EQ(marker_pixel(nan), 0);
    EXPECT_EQ(marker_pixel(-7.9), -7);
    EXPECT_EQ(marker_pixel(1e300), 1 << 29);
    EXPECT_EQ(marker_pixel(-1e300), -(1 << 29));
}

}  // namespace
