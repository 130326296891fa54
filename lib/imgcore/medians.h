// Running medians over small windows, fast: selection networks in the
// frame's interior, the window cut to the frame at its edges (where an even
// count of values takes the mean of the middle two).
//
//   median_3x3         the square 3 x 3 median
//   separable_median   the running median of 2r + 1 along the rows, then
//                      along the columns of that (r 1 to 3)
#pragma once

// out (w * h) = the 3 x 3 median of in; out and in must not overlap.
void median_3x3(const float *in, float *out, const long naxes[2]);

// out = the separable median of radius r (1, 2 or 3) of in: close to the
// square median for the smooth images it serves (noise levels, large
// structure), and many times faster. out and in must not overlap. False
// when the column buffer cannot be allocated, or r is out of range.
bool separable_median(const float *in, float *out, const long naxes[2], long r);
