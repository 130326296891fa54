// Statistics and sky level.
//
// Order statistics and noise estimates over planes and float lists. Inputs
// are left unchanged (except by subtract_sky); sorting happens on private
// copies, in the library's float order (NaNs below every number). Results are
// single precision unless stated.
//
//   mean_min           mean of the k = floor(n * fraction + 0.5) smallest values
//   rmsneg             rms of the deviations strictly below ref (0 when none)
//   maxpix, minpix     extreme pixel, starting from -1e8 / 1e8, NaNs skipped
//   stats              nout evenly spaced quantiles, minimum to maximum
//   estimate_skylevel  median of the pixels at least border away from the edges
//   rms_sky            rms of (pixel - sky) <= 0 inside the border
//   rms_skybox         rms below the median of the last h x h block, h = size/2
//   subtract_sky       subtracts the mean of the central tenth of the pixels
//   dumpline           prints one row, one pixel per line
//   dumparea           prints a square of pixels row by row
//
// Routine names such as rmsneg, dumpline and dumparea are the library's documented
// interface: keep them as they are, however they read.
#pragma once

// k = floor((float) n * fraction + 0.5), the product in single and the rest
// in double precision; result = (sum of the k smallest values, summed
// ascending in float) / k. k <= 0 gives 0 / k; k is at most n.
float mean_min(float *values, int n, float fraction);

// sqrt(sum of d*d / count) over d = value - ref < 0, each square in float
// and summed in double. 0 when n <= 0 or no value lies below ref.
float rmsneg(float *values, int n, float ref);

float maxpix(float *plane, long naxes[2]);
float minpix(float *plane, long naxes[2]);

// out[i] = element (i * n) / (nout - 1) of the ascending sorted pixels, an
// index of n or more taking n - 1; out[0] is the minimum, out[nout-1] the
// maximum. Returns 0; an empty plane fills out with NaN. nout < 2 writes
// nothing and returns -1.
int stats(float *plane, long naxes[2], float *out, int nout);

// Median (element count/2 of the sorted pixels) of the pixels with
// border <= x < naxes[0] - border and border <= y < naxes[1] - border.
// -1.0 when 2 * border >= naxes[0], -2.0 when 2 * border >= naxes[1]. A
// positive sigma prints "Sigma clip mean not implemented!" on standard error
// and still returns the median. A negative border counts as 0.
float estimate_skylevel(float *plane, long naxes[2], double sigma, int border);

// sqrt(sum of d*d / count), d = pixel - sky converted to double, over the
// pixels inside the border with d <= 0. -1.0 when border >= naxes[1] - border
// or when no pixel qualifies. A negative border counts as 0.
float rms_sky(float *plane, long naxes[2], float sky, int border);

// h = size / 2; the pixels of the last h rows and last h columns are
// gathered, m = their median; result = sqrt(sum of (v - m)^2 / count) in
// double over the values v < m. NaN when no value is below m or the block is
// empty (size < 2).
float rms_skybox(float *plane, long naxes[2], int size);

// Level = mean (in double) of the 2k sorted pixels around the median,
// k = n / 20, subtracted from every pixel. When rms is not null it receives
// the rms of the pixels now below 0 (NaN when none). Returns the level (NaN
// for fewer than 20 pixels). Ends the program with status 5 and "Couldn't
// allocate temporary buffer" when the sorting copy cannot be allocated.
float subtract_sky(float *plane, long naxes[2], float *rms);

// Prints "LINE %3ld: %8.2f\n" for every pixel of the row (nothing for a row
// outside the plane).
void dumpline(float *plane, long naxes[2], long row);

// Prints the pixels with |x - centre[0]| <= half and |y - centre[1]| <= half,
// row by row from the lowest y, each as "%5.0f ", a newline after each row.
// Positions outside the plane are left out.
void dumparea(float *plane, long naxes[2], int centre[2], int half);
