// Outlines drawn as libgd draws them, from stamps: the pixels one libgd call
// sets around its origin, recorded once per shape on a scratch image and
// written again wherever the shape lies wholly inside the clip rectangle.
// A catalogue of a hundred thousand markers costs a hundred thousand
// gdImageArc calls of 360 line segments each otherwise.
//
//   stamp_arc        what gdImageArc(image, x, y, d, d, 0, 360, colour) draws
//   stamp_rectangle  what gdImageRectangle(image, x1, y1, x2, y2, colour) draws
//
// Where a stamp could differ from libgd's own drawing (near the clip edges,
// lines thicker than one pixel, palette images, translucent or special
// colours, blending other than replacement and alpha blending, shapes wider
// than stamp_max_side, a full cache) the libgd call itself runs, so the
// pixels are always libgd's. Single-threaded: the cache is file-scope.
#pragma once

#include <gd.h>

// The widest shape (pixels) kept as a stamp.
const int stamp_max_side = 600;

void stamp_arc(gdImagePtr image, int x, int y, int d, int colour);
void stamp_rectangle(gdImagePtr image, int x1, int y1, int x2, int y2, int colour);
