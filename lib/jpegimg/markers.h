// Target markers drawn on a libgd truecolour image, one pixel wide.
// Positions are (column, row) canvas pixels, rows growing downward; colours
// are components 0..255 combined into red x 65536 + green x 256 + blue.
// Anything outside the canvas is clipped by libgd.
//
//   plot_circle_RGB        a circle of a radius
//   plot_circle            the same in pale yellow (0xFFFF80)
//   plot_cross_RGB         four arms from an inner to an outer distance
//   plot_Astrometrica_RGB  a circle framed by four bars
//   marker_pixel           a marker coordinate or length as a libgd int
//
// Routine names such as plot_Astrometrica_RGB are the library's documented interface:
// keep them as they are, however they read.
#pragma once

#include <gd.h>

// A circle of diameter floor(2 x radius + 0.5) around position.
void plot_circle_RGB(gdImagePtr image, const int position[2], double radius, int red, int green,
                     int blue);
void plot_circle(gdImagePtr image, const int position[2], double radius);

// Arms above, below, left and right of position, each from distance inner
// to distance outer (coordinates truncated toward zero); with inner > 0 the
// centre stays free.
void plot_cross_RGB(gdImagePtr image, const int position[2], double inner, double outer, int red,
                    int green, int blue);

// The circle of radius, and four outline bars astrometrica_width(radius)
// thick and 2 x (radius + 1) long touching its bounding square from outside.
void plot_Astrometrica_RGB(gdImagePtr image, const int position[2], double radius, int red,
                           int green, int blue);

// v truncated toward zero, held within +-2^29 so that libgd's clipping
// arithmetic cannot overflow whatever a target list asks for; NaN gives 0.
int marker_pixel(double v);
