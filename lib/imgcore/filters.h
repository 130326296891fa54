// Filters and noise reduction.
//
//   gen_filter   normalised 1-D Gaussian kernel (separable), half-width ceil(5 sigma)
//   _filter      one correlation pass of a kernel over a plane
//   filter       _filter, then the transposed pass for a separable kernel
//   img_filt     window statistic (low mean, median, robust means) of radius r
//   img_medtile  blocky background: median of each tile written over the tile
//   denoise      faint pixels strongly smoothed, intermediate lightly, bright kept
//
// Planes are malloc'ed; a returned new plane belongs to the caller.
//
// Routine names such as _filter, img_filt and img_medtile are the library's documented
// interface: keep them as they are, however they read.
#pragma once

// A correlation kernel: xsize * ysize coefficients, row-major (kernel row k,
// column m at k * xsize + m), centred on column xsize/2 and row ysize/2.
// gen_filter allocates both the record and coeffs; the caller frees coeffs,
// then the record.
struct FILTER {
    int separable;   // nonzero: filter adds a pass with xsize and ysize exchanged
    int xsize;       // extent along x (columns)
    int ysize;       // extent along y (rows)
    double *coeffs;  // xsize * ysize coefficients
};

enum FILTERTYPE {
    FILTER_GAUSS = 0,  // normalised 1-D Gaussian, separable
};

// The statistic img_filt takes over the m window values of a pixel.
enum FILTTYPE {
    FILT_LOWMEAN = 0,   // mean_min(window, m, 0.1)
    FILT_MEDIAN = 1,    // median(window, m)
    FILT_ROBUST = 2,    // mean_removeoutliers(m, window, 0, 0)
    FILT_SUBSTACK = 3,  // mean_substack(m, 10, window, 0): 0 for m <= 10
};

// Gaussian of the given sigma (pixels): xsize 2 * ceil(5 sigma) + 1, ysize 1,
// coefficients summing to 1. Null for another type, for a sigma that is not
// positive and finite, or for a half-width above 2^20.
FILTER *gen_filter(FILTERTYPE type, double sigma);

// One pass: out(x, y) = sum over kernel row k, then column m, of
// (float) coeff * in(x - cx + m, y - cy + k), in single precision starting
// from 0, taking only source pixels inside the plane (edges darken). in_place
// 0 returns a new plane; nonzero copies the result over the input and returns
// it. Null when the kernel is empty or the result cannot be allocated.
float *_filter(float *plane, long naxes[2], FILTER *kernel, int in_place);

// _filter with in_place, then for a separable kernel the transposed pass in
// place on that result. Returns the filtered plane: the input itself for
// in_place nonzero, else a new plane (the input unchanged). Null as _filter.
float *filter(float *plane, long naxes[2], FILTER *kernel, int in_place);

// New plane: for every pixel the statistic `type` over the pixels inside the
// plane within the (2 radius + 1)^2 square around it, gathered column by
// column. 0 for a negative radius or an unknown type. The input is
// unchanged. Null when the result cannot be allocated.
float *img_filt(float *plane, long naxes[2], int radius, FILTTYPE type);

// New plane: each tile x tile block (from pixel 0, 0; clipped at the far
// edges) filled with the median of its pixels. Null for tile < 1.
float *img_medtile(float *plane, long naxes[2], int tile);

// With G1, G2 the plane smoothed by the sigma 1 and 2.5 Gaussians,
// t1 = k * rms + sky and t2 = (k + k) * rms + sky: each output pixel is G2
// where G1 < t1, else G1 where G1 < t2, else the input pixel. in_place
// nonzero writes into the plane and returns it; otherwise the result is a new
// plane, the input plane is freed and the new one returned. Null (input
// untouched and still the caller's) when a kernel or plane cannot be made.
float *denoise(float *plane, long naxes[2], float sky, float rms, int in_place, float k);
