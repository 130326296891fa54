// Straight-line fit and the Gaussian star fit on image planes.
//
// Positions are plane coordinates: x the column, y the row, pixel (x, y) at
// plane[x + y * naxes[0]]; distances are measured from a real position to
// the pixels' integer coordinates, in pixels.
//
//   linear_fit  unweighted straight line through n points
//   GAUSSFIT    result of one Gaussian star fit
//   gauss_psf   sky from an annulus, re-centring, circular Gaussian fit
//   dump_gauss  a profile beside its fitted curve, one line per point
//
// Routine names such as dump_gauss are the library's documented interface: keep them as
// they are, however they read.
#pragma once

// linfit(n, x, y, null, coef): coef[0] intercept, coef[1] slope. Returns 0;
// -1 for n < 2 or a null array.
int linear_fit(const double *x, const double *y, int n, double *coef);

// One star measurement. Caller-owned; gauss_psf writes the fields it
// measured. max_sigma is never written: the object tracker reads it.
struct GAUSSFIT {
    int npix;          // significant pixels the fit used
    double amplitude;  // fitted peak above the sky
    double sigma;      // width s of A exp(-r^2 / (2 s^2)), pixels
    double sky;        // median of the sky annulus
    double max_sigma;  // a wider fit marks a tracked frame as rejected
    double xcentroid;  // star centre after re-centring, pixels
    double ycentroid;
};

// Measures the star near pos (x, y), which is re-centred in place with one
// centroid2d step of half-width radius. With 0 < sky_inner < sky_outer the
// sky is the median of the pixels at distance sky_inner <= d < sky_outer
// (fit->sky written when there are any), else 0. The profile holds the
// pixels closer than radius; a pixel is significant when its value above
// the sky exceeds both 0.001 of the centroid sum and 3 times the rms of the
// sky pixels below the sky. The significant pixels, weighted by
// v * sqrt(v), are fitted with gaussfit. fit may be null. verbosity 0 is
// silent; otherwise the diagnostic lines ("Sky estimate", "maxpix", "val",
// "CT", "GF", "Gauss", "DG") go to standard output, and from 2 on also the
// pixels above the sky of the box round the centre (its part inside the
// plane). Returns 0 after a fit (npix, amplitude, sigma written); -1 when no
// fit was made: 10 significant pixels or fewer, a negative or NaN radius, a
// centre that is not a finite position after re-centring, or a failed
// solve. sky, xcentroid and ycentroid may be written even then.
int gauss_psf(float *plane, long naxes[2], double pos[2], double radius, double sky_inner,
              double sky_outer, GAUSSFIT *fit, int verbosity);

// Prints "DG %10.3f %10.2f %10.2f\n" for each of the n points: r[i], v[i]
// and amplitude * exp(-r^2 / (2 sigma^2)), the exponential in single
// precision from r[i] and sigma rounded to float.
void dump_gauss(const double *r, const double *v, int n, double amplitude, double sigma);
