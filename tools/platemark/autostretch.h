// The automatic screen stretch: a midtones transfer function whose black
// point lies 2.8 normalised median absolute deviations below the median
// and whose midtones balance brings the median (the sky) to a quarter of
// full scale, as image processors show frames on screen.
//
//   AUTOSTRETCH         black point, midtones balance, white point
//   mtf                 the midtones transfer function on 0..1
//   auto_stretch_of     the parameters for a plane
//   apply_auto_stretch  a plane rewritten onto 0..1 with them
#pragma once

struct AUTOSTRETCH {
    double shadows;     // black point, in the plane's values
    double midtones;    // balance m of mtf, 0 < m < 1 (0.5 is linear)
    double highlights;  // white point, in the plane's values: the largest finite one
};

// (m - 1) x / ((2m - 1) x - m) for 0 < x < 1; 0 at or below 0, 1 at or
// above 1. mtf(m, m) = 0.5, and mtf(mtf(t, x), x) = t.
double mtf(double m, double x);

// The parameters from the plane's finite values (NaN and infinities are
// left out): shadows = median - 2.8 x 1.4826 x MAD, not below the minimum;
// highlights = the maximum; midtones such that the median maps to 0.25.
// With no spread above the black point (MAD 0) the midtones are 0.5. A
// plane without a finite value gives 0, 0.5, 1 and returns false.
bool auto_stretch_of(const float *plane, long n, AUTOSTRETCH *stretch);

// Every value v becomes mtf(midtones, (v - shadows) / (highlights -
// shadows)), in 0..1; NaN stays NaN. When highlights <= shadows (a flat
// plane) every value that is a number becomes 0.
void apply_auto_stretch(float *plane, long n, const AUTOSTRETCH &stretch);
