// Weighted linear least squares over plain arrays of double.
//
// Coefficients are written lowest power first: c[0] + c[1] x + c[2] x^2 ...
// The weighting differs between the fits and is part of each interface:
// linfit and quadfit take uncertainties (weight 1 / sigma^2), polyfit takes
// the weights themselves, gaussfit takes weights and multiplies them by
// sqrt(y). A fit needs at least as many usable points (weight above 0) as it
// has coefficients; with fewer, or with a null array, it returns -1 without
// solving and writes nothing. GSL's error handler is switched off for the
// length of each solve, so no input ends the caller's program.
//
//   linfit    straight line, optional uncertainties
//   quadfit   parabola with uncertainties
//   polyfit   polynomial of any degree with weights
//   polygen   value of a polynomial at x
//   polyerr   polynomial fitted to a subsample, residuals of every point
//   gaussfit  Gaussian centred on x = 0, fitted as a line in x^2 through ln y
//
// Routine names such as linfit, polygen and polyerr are the library's documented
// interface: keep them as they are, however they read.
#pragma once

// n points (x, y) with uncertainties sigma, or null for equal weights.
// coef[0] = intercept, coef[1] = slope. Returns 0; -1 for fewer than 2
// usable points or a null x, y or coef.
int linfit(int n, const double *x, const double *y, const double *sigma, double *coef);

// n points (x, y) with uncertainties sigma (required); coef[0..2] of
// c0 + c1 x + c2 x^2. Returns 0; -1 for fewer than 3 usable points or a null
// array.
int quadfit(int n, const double *x, const double *y, const double *sigma, double *coef);

// n points (x, y) with weights w; coef[0..degree], the powers formed with
// pow(x, k). Returns 0; -1 for a negative degree, fewer than degree + 1
// points of positive weight or a null array.
int polyfit(int n, const double *x, const double *y, const double *w, int degree, double *coef);

// Sum of coef[k] * pow(x, k) for k = 0 .. degree, in that order; 0 when
// degree < 0.
double polygen(double x, const double *coef, int degree);

// Fits a polynomial of the given degree, all weights 1, to the n points of
// index i * (count / n), i = 0 .. n - 1, and returns a new malloc'ed array of
// the count residuals y - polygen(x) (the caller frees it). When coef is not
// null the degree + 1 coefficients are copied into it. Null for n < 1,
// count < n, degree < 0, n < degree + 1, a null x or y, a failed
// allocation or a failed solve.
double *polyerr(const double *x, const double *y, int count, int n, int degree, double *coef);

// y = A exp(-x^2 / (2 s^2)) from the points with y > 0 and w > 0 (in input
// order): observation ln y, regressor x^2, weight w * sqrt(y). A = exp(c0)
// into *amplitude and s = sqrt(-1 / (2 c1)) into *width, each when not null;
// a profile that does not fall off gives a NaN width. Returns 0; -1 for fewer
// than 2 such points or a null x, y or w.
int gaussfit(int n, const double *x, const double *y, const double *w, double *amplitude,
             double *width);
