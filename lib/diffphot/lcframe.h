// One frame of a night as a light curve reads it: its plane, the WCS
// parsed once for all of its stars, the mid-exposure instant, the site and
// the noise model of its header; and the placement, recentring and size of
// star images on it.
//
//   LCFRAME          a frame read for photometry
//   read_lcframe     header, WCS and (optionally) pixels of a frame
//   free_lcframe     releases what read_lcframe allocated
//   lcframe_to_pixel plane position of a sky position
//   lcframe_to_sky   sky position of a plane position
//   star_fwhm        FWHM of a star image from its second moment
//   recentre_star    first-moment recentring, bounded
//
// Sky positions are radians in the frame's WCS equinox, plane positions
// 0-based plane coordinates (imgcore/plane.h).
#pragma once

#include <string>

#include "astro/barytime.h"

struct wcsprm;

struct LCFRAME {
    float *plane = nullptr;  // malloc'ed, naxes[0] x naxes[1]; null without pixels
    long naxes[2] = {0, 0};
    wcsprm *wcs = nullptr;   // WCSLIB's first celestial representation of the header
    int nwcs = 0;
    double utc1 = 0, utc2 = 0;  // mid-exposure, two-part UTC (barytime.h)
    double exptime = 0;         // seconds
    bool has_site = false;      // SITELAT and SITELONG both read
    OBSSITE site{};
    double gain = 0;            // GAIN or EGAIN, e-/ADU; 0: missing
    double read_noise = 0;      // RDNOISE, e-; 0: missing
    double saturation = 0;      // SATURATE, else the largest value a 16- or 8-bit
                                // image stores; 0 for float images without SATURATE
};

// Reads name's header (the first HDU with an image): DATE-OBS (UTC, as
// utc_from_iso reads it) plus half of EXPTIME (or EXPOSURE; 0 when both are
// missing) for the mid-exposure instant, SITELAT and SITELONG (degrees, or
// "d:m:s" texts; east positive), and its WCS; with pixels also the first
// plane. Returns 0; otherwise 1 with *why saying what is wrong in one
// phrase without the file name (the file cannot be read, has no DATE-OBS,
// a DATE-OBS that is no date, or no celestial WCS), f then released.
int read_lcframe(const char *name, bool pixels, LCFRAME *f, std::string *why);

void free_lcframe(LCFRAME *f);

// Sets (x, y) to the plane position of (ra, dec). Returns 0, or -1 when the
// transformation fails (x, y not set).
int lcframe_to_pixel(const LCFRAME *f, double ra, double dec, double *x, double *y);

// Sets (ra, dec) to the sky position of plane position (x, y). Returns 0 or -1.
int lcframe_to_sky(const LCFRAME *f, double x, double y, double *ra, double *dec);

// FWHM (pixels) of the star image at (x, y) on the plane, from the second
// moment of its pixels above the sky of a surrounding annulus, the window
// narrowed to about four times the FWHM in three passes. NaN when the
// window leaves the plane or holds no signal.
double star_fwhm(const float *plane, const long naxes[2], double x, double y);

// Moves (x, y) to the first moment of the pixels above sky within radius r
// of it, repeated until the step is below 0.01 pixel (at most 10 passes).
// Returns 0; -1 when the window leaves the plane, holds no signal, or the
// position has moved more than max_shift from where it started (x, y then
// unchanged).
int recentre_star(const float *plane, const long naxes[2], double sky, double r, double max_shift,
                  double *x, double *y);
