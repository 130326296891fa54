// WCS queries on an open FITS image, through WCSLIB.
//
// Every call parses the current header afresh (COMMENT and HISTORY cards,
// XPIXELSZ and YPIXELSZ left out) and releases what it allocated. Only the
// first coordinate representation is used; its first world axis is taken as
// right ascension, its second as declination. Sky positions are radians,
// pixel positions 0-based plane coordinates (column, row).
//
//   wcs_centre     sky position of the image centre
//   wcs_coord2pix  plane position of a sky position, and whether it is on the image
//   get_scale      pixel scale and rotation from the CD matrix or CDELT/CROTA2
//   get_stackinfo  frame count and exposure of a stacked image's "Mid time:" card
//   wcs_frame_open, wcs_frame_coord2pix, wcs_frame_quiet, wcs_frame_close
//                  wcs_coord2pix for many positions on one image, its header parsed once
#pragma once

#include <fitsio.h>

// Error codes of wcs_centre and wcs_coord2pix; a positive code is the
// CFITSIO status of reading the header or the image size.
enum WCSERROR : int {
    WCS_PARSE_FAILED = -103,      // "wcspih ERROR %d: %s." on standard error
    WCS_NONE = -104,              // "No WCS data in file." on standard error
    WCS_TRANSFORM_FAILED = -105,  // the pixel/world transformation failed
};

// Given an open image, sets ra and dec (radians) to the world position of
// WCSLIB pixel (naxes[0] * 0.5, naxes[1] * 0.5), the header parsed with
// only standard WCS keywords accepted. Returns 0; a positive CFITSIO status;
// WCS_PARSE_FAILED; WCS_NONE when the header holds no celestial coordinate
// system on two axes; WCS_TRANSFORM_FAILED after "wcsp2s ERROR %d: %s." and
// "image %f %f %d %d %f %f" (pixel asked for, 1, axes, world values) on
// standard error. ra and dec are only written on 0.
int wcs_centre(fitsfile *fptr, double *ra, double *dec);

// Given an open image and a sky position (radians), sets pix to its plane
// position (column, row, 0-based, unrounded), the header parsed with every
// informal WCS convention WCSLIB knows accepted. Returns 0 when the position
// lies on the image; -2 when the row is below 0 or at least naxes[1],
// whatever the column; -1 when the column is below 0 or at least naxes[0]
// (a row or column that is not a number, as from a sky position that is
// not one, counts as off the image in the same way);
// a positive CFITSIO status (header or image size); WCS_PARSE_FAILED or
// WCS_NONE with their messages; WCS_TRANSFORM_FAILED silently. pix is
// written whenever the transformation succeeded.
int wcs_coord2pix(fitsfile *fptr, double ra, double dec, double pix[2]);

// Given an open image and three out-parameters (each may be null): with all
// of CD1_1, CD1_2, CD2_1, CD2_2, scale1 and scale2 (degrees per pixel) are
// the lengths of the matrix columns and rot = atan2(CD2_1, CD1_1) in degrees
// + 180. Otherwise scale1 = CDELT1, scale2 = CDELT2 and rot = CROTA2, + 180
// when CDELT2 > 0. Returns 0; -1 when a wanted CDELT1 or CDELT2 is missing
// ("CDELT1 tag missing" / "CDELT2 tag missing" through handle_status). A
// wanted CROTA2 that is missing ends the program with the CFITSIO status
// ("CROTA2 tag missing"). Without scale2, the 180-degree turn reads CDELT2
// by itself (a missing one counts as not positive).
int get_scale(fitsfile *fptr, double *scale1, double *scale2, double *rot);

// Given an open image, finds the first card containing "COMMENT Mid time: "
// and reads its ninth whitespace-separated word as "<frames>x<seconds>s"
// into nframes and exptime (seconds per frame). Returns 1 when the card was
// found, even if the word is missing or malformed (then the out-parameters
// keep what the scan left: nothing, or only nframes); 0 when there is no
// such card, the out-parameters untouched.
int get_stackinfo(fitsfile *fptr, int *nframes, int *exptime);

// One image's WCS and size, parsed once for many positions (a target list
// of a whole catalogue), with whatever parsing it ended in.
struct WCSFRAME;

// Given an open image, parses its header and reads its size as
// wcs_coord2pix does; the frame then no longer needs the file. Prints
// nothing: a header without a usable WCS gives a frame that fails every
// query the way wcs_coord2pix fails it. Returns null only when memory runs
// out; the caller releases the frame with wcs_frame_close.
WCSFRAME *wcs_frame_open(fitsfile *fptr);

// What wcs_coord2pix(fptr, ra, dec, pix) gives on the image the frame was
// made from: the same result, the same pix, the same message on standard
// error (with every call, as each call of wcs_coord2pix parses afresh).
int wcs_frame_coord2pix(WCSFRAME *frame, double ra, double dec, double pix[2]);

// True when no query of the frame prints anything: its header gave a WCS
// (whatever the queries then find). False for a null frame.
bool wcs_frame_quiet(const WCSFRAME *frame);

// Releases the frame; null is allowed.
void wcs_frame_close(WCSFRAME *frame);
