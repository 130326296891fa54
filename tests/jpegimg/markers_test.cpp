#include "jpegimg/markers.h"

#include "imgcore/markers.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The markers as plain libgd calls from the routines' own arithmetic: the
// slow obvious drawing that the stamped one must match pixel for pixel.
void libgd_circle(gdImagePtr im, const int p[2], double radius, int colour)
{
    int d = marker_pixel(std::floor(2.0 * radius + 0.5));
    gdImageArc(im, p[0], p[1], d, d, 0, 360, colour);
}

void libgd_rectangle(gdImagePtr im, double x1, double y1, double x2, double y2, int colour)
{
    gdImageRectangle(im, marker_pixel(x1), marker_pixel(y1), marker_pixel(x2), marker_pixel(y2),
                     colour);
}

void libgd_boxed(gdImagePtr im, const int p[2], double radius, int colour)
{
    double x = p[0], y = p[1], r = radius, o = radius + 1.0;
    double w = astrometrica_width(marker_pixel(radius));
    libgd_circle(im, p, r, colour);
    libgd_rectangle(im, x - o, y + r + w, x + o, y + r, colour);
    libgd_rectangle(im, x - o, y - r - w, x + o, y - r, colour);
    libgd_rectangle(im, x - r - w, y + o, x - r, y - o, colour);
    libgd_rectangle(im, x + r, y + o, x + r + w, y - o, colour);
}

// Centres where a marker reaching reach pixels from its centre crosses
// each edge and corner of a w x h canvas, from wholly outside to wholly
// inside (where the drawing changes hands, at the canvas edge and at the
// clip rectangle's 7, 5, 9 and 4 pixels in), and a few inside.
std::vector<std::pair<int, int>> edge_positions(int w, int h, int reach)
{
    std::vector<std::pair<int, int>> at = {{w / 2, h / 2}, {w / 2 + 1, h / 2 - 1}};
    for (int s : {-reach - 1, -reach / 2, 0, 1, reach - 1, reach, reach + 1, reach + 2, reach + 3,
                  reach + 4, reach + 6, reach + 7, reach + 8, reach + 9, reach + 10,
                  reach + 11, reach + 12}) {
        at.push_back({s, h / 2});
        at.push_back({w - 1 - s, h / 2 + 1});
        at.push_back({w / 2 - 1, s});
        at.push_back({w / 2, h - 1 - s});
        at.push_back({s, s});
        at.push_back({w - 1 - s, h - 1 - s});
    }
    return at;
}

using MARKER = std::function<void(gdImagePtr, const int[2], int colour)>;

// The same markers in changing colours, so that overlaps show the order.
void draw_all(gdImagePtr im, const std::vector<std::pair<int, int>> &at, const MARKER &marker)
{
    int colour = 0x123456;
    for (auto [x, y] : at) {
        int p[2] = {x, y};
        marker(im, p, colour);
        colour = (colour * 37 + 0x0F1E2D) & 0xFFFFFF;
    }
}

bool same_pixels(gdImagePtr a, gdImagePtr b)
{
    size_t row = (size_t)gdImageSX(a) * (a->trueColor ? sizeof(int) : 1);
    for (int y = 0; y < gdImageSY(a); y++) {
        const void *pa = a->trueColor ? (void *)a->tpixels[y] : (void *)a->pixels[y];
        const void *pb = b->trueColor ? (void *)b->tpixels[y] : (void *)b->pixels[y];
        if (memcmp(pa, pb, row) != 0)
            return false;
    }
    return true;
}

// How a canvas can be set up; every one must come out the same both ways.
struct SETUP {
    const char *name;
    bool palette;
    std::function<void(gdImagePtr)> prepare;
    int colour_bits;  // or-ed into every colour (alpha, out-of-range components)
};

