/*
 * Draws markers in truecolour. Every coordinate or length passes through marker_pixel, and colours
 * are packed into one int. Circles and bars go to the stamp routines; cross arms go to
 * gdImageLine.
 */
#include "jpegimg/markers.h"

#include <cmath>

#include "imgcore/markers.h"
#include "jpegimg/stamps.h"

namespace {

int truecolour(int red, int green, int blue)
{
    // For example, (255, 255, 128) packs to 0xFFFF80, the pale yellow of plot_circle.
    return red * 65536 + green * 256 + blue;
}

// Circles and bars come from stamps: a catalogue puts a hundred thousand
// of them on one picture, and the stamps set the pixels libgd sets.
void circle(gdImagePtr image, int x, int y, double radius, int colour)
{
    // The diameter is rounded half up: radius 3.3 gives floor(7.1) = 7.
    int d = marker_pixel(std::floor(2.0 * radius + 0.5));
    stamp_arc(image, x, y, d, colour);
}

void line(gdImagePtr image, double x1, double y1, double x2, double y2, int colour)
{
    gdImageLine(image, marker_pixel(x1), marker_pixel(y1), marker_pixel(x2), marker_pixel(y2),
                colour);
}

void rectangle(gdImagePtr image, double x1, double y1, double x2, double y2, int colour)
{
    stamp_rectangle(image, marker_pixel(x1), marker_pixel(y1), marker_pixel(x2),
                    marker_pixel(y2), colour);
}

}  // namespace

int marker_pixel(double v)
{
    // With both values within ±2^29, their sum or difference stays inside a 32-bit int.
    const double limit = 536870912.0;  // 2^29
    if (std::isnan(v))
        return 0;
    if (v > limit)
        return (int)limit;
    if (v < -limit)
        return -(int)limit;
    // The cast truncates toward zero: -2.7 gives -2.
    return (int)v;
}

void plot_circle_RGB(gdImagePtr image, const int position[2], double radius, int red, int green,
                     int blue)
{
    circle(image, position[0], position[1], radius, truecolour(red, green, blue));
}

void plot_circle(gdImagePtr image, const int position[2], double radius)
{
    plot_circle_RGB(image, position, radius, 0xFF, 0xFF, 0x80);
}

void plot_cross_RGB(gdImagePtr image, const int position[2], double inner, double outer, int red,
                    int green, int blue)
{
    double x = position[0], y = position[1];
    int colour = truecolour(red, green, blue);
    // Example: position (10, 10), inner 2 and outer 5 draw the top arm over rows 5 to 8 of column
    // 10.
    line(image, x, y - outer, x, y - inner, colour);
    line(image, x, y + outer, x, y + inner, colour);
    line(image, x - outer, y, x - inner, y, colour);
    line(image, x + outer, y, x + inner, y, colour);
}

void plot_Astrometrica_RGB(gdImagePtr image, const int position[2], double radius, int red,
                           int green, int blue)
{
    // o = radius + 1 makes each bar one pixel longer than the circle's bounding square at both
    // ends.
    double x = position[0], y = position[1], r = radius, o = radius + 1.0;
    double w = astrometrica_width(marker_pixel(radius));
    int colour = truecolour(red, green, blue);
    circle(image, position[0], position[1], r, colour);
    // The bottom bar spans rows y + r to y + r + w, starting on the circle's lowest row; the next
    // three calls mirror it above, left and right.
    rectangle(image, x - o, y + r + w, x + o, y + r, colour);
    rectangle(image, x - o, y - r - w, x + o, y - r, colour);
    rectangle(image, x - r - w, y + o, x - r, y - o, colour);
    rectangle(image, x + r, y + o, x + r + w, y - o, colour);
}
