// Centroids and aperture photometry.
//
// Positions are plane coordinates: x the column, y the row, pixel (x, y) at
// plane[x + y * naxes[0]]; distances and radii are in pixels. Planes are only
// read, except by testproc1. Windows that reach past the plane use only the
// pixels inside it (centroid1d, which is not given a plane size, excepted).
//
//   PHOTOM_APER        one photometry request and its result
//   find_centroid      one integer first-moment recentring step on raw pixels
//   centroid2d         one sub-pixel first-moment recentring step
//   centroid1d         first-moment centroid across a band of rows, band sum
//   aperture           six centroid passes, then the sum within radius r
//   estsky             iterative 3-sigma mean and deviation of a value list
//   aperture_photom    aperture sum less sky: annulus (0) or box-strip (1) sky
//   calc_SNR           signal-to-noise ratio of a measured aperture
//   maxpix_pos         brightest pixel, optionally measured and reported
//   aperture_rings     disc sums and ring means and medians round a centre
//   testproc1          diagnostic transfer of a scaled patch between positions
//
// Routine names such as testproc1, estsky and centroid1d are the library's documented
// interface: keep them as they are, however they read.
#pragma once

// One photometry request, filled by the caller and completed by
// aperture_photom. The aperture holds the pixels whose distance from (x, y)
// is strictly below r_aperture.
struct PHOTOM_APER {
    int method;          // in: 0 annulus sky, 1 box-strip sky; others refused
    int recentre;        // in: nonzero moves (x, y) with find_centroid first
    int n_aperture;      // out: pixels summed in the aperture
    int n_sky;           // out: annulus pixels of the sky (method 0), -1 (method 1)
    long x;              // in/out: aperture centre column
    long y;              // in/out: aperture centre row
    double r_aperture;   // in: aperture radius
    double r_sky_inner;  // in: inner radius of the sky annulus (method 0)
    double r_sky_outer;  // in: outer radius of the sky annulus (method 0)
    double flux;         // out: aperture sum minus n_aperture * sky
    double sky;          // out: sky level per pixel
    double sky_sigma;    // out: standard deviation of the sky pixels
    double saturation;   // in: saturation level; 0 or less disables the test
    double saturated;    // out: 1.0 when an aperture pixel exceeds saturation
};

// Moves pos (x, y) by the rounded first moment of the raw pixels of the
// square x +- r, y +- r (no background removed), sums in single precision.
// A window whose sum gives no finite shift (no signal) leaves pos unchanged.
void find_centroid(float *plane, long naxes[2], long pos[2], int r);

// Moves pos (x, y) by the first moment of pixel - background over the square
// floor(pos - r) .. ceil(pos + r), sums in single precision. Returns that
// sum; a zero sum makes pos NaN.
float centroid2d(float *plane, float background, long naxes[2], double pos[2], double r);

// Band of `rows` rows, row i starting at values + i * stride. With
// c = floor(*pos + 0.5) and w = floor(2 * half + 0.5), *pos becomes c plus
// the first moment of max(value - background, 0) over columns c - w .. c + w
// (c when that sum is not positive). Returns the sum of value - background
// (not clipped) over columns c2 - m .. c2 + m of every row, c2 the new
// rounded *pos and m = floor(half + 0.5). No bounds are checked: the caller
// keeps both column ranges inside every row. debug nonzero prints the
// "CEN1" and "CEN2" trace lines on standard output.
float centroid1d(float *values, float background, int rows, int stride, double *pos, double half,
                 int debug);

// Six passes over the square pos +- 1.5 r: each moves pos by the first
// moment of the pixels (double precision) and sums those within distance r
// of the position it started from. Returns the sum of the sixth pass. A
// zero sum makes pos NaN and every later sum 0.
double aperture(float *plane, long naxes[2], double pos[2], int r);

// Iterative 3-sigma clipping of n values (sums in double), starting from
// mean 0 and sigma 1e10, until a pass rejects as many values as the one
// before or keeps none. Sets *mean and *sigma (both NaN for n = 0) and
// returns 0.
int estsky(float *values, int n, double *mean, double *sigma);

// Measures aper on the plane; r_aperture is a finite radius in pixels.
// Method 0: needs 2 <= r_aperture < r_sky_inner < r_sky_outer; the square of
// half-size ceil(r_sky_outer) round (x, y) must lie inside the plane; sky
// and sky_sigma come from estsky over the pixels with
// r_sky_inner < d < r_sky_outer (without any, sky is 0 and sky_sigma stays).
// Method 1: sky is the trimmed mean (rounded to single precision) of four
// strips of thickness astrometrica_width(k), k = (int) r_aperture, touching
// the square of half-size k + 1 from outside, off-plane positions counting
// as 0; the sorted sample is trimmed to indices floor(0.2 N) .. ceil(0.8 N) - 1
// and sky_sigma is the deviation of those values about sky. Off-plane
// aperture pixels are skipped; saturated is only ever set, never cleared.
// Returns 0; -1 (method 0: radii out of order or square leaving the plane;
// saturated then 0, and flux and sky 0 for the latter); -6 for any other
// method, the record untouched.
int aperture_photom(float *plane, long naxes[2], PHOTOM_APER *aper);

// flux / sqrt(flux / gain + n_aperture * sky_sigma^2 * k), gain in electrons
// per count, k = 1 + n_aperture / n_sky for the error of the sky estimate
// (1 when n_sky <= 0, as after method 1).
double calc_SNR(double gain, PHOTOM_APER *aper);

// Largest pixel, the first in memory order of equal maxima, NaNs passed over;
// -1e8 (at pixel 0) when no pixel is larger. When aper is not null it is
// centred on that pixel, measured with aperture_photom, and "MP %d %5ld %5ld
// %7.2f %7.2f %7.2f\n" (result, x, y, flux, sky, maximum) is printed on
// standard output.
float maxpix_pos(float *plane, long naxes[2], PHOTOM_APER *aper);

// For ring i < n with radius a = (i + 1) * step (accumulated in single
// precision): radii[i] = a, disc_sum[i] = sum of the pixels with d < a, and
// ring_mean[i] (0 when empty) and ring_median[i] (NaN when empty) over those
// with a - step <= d < a, d = sqrtf(dx^2 + dy^2) from centre (x, y).
// Returns 0.
int aperture_rings(float *plane, long naxes[2], long centre[2], float *radii, float *disc_sum,
                   float *ring_median, float *ring_mean, int n, float step);

// Prints "%f %f\n" (offset, scale), then over the square from +- half (rows
// outer, columns inner) g = (pixel - offset) * scale, the pixel set to 0 (g
// = 0 off the plane), printed as "val %10.4f\n" and subtracted from the
// pixel at the same offset from `to` when that lies inside the plane.
void testproc1(float *plane, long naxes[2], long from[2], int half, float offset, float scale,
               long to[2]);