const SETUP setups[] = {
    {"alpha blending, opaque", false, [](gdImagePtr) {}, 0},
    {"replacing", false, [](gdImagePtr im) { gdImageAlphaBlending(im, gdEffectReplace); }, 0},
    {"translucent colour", false, [](gdImagePtr) {}, 0x40000000},
    {"overlay", false, [](gdImagePtr im) { gdImageAlphaBlending(im, gdEffectOverlay); }, 0},
    {"three pixels thick", false, [](gdImagePtr im) { gdImageSetThickness(im, 3); }, 0},
    {"clip rectangle", false, [](gdImagePtr im) { gdImageSetClip(im, 7, 5, gdImageSX(im) - 9,
                                                                  gdImageSY(im) - 4); }, 0},
    {"palette", true, [](gdImagePtr) {}, 0},
};

// A canvas with a pattern, so that a pixel written where libgd leaves it
// (or blended where libgd replaces) shows.
CANVAS patterned(int w, int h, const SETUP &setup)
{
    CANVAS im(setup.palette ? gdImageCreate(w, h) : gdImageCreateTrueColor(w, h), gdImageDestroy);
    for (int k = 0; setup.palette && k < 256; k++)
        gdImageColorAllocate(im.get(), k, 255 - k, k / 2);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (setup.palette)
                im->pixels[y][x] = (unsigned char)(x + y);
            else
                im->tpixels[y][x] = (int)((x * 2654435761u + y) & 0xFFFFFF);
    setup.prepare(im.get());
    return im;
}

// Draws the markers both ways on canvases of the size, in platemark's
// setup only or in every one; names the first setup that differs.
std::string first_difference(int w, int h, int reach, const MARKER &fast, const MARKER &slow,
                             bool every_setup)
{
    auto at = edge_positions(w, h, reach);
    for (const SETUP &setup : setups) {
        if (!every_setup && &setup != &setups[0])
            break;
        CANVAS a = patterned(w, h, setup), b = patterned(w, h, setup);
        int bits = setup.colour_bits;
        draw_all(a.get(), at, [&](gdImagePtr im, const int p[2], int c) { fast(im, p, c | bits); });
        draw_all(b.get(), at, [&](gdImagePtr im, const int p[2], int c) { slow(im, p, c | bits); });
        if (!same_pixels(a.get(), b.get()))
            return setup.name;
    }
    return "";
}

MARKER rgb_marker(void (*plot)(gdImagePtr, const int[2], double, int, int, int), double radius)
{
    return [plot, radius](gdImagePtr im, const int p[2], int c) {
        plot(im, p, radius, c >> 16, (c >> 8) & 0xFF, c & 0xFF);
    };
}

// A few sizes of every kind go through every setup.
bool tried_in_every_setup(int size)
{
    return size < 4 || size % 50 == 7 || size > 400;
}

TEST(markers_test, circles_of_every_diameter_match_libgd_anywhere)
{
    for (int d = -3; d <= 640; d += d < 400 ? 1 : 37) {
        double radius = d / 2.0;
        int w = d + 45 + d % 2, h = d + 30;  // odd and even sides in turn
        MARKER slow = [radius](gdImagePtr im, const int p[2], int c) {
            libgd_circle(im, p, radius, c);
        };
        EXPECT_EQ(first_difference(w, h, std::abs(d) / 2 + 1,
                                   rgb_marker(plot_circle_RGB, radius), slow,
                                   tried_in_every_setup(d)),
                  "")
            << "diameter " << d;
    }
}

TEST(markers_test, boxed_circles_of_every_radius_match_libgd_anywhere)
{
    std::vector<double> radii = {-2.0, -0.5, 0.25, 0.7, 2.3, 5.499999, 1e-9, 12.0 - 1e-12};
    for (double r = 0; r <= 200; r += 0.5)
        radii.push_back(r);
    radii.push_back(301.0);  // bars longer than a stamp holds
    for (double radius : radii) {
        int reach = (int)std::fabs(radius) + astrometrica_width(marker_pixel(radius)) + 2;
        int w = 2 * reach + 37 + (int)radius % 2, h = 2 * reach + 20;
        MARKER slow = [radius](gdImagePtr im, const int p[2], int c) {
            libgd_boxed(im, p, radius, c);
        };
        EXPECT_EQ(first_difference(w, h, reach, rgb_marker(plot_Astrometrica_RGB, radius), slow,
                                   tried_in_every_setup((int)(2 * radius))),
                  "")
            << "radius " << radius;
    }
}

}  // namespace
