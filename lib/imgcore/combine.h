// Frame combination: reducing the values that several frames contribute to
// one output pixel. Value lists are caller-owned float arrays with an int
// count; the operations that sort or clip do so in place, so the caller must
// not rely on a list's contents afterwards. The order is the library's
// ascending float order (NaNs below every number).
//
//   combine_minpix       smallest value, list left sorted ascending
//   combine_maxpix       largest value, list left sorted ascending
//   sigma_clip           mean with iterative upper-side kappa-sigma clipping
//   mean_removeoutliers  winsorised (Huber-type) robust mean
//   mean_substack        mean of the robust means of runs of k values
//   combine_values       one pixel's list reduced by a COMBINE_TYPE
//
// Routine names such as combine_minpix, mean_substack and mean_removeoutliers are the
// library's documented interface: keep them as they are, however they read.
#pragma once

enum COMBINE_TYPE {
    COMBINE_ROBUST = 0,     // mean_removeoutliers
    COMBINE_MAX = 1,        // largest value
    COMBINE_MIN = 2,        // smallest value
    COMBINE_MEDIAN = 3,     // median
    COMBINE_MEAN = 4,       // arithmetic mean, summed in double
    COMBINE_SUBSTACK = 6,   // mean_substack with runs of 10
    COMBINE_SIGMACLIP = 7,  // sigma_clip with kappa 2
};

// NaN for n < 1.
float combine_minpix(int n, float *values);
float combine_maxpix(int n, float *values);

// Up to three rounds: mean of the values v with v - mean <= kappa * s, then
// the spread s of the same selection around the new mean (s starts at -1,
// which takes every value). Stops early from the second round on when every
// value was taken. Only values above the mean are ever rejected. The list is
// only read. 0 for n < 1.
float sigma_clip(int n, double kappa, float *values);

// plain nonzero: the mean (summed in double), the list unchanged. Otherwise
// the list is sorted, the centre c = element n/2, s = rms about c; then
// repeatedly values are clipped to c -+ 1.5 s, c = their mean and
// s = 1.134 * rms about c, until s changes by no more than 0.2 %. verbosity
// above 2 prints the list at each stage on standard output. NaN for n < 1.
float mean_removeoutliers(int n, float *values, int plain, int verbosity);

// For p = 0 .. n - k - 1: the robust mean of a copy of values p .. p+k-1,
// summed in float; result = sum / (n - k). 0 when k >= n; the list is
// unchanged. NaN for k < 1.
float mean_substack(int n, int k, float *values, int verbosity);

// The value a stack stores for one pixel from its n contributions: the
// reduction named by type (0 for 5 and for unknown types). An empty list
// gives NaN for the robust, minimum, maximum, median and mean kinds.
float combine_values(COMBINE_TYPE type, int n, float *values, int verbosity);
