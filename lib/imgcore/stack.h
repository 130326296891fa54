// Registration, resampling and stacking.
//
// Positions are 0-based plane coordinates in pixels, x the column and y the
// row. For get_pixel_val pixel (x, y) covers the square (x, y) .. (x+1, y+1)
// and has its centre at (x + 0.5, y + 0.5); the stacker takes the pixel
// nearest to a position by rounding. Planes returned are malloc'ed and owned
// by the caller; input frames are only read.
//
//   COORD               alignment record of one frame
//   stack_images        shift-and-add stack with supersampling, rotation, rejection
//   get_pixel_val       plane value at a fractional position, optionally bilinear
//   resample2D          up-samples by sampling, then bins down
//   translate           moves a whole plane by to - from
//   centre_alignlist    makes a list's shifts relative to their mean
//   shift_and_subtract  frame minus a whole-pixel shifted reference plus an offset
//
// Routine names such as centre_alignlist and get_pixel_val are the library's documented
// interface: keep them as they are, however they read.
#pragma once

#include "imgcore/combine.h"

// Alignment record of one frame; the stacker reads one per frame, in frame
// order. Lengths and positions in pixels, angles in radians.
struct COORD {
    int type;              // 0 = frame used; any other value leaves it out of every stack
    double xshift;         // x offset of the frame's content from the reference frame
    double yshift;         // y offset
    double xguide;         // absolute x of the tracked object in this frame
    double yguide;         // absolute y
    double xcentre;        // x of the rotation centre
    double ycentre;        // y of the rotation centre
    double rot;            // rotation against the reference (0 = none)
    double search_radius;  // half-width of the brightest-pixel search (<= 0: none)
    double sigma;          // fitted Gaussian width (0 when no fit was made)
    double amplitude;      // fitted amplitude, or the centroid sum without a fit
    double sky;            // sky level of the fit (0 when no fit was made)
};

// Stacks frames[start .. start+n-1], each naxes[0] x naxes[1]. scale >= 0:
// the output is scale times as wide and high, output pixel (i, j) samples
// (i / scale, j / scale), rotated about (xcentre, ycentre) by rot and moved
// by the shifts, the nearest pixel taken; scale 0 gives an empty plane (a
// valid malloc'ed pointer). scale -1: the same at the input size. scale <= -2
// (u = -scale): input size, no rotation, the shifts rounded to multiples of u.
// A sample whose nearest pixel lies outside its frame (its position rounded
// below 0 or to the size or beyond), and every frame whose type is not 0,
// contribute nothing. coords may be null (no shifts, every frame used).
// Each output pixel is combine_values(method, ...) of its samples, or fill
// when it has none. verbosity nonzero lists the frames' records on standard
// output. Returns the new plane, or null when an allocation fails or the
// output size does not fit in memory.
float *stack_images(int start, int n, float *const *frames, long naxes[2], int scale,
                    const COORD *coords, COMBINE_TYPE method, float fill, int verbosity);

// Value at (x, y): pixel (floor x, floor y), 0 outside the plane. With
// interpolate nonzero, the bilinear blend of that pixel with its nearest
// neighbours towards (x, y) measured from the pixel centre, neighbours
// outside the plane counting as 0, summed in float.
float get_pixel_val(const float *plane, long naxes[2], double x, double y, int interpolate);

// up > 1: a plane up times as wide and high whose pixel (c, r) is
// get_pixel_val(plane, naxes, c / up, r / up, mode); then down > 1: binning
// by down (partial blocks dropped). naxes becomes the final size and the input
// is freed once its successor is complete. Returns the input pointer itself,
// naxes untouched, when neither factor exceeds 1; null with the input and
// naxes untouched when a plane cannot be allocated or its size overflows.
float *resample2D(float *plane, long naxes[2], int up, int down, int mode);

// Output pixel (c, r) = get_pixel_val(plane, naxes, c - dx, r - dy,
// interpolate), d = to - from (x, y) in pixels. Writes into out, or with out
// null back into plane. Returns 0, or -1 with nothing written when the
// scratch plane of an in-place move cannot be allocated.
int translate(float *plane, float *out, long naxes[2], double from[2], double to[2],
              int interpolate);

// Subtracts the mean xshift and yshift of coords[0 .. n-1] from every entry
// and returns a record holding the means in xshift, yshift and 0 elsewhere.
// n <= 0 changes nothing and gives means of 0 / n.
COORD centre_alignlist(int n, COORD *coords);

// s = step * floor(shift / step + 0.5) in x and y, whole pixels. out(x, y) =
// frame(x, y) - reference(x + sx, y + sy) + offset where that partner lies in
// the plane, else offset (every pixel, when step 0 makes s undefined).
// Returns the new plane, or null when it cannot be allocated.
float *shift_and_subtract(const float *frame, const float *reference, long naxes[2],
                          float offset, COORD shift, int step);
