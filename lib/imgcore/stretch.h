// Display stretches and clip limits: the black and white levels of a plane
// and the non-linear curves applied before it is rendered as 8 bits.
//
//   cliplimits       black and white level from two quantiles of the pixels
//   asinh_stretch    inverse hyperbolic sine between two levels, in place
//   logstretch       logarithm above an offset, rescaled to a full scale, in place
//   logsqrt_stretch  logarithm of the square root above an offset, in place,
//                    returning the new levels
#pragma once

// Levels from the ascending order s of the n pixels (NaNs below every
// number; the plane is only read), by type:
//   1      lo = s[floor((0.5 - frac) * n)], hi = s[floor(0.99 * n) - 1],
//          products in double: hi is the 99 % point, frac sets how far below
//          the median the black level lies;
//   2      lo = s[floor(6 * frac * n)], hi = s[floor((1 - frac) * n) - 1],
//          in single precision;
//   other  lo = s[floor(frac * n)], hi = s[floor((1 - frac) * n) - 1], in
//          single precision (frac 0 gives the minimum and the maximum).
// Every index is clamped into 0 .. n - 1 (a NaN index counts as 0), so any
// frac gives levels taken from the data. A plane with no pixels leaves lo
// and hi unchanged. Ends the program with status 5 and "Couldn't allocate
// temporary buffer" when the working copy cannot be allocated.
void cliplimits(float *plane, long naxes[2], float frac, float *lo, float *hi, int type);

// Every pixel v becomes min + (max - min) * asinhf(q * (c - min) / (max - min))
// / asinh(q), c = v clamped to min .. max, so the plane stays within
// min .. max and larger q lifts the faint end harder. min > max prints
// "Max is less than min! %f %f" on standard error and stretches anyway.
// Returns 0; an empty plane is left alone.
int asinh_stretch(float *plane, long naxes[2], double q, float min, float max);

// Every pixel v becomes ln(max(1, v - offset)) (a NaN difference counts as
// 1), then the plane is rescaled so that its largest value becomes scale:
// 0 for everything at or below offset + 1. When no pixel exceeds offset + 1
// every pixel becomes 0 / 0, NaN. Returns 0; an empty plane is left alone.
int logstretch(float *plane, long naxes[2], float offset, float scale);

// With *lo exactly 0 the offset is median + rms_sky(plane, median, 10) and
// the cap 1e10; otherwise the offset is *lo and the cap *hi. Every pixel v
// becomes ln(sqrt(e)), e = v - offset limited to 1 .. cap (cap itself when
// cap < 1). Afterwards *lo = 0 and *hi = the largest new value (at least 0).
// Returns 0; an empty plane is left alone with lo and hi unchanged.
int logsqrt_stretch(float *plane, long naxes[2], float *lo, float *hi);
