// Where a frame looks and at what scale, from its header or the command
// line, for the plate solver.
//
//   SOLVEHINTS        a position and a pixel scale, each with its bounds
//   read_solve_hints  the hints a frame's header gives
//   parse_ra          a right ascension text: degrees, or hours sexagesimal
//   parse_dec         a declination text: degrees, sexagesimal or not
//   scale_bounds      the range of pixel scales a hint allows
#pragma once

#include <fitsio.h>

#include <string>

// A hint is used only when its flag is set. Angles in degrees, scales in
// arcseconds per pixel.
struct SOLVEHINTS {
    bool has_position = false;
    double ra = 0, dec = 0;         // the mount's position
    double radius = 2.0;            // the field centre lies within this of it
    std::string position_from;      // "OBJCTRA/OBJCTDEC", "RA/DEC", "-r/-d", ...
    bool has_scale = false;
    double scale = 0;
    double tolerance = 10.0;        // percent either way
    std::string scale_from;         // "FOCALLEN/XPIXSZ/XBINNING", "-s", ...
};

// Sets the hints of f's current header; leaves the flags clear where the
// header gives none (or gives one that does not read). Position: OBJCTRA
// and OBJCTDEC (texts: hours and degrees, sexagesimal), else RA and DEC
// (numbers in degrees, or texts read by parse_ra and parse_dec). Scale:
// 206.265 x XPIXSZ (micrometres) x XBINNING (1 when missing) / FOCALLEN
// (millimetres), when that lies within 1e-6 .. 1e6. Reads only; leaves
// nothing on CFITSIO's message stack.
void read_solve_hints(fitsfile *f, SOLVEHINTS *h);

// Right ascension in degrees [0, 360) of text: a single number is degrees
// ("150.25"); two or three fields separated by blanks, ':' or the letters
// h, m and s are hours, minutes and seconds ("10 01 00.5", "10:01:00",
// "10h01m00.5s", "10 01.5"). hours_single: a single number is hours
// instead (OBJCTRA). Returns 0; -1 for anything else (out of range, trailing
// text, minutes or seconds of 60 or more).
int parse_ra(const char *text, bool hours_single, double *deg);

// Declination in degrees [-90, 90] of text: one number, or degrees, minutes
// and seconds separated by blanks, ':' or the letters d, m and s and the
// marks ' and " ("+30 12 05", "-00:30:00", "30d12m05s"); a leading '-'
// makes the whole angle negative. Returns 0 or -1 as parse_ra.
int parse_dec(const char *text, double *deg);

// The scales a scale hint allows: scale x (1 -+ tolerance / 100).
void scale_bounds(const SOLVEHINTS *h, double *low, double *high);
