// Circular apertures weighted by the exact overlap of the circle with each
// pixel, and the sky of an annulus by sigma-clipped median.
//
//   disc_rect_overlap    area of a disc inside an axis-parallel rectangle
//   APERPHOT             one aperture request and its measurement
//   aperture_exact       sum, sky and flux of an aperture on a plane
//   clipped_sky          sigma-clipped median and deviation of values
//   aperture_flux_error  the CCD equation's error of a measured flux
//
// Positions are plane coordinates (imgcore/plane.h): pixel (i, j) is the
// unit square centred on (i, j), so it covers [i - 0.5, i + 0.5] x
// [j - 0.5, j + 0.5]. Radii are pixels, values the plane's units (ADU).
#pragma once

#include <vector>

// Area of the part of the disc of radius r round the origin that lies in
// [x0, x1] x [y0, y1] (x0 <= x1, y0 <= y1). 0 for r <= 0.
double disc_rect_overlap(double x0, double x1, double y0, double y1, double r);

struct APERPHOT {
    // in
    double x, y;        // aperture centre
    double r;           // aperture radius (> 0)
    double r_in, r_out; // sky annulus, pixels with r_in < d < r_out (r <= r_in < r_out)
    bool pixel_rule;    // whole pixels within d < r of the centre rounded to a pixel,
                        // as imgcore's aperture_photom counts them, instead of overlaps
    double saturation;  // an aperture pixel at or above this sets saturated; <= 0: no test
    // out
    double sum;         // overlap-weighted sum of the aperture's pixels, sky included
    double area;        // sum of the weights: the aperture's area in pixels
    double sky;         // per pixel
    double sky_sigma;   // deviation of the sky pixels kept
    long n_sky;         // sky pixels kept by the clipping
    double flux;        // sum - area * sky
    bool saturated;
};

enum APERSTATUS : int {
    APER_OFF_PLANE = -1,  // the annulus (or the aperture) reaches past the plane's edge
    APER_BAD_RADII = -2,  // radii not finite, or not 0 < r <= r_in < r_out
    APER_NO_SKY = -3,     // fewer than 5 sky pixels, or sky pixels that are not numbers only
};

// Measures a on the plane (only read). Returns 0 with every output set, or
// an APERSTATUS with the outputs unset. Pixels that are not finite are left
// out of the sky; in the aperture they make the sum NaN.
int aperture_exact(const float *plane, const long naxes[2], APERPHOT *a);

// Median and standard deviation (about the mean, divisor n) of the values
// kept after iterative clipping at nsigma deviations from the median, at
// most maxiters passes, ending when a pass keeps all (astropy's
// sigma_clipped_stats). values is reordered. Returns the number kept (0
// for no values: median and sigma NaN).
long clipped_sky(std::vector<float> &values, double nsigma, int maxiters, double *median,
                 double *sigma);

// The error (ADU) of a's flux: sqrt(F / g + A (1 + A / n_sky) V), F the flux
// (negative taken as 0), A the area and V the variance of a sky pixel: the
// larger of S / g + (R / g)^2 (S the sky, negative as 0) and the measured
// sky_sigma^2, so that noise the model misses still counts;
// g the gain (electrons per ADU), R the read noise (electrons).
double aperture_flux_error(const APERPHOT *a, double gain, double read_noise);
