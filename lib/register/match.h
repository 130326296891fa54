// Frames without a WCS placed on the reference by their stars: the
// triangles of the brightest stars of both, matched by their shapes
// (Groth 1986; Valdes et al. 1995), vote for star pairs, and the pairs
// give an affine transform, refined on every star that then pairs up.
//
//   STARMATCH    the transform found and how well it holds
//   match_stars  reference star positions -> frame star positions
#pragma once

#include "stars/stars.h"

struct STARMATCH {
    double affine[6];  // frame = (a0 + a1 x + a2 y, a3 + a4 x + a5 y) of a reference position
    long pairs;        // stars paired under the final transform
    double rms;        // of the paired stars' residuals, pixels
    double scale;      // of the transform (1 for frames of one camera)
    double rotation;   // radians, counter-clockwise in plane coordinates
};

// Matches the stars of a frame to those of the reference (both lists
// brightest first, as find_stars gives them). Returns 0 with *m set when at
// least min_pairs stars pair up within 1.5 pixels, the rms stays below 1
// pixel and the scale lies within 10 % of 1; -1 otherwise, with *why
// saying what failed ("too few stars", "no triangle of stars matches", ...).
int match_stars(const STARLIST *ref, const STARLIST *frame, long min_pairs, STARMATCH *m,
                const char **why);
