// Star detection on an image plane, for plate solving, frame quality and
// light curves, over sep (Source Extractor's background and extraction).
//
//   STARFIND          what a detection looks for, and what it drops
//   STAR              one detected star
//   STARLIST          the stars of a plane, brightest first, with its sky
//   default_starfind  the settings plate solving uses
//   find_stars        background, threshold, centroids and fluxes of a plane
//   free_stars        releases a list
//   find_stars_error  the reason for a code of find_stars, as text
//
// Positions are plane coordinates (imgcore/plane.h): x the column, y the
// row, pixel (x, y) centred on the integer position; add 1 for FITS pixels.
// Values are in the plane's units (ADU) with the background removed.
#pragma once

// What find_stars looks for. A star is a connected group of at least
// min_area pixels above threshold x the background noise (after smoothing
// with a 3 x 3 kernel), split where two peaks touch.
struct STARFIND {
    double threshold;   // detection threshold, in units of the background noise (> 0)
    int min_area;       // pixels above the threshold a star needs (>= 1)
    int tile;           // side of the background mesh, in pixels (>= 8)
    double saturation;  // a star with a pixel at or above this is dropped; <= 0: no test
    int edge;           // a star with a pixel closer than this to the border is dropped
    long max_stars;     // keep only this many of the brightest; <= 0: all
};

struct STAR {
    double x, y;    // flux-weighted centroid, plane coordinates
    double flux;    // sum over the star's pixels, background removed
    double peak;    // its highest pixel, background removed
    double a, b;    // rms extent along the major and minor axis, pixels
    int npix;       // pixels above the threshold
};

// The stars of a plane, brightest (highest flux) first. stars is malloc'ed
// (null when n is 0) and released by free_stars.
struct STARLIST {
    STAR *stars;
    long n;
    long dropped_saturated;  // stars found but dropped for saturation
    long dropped_edge;       // stars found but dropped at the border
    double background;       // the median background level
    double noise;            // the rms of the background
};

// threshold 2.5, min_area 5, tile 128, no saturation test, edge 3, no limit.
STARFIND default_starfind();

// Finds the stars of plane (naxes[0] x naxes[1] floats, only read): the
// background is a spline over a mesh of tile x tile medians and is taken
// off a copy of the plane; pixels that are not finite are masked. Fills
// *list and returns 0 (a plane without stars gives n = 0); on failure *list
// is left empty (n 0, stars null) and the result is STARS_BAD_INPUT (a
// plane smaller than 3 x 3, larger than 2^31 - 1 pixels or fully masked,
// or settings out of range), STARS_NO_MEMORY, or a positive status of sep.
int find_stars(const float *plane, const long naxes[2], const STARFIND *how, STARLIST *list);

enum STARSERROR : int {
    STARS_BAD_INPUT = -1,
    STARS_NO_MEMORY = -2,
};

// Releases list->stars and empties the list.
void free_stars(STARLIST *list);

// "" for 0, else one line of text without a newline saying why.
const char *find_stars_error(int code);
