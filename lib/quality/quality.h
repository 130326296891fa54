// Frame quality: the measures that tell a good frame of a night from a bad
// one, and the test of those measures against limits.
//
//   FRAMEQUALITY       the measures of one frame
//   QUALITYLIMITS      the limits a frame must keep; 0 turns a test off
//   frame_quality      measures one plane, with its header when there is one
//   night_limits       the default limits of a night, from its frames' medians
//   quality_exceeds    which limits a frame's measures exceed, as QUALITYFLAG bits
//   quality_flag_text  those bits as words ("FWHM, elongation")
//
// Positions and widths are pixels, levels the plane's units (ADU), angles
// on the sky arcminutes.
#pragma once

#include <fitsio.h>

#include <string>

struct FRAMEQUALITY {
    double sky;          // median background level
    double noise;        // rms of the background
    long stars;          // stars detected on the frame (an estimate when sampled < 1)
    double sampled;      // the fraction of the plane searched for stars (1: all of it)
    long measured;       // unsaturated, isolated stars whose shape was fitted
    double fwhm;         // median FWHM of the fitted stars (geometric mean of the axes); NaN: none
    double elongation;   // median ratio of major to minor axis (>= 1); NaN: none
    bool solved;         // the header has a celestial WCS
    bool has_offset;     // the plate centre and the mount position are both known
    double offset;       // separation of the plate centre from the mount position
    double offset_ra;    // mount minus plate centre in RA, times cos(Dec)
    double offset_dec;   // mount minus plate centre in Dec
};

// Limits of a good frame: FWHM and elongation at most these, at least this
// many stars. A limit of 0 is not tested.
struct QUALITYLIMITS {
    double max_fwhm;
    double max_elongation;
    long min_stars;
};

enum QUALITYFLAG : int {
    QUALITY_FWHM = 1,
    QUALITY_ELONGATION = 2,
    QUALITY_STARS = 4,
};

enum QUALITYERROR : int {
    QUALITY_BAD_INPUT = -1,  // the plane cannot be searched for stars (too small, no finite pixel)
    QUALITY_NO_MEMORY = -2,
};

// Measures plane (naxes[0] x naxes[1], only read) into *q. header is the
// open file the plane came from, or null: it gives the saturation level
// (SATURATE or DATAMAX, else 98 % of 65535 for a 16-bit unsigned image, else
// none), the plate centre (its WCS) and the mount position (the TPOINT
// comment, else RA and DEC). Stars are found over the whole plane, or on a
// plane of more than 2^20 pixels in nine windows of 2^20 pixels in all
// spread over it in a 3 x 3 grid (the count then scaled up to the plane,
// sky and noise the medians of the windows'); the shapes are fitted on up to the 60 brightest stars that are unsaturated,
// well above the noise and without a neighbour close by. Returns 0, or a
// QUALITYERROR or positive status of the star detector with *q holding no
// stars (q->sky and q->noise NaN).
int frame_quality(const float *plane, const long naxes[2], fitsfile *header, FRAMEQUALITY *q);

// The limits a night's frames are held to unless the user gives others:
// FWHM at most 1.5 times the median FWHM, elongation at most the larger of
// 1.3 and 1.15 times the median, at least half the median star count
// (frames without a measure are left out of each median). A night without
// any measured frame gets limits of 0 for what it could not measure.
QUALITYLIMITS night_limits(const FRAMEQUALITY *frames, long n);

// The QUALITYFLAG bits of the limits that q exceeds. A frame whose FWHM or
// elongation could not be measured exceeds that limit when it is tested.
int quality_exceeds(const FRAMEQUALITY *q, const QUALITYLIMITS *limits);

// "FWHM", "elongation", "stars", joined with ", " in that order; "" for 0.
std::string quality_flag_text(int flags);
