// The ensemble of comparison stars a light curve is measured against: each
// comparison weighted by the inverse of its variance, its scatter against
// the others, and the comparisons that vary left out.
//
//   COMPSTAT        what the ensemble found out about one comparison
//   build_ensemble  weights, flags and the ensemble's magnitude per frame
//
// Magnitudes are instrumental (-2.5 log10 of the flux); a value that is not
// a number marks a frame in which the star was flagged.
#pragma once

#include <string>

struct COMPSTAT {
    double median_mag;   // the comparison's median magnitude over its frames
    double scatter;      // rms of its magnitudes against the ensemble of the others
    double slope;        // least-squares trend of that difference, magnitudes per day
    double slope_sigma;  // the trend's standard error
    double weight;       // share of the ensemble (summing to 1 over those used), 0 when left out
    int frames;          // frames in which it was measured
    bool used;           // false: left out, for the reason
    std::string reason;  // "", or why it was left out
};

// Given ncomp comparisons' magnitudes mag[i * nframes + f] and errors
// err[i * nframes + f] (NaN where flagged) and the frames' times (days),
// finds the weights, leaving out one by one the comparison whose scatter
// against the others, in units of its rms error, is beyond k times the
// median of those still used, or whose trend over the night is beyond k
// times their median scatter and five times its standard error, while at
// least three are used. The
// weights are the inverse variances: of the scatter with at least 10
// frames, of the photometric errors below. ens[f] is the ensemble's
// magnitude in frame f, sum w_i (mag_if - median_i) / sum w_i over the
// comparisons used in the frame, plus sum w_i median_i; ens_err[f] its
// error; both NaN when no comparison used is measured in f. A comparison
// measured in fewer than 3 frames is left out. Returns the number used.
int build_ensemble(const double *mag, const double *err, const double *time, int ncomp,
                   int nframes, double k, COMPSTAT *stats, double *ens, double *ens_err);
