// Calibration of raw camera frames beyond the dark and the flat: overscan
// and trim sections, exposure and temperature of frames, darks scaled by
// exposure, the choice of a master dark from a library of them, and defect
// maps: the pixels of a sensor that no dark or flat calibrates, found in
// the masters and repaired in every frame. A map is one byte per pixel of
// the plane it belongs to, in the plane's order.
//
//   SECTION                a FITS section [x1:x2,y1:y2], 1-based, inclusive
//   parse_section          a section from its text
//   check_section          whether a section lies inside a plane the right way round
//   section_text           the FITS text of a section
//   read_text_keyword      a string keyword, missing or not, without CFITSIO's messages
//   find_frame_section     a step's section: given, or from the frame's header, checked
//   parse_overscan_mode    "median" or a polynomial degree, as the tools' -O takes it
//   overscan_by_row        whether a strip gives one level per row or per column
//   overscan_levels        the overscan level of every row (or column) of a plane
//   read_overscan_levels   the same levels, read from the strip of an open file only
//   subtract_levels        those levels taken from rows of a plane
//   trim_plane             a plane cut down to a section, in place
//   update_trimmed_header  the header keywords of a frame that was trimmed
//   read_exposure          EXPTIME in seconds, and whether it is usable
//   frame_temperature      CCD-TEMP, TEMPERAT, then SET-TEMP
//   exposures_differ       two exposures more than 1 % apart
//   subtract_scaled        a - factor * b, pixel by pixel
//   PIXEL_STEPS            the calibration steps local to a pixel, as one pass takes them
//   apply_pixel_steps      those steps over a plane, block by block while each is in cache
//   calibrate_blocks       those steps on the way from one image to another, block by block
//   is_bias_subtracted     whether a master says its bias was taken out (ZEROCOR)
//   DARK_ENTRY             one master dark of a library: its path, exposure, temperature
//   read_dark_library      the master darks of a directory
//   DARK_CHOICE            the dark chosen for a light and how it is used
//   choose_dark            the library's master for a light's exposure and temperature
//   DEFECT_GOOD ...        the flags of a defect map
//   find_hot_pixels        a master dark's hot pixels flagged in a map
//   find_cold_pixels       a normalised master flat's cold and dead pixels flagged
//   map_from_plane         a map from the pixels of a mask image
//   count_flags            how many pixels of a map carry a flag
//   repair_defects         flagged pixels replaced by the median of good neighbours
#pragma once

#include <fitsio.h>

#include <cstdint>
#include <string>
#include <vector>

// A rectangle of pixels as FITS headers write it (BIASSEC, TRIMSEC,
// DATASEC): columns x1 .. x2 and rows y1 .. y2, 1-based and inclusive,
// so [1:1024,1:1024] is the first 1024 x 1024 pixels.
struct SECTION {
    long x1, x2, y1, y2;
};

// Reads "[x1:x2,y1:y2]" (blanks allowed around every part, integers only)
// into *s. Returns 0, or -1 for any other text (*s then unchanged). The
// order of the bounds is not checked here.
int parse_section(const char *text, SECTION *s);

// Results of check_section.
enum { SECTION_INSIDE = 0, SECTION_REVERSED = 1, SECTION_OUTSIDE = 2 };

// SECTION_REVERSED when x1 > x2 or y1 > y2; SECTION_OUTSIDE when a bound
// lies outside 1 .. naxes[0] (columns) or 1 .. naxes[1] (rows); else
// SECTION_INSIDE.
int check_section(const SECTION *s, const long naxes[2]);

// "[x1:x2,y1:y2]".
std::string section_text(const SECTION *s);

// The value of the string keyword key into *text. Returns 0, 1 when the
// header has no such keyword (*text emptied), or CFITSIO's status when it
// cannot be read as text; CFITSIO's message stack is left as it was.
int read_text_keyword(fitsfile *f, const char *key, std::string *text);

// The section a step takes for a frame of naxes pixels named name: the
// text given (an option, called `option` in messages) or else the value of
// the first of the nkeys header keywords the frame has. Returns 0 with *s
// and *source (the option or the keyword) set; 1 when nothing is given and
// the header has none of the keywords; -1 with a one-line *problem naming
// the section, its source and the frame when the text is not a section,
// is reversed or reaches outside the frame.
int find_frame_section(fitsfile *f, const char *name, const long naxes[2], const char *given,
                       const char *option, const char *const *keys, int nkeys, SECTION *s,
                       std::string *source, std::string *problem);

// How overscan levels are taken: not at all, the median of each line of
// the strip, or a polynomial of degree 0 .. OVERSCAN_DEGREE_MAX through
// those medians.
enum { OVERSCAN_OFF = -2, OVERSCAN_MEDIAN = -1, OVERSCAN_DEGREE_MAX = 5 };

// "median" gives OVERSCAN_MEDIAN, a decimal 0 .. 5 (the whole text) that
// degree; -3 for any other text.
int parse_overscan_mode(const char *text);

// A strip at least as tall as it is wide lies beside the image (a serial
// overscan) and gives one level per row; a wider one lies below or above
// it and gives one level per column. 1 for per row, 0 for per column.
int overscan_by_row(const SECTION *strip);

// The level of the overscan strip (a section inside the plane, checked by
// the caller) for every line of the plane: per row (naxes[1] levels) or
// per column (naxes[0] levels) as overscan_by_row says. Each line of the
// strip gives the median of its finite pixels (the mean of the middle two
// for an even count). degree -1 takes these medians as the levels; degree
// 0 .. 5 fits them with a polynomial of that degree in the line number
// (GSL's linear least squares, equal weights) and takes the fitted values.
// Lines of the plane beyond the strip's extent take the level of its
// nearest line; lines of the strip without a finite pixel take the fitted
// value, or without a fit the level of the nearest line that has one.
// Returns 0; -1 for a degree outside -1 .. 5 or a strip outside the
// plane; -2 when the strip holds no finite pixel; -3 when the fit cannot
// be solved (fewer usable lines than coefficients).
int overscan_levels(const float *plane, const long naxes[2], const SECTION *strip, int degree,
                    double *levels);

// overscan_levels for the image of an open file of naxes pixels, reading
// only the strip's pixels (as floats, BZERO and BSCALE applied). Returns
// what overscan_levels returns, or -4 with *status set when the strip
// cannot be read (CFITSIO's messages on its stack). Does nothing but return
// -4 when *status is nonzero.
int read_overscan_levels(fitsfile *f, const long naxes[2], const SECTION *strip, int degree,
                         double *levels, int *status);

// Takes the levels from nrows rows of a plane width pixels wide, whose
// first row is row first_row (0-based) of the frame the levels belong to:
// by_row nonzero subtracts levels[first_row + r] from every pixel of row
// r, otherwise levels[x] from every pixel of column x. Each result is
// rounded to float once.
void subtract_levels(float *rows, long width, long first_row, long nrows, const double *levels,
                     int by_row);

// Moves the pixels of the section (inside the plane, checked by the
// caller) to the start of the plane, row after row, and sets naxes to its
// size. The memory stays the plane's; the values beyond the new size are
// left as they are.
void trim_plane(float *plane, long naxes[2], const SECTION *trim);

// After a frame was trimmed to trim: TRIMSEC and BIASSEC are deleted (the
// overscan is gone, and the trim done), DATASEC is moved with the pixels
// and cut to the new image (deleted when nothing of it is left), and the
// reference pixels CRPIX1, CRPIX2 and IRAF's LTV1, LTV2 are moved by the
// columns and rows cut off. Keywords the header lacks stay absent. Returns
// the status of the last change (0).
int update_trimmed_header(fitsfile *f, const SECTION *trim);

// Results of read_exposure.
enum { EXPOSURE_USABLE = 0, EXPOSURE_MISSING = 1, EXPOSURE_ABSURD = 2 };

// EXPTIME as a double into *seconds. EXPOSURE_MISSING without the keyword
// (*seconds 0); EXPOSURE_ABSURD when it is not a number, not finite or
// below 0 (*seconds the value read, or 0). CFITSIO's message stack is left
// as it was.
int read_exposure(fitsfile *f, double *seconds);

// The sensor temperature in degrees Celsius: get_sensor_temp's CCD-TEMP,
// then TEMPERAT, and when neither is present the camera's set point
// SET-TEMP; 999.0 when none of them can be read.
double frame_temperature(fitsfile *f);

// The temperature frame_temperature gives for a header without one.
const double NO_TEMPERATURE = 999.0;

// True when a and b (seconds) differ by more than 1 % of the larger.
bool exposures_differ(double a, double b);

// a[i] = a[i] - factor * b[i] for every pixel, factor rounded to float once.
void subtract_scaled(float *a, const float *b, const long naxes[2], double factor);

// The steps of a calibration that each pixel takes alone, in this order;
// each is skipped when its plane is null or its flag is false. Each gives
// exactly the float result of the whole-plane routine named beside it, so
// one pass over the plane gives what those passes one after the other give.
struct PIXEL_STEPS {
    const float *bias = nullptr;  // a - (bias - 0)           image_sub, flag 0
    const float *dark = nullptr;  // a - (dark - 0)           image_sub, flag 0
    bool dark_scaled = false;     //   or a - factor * dark   subtract_scaled
    double dark_factor = 1.0;
    const float *flat = nullptr;  // flat > 0 ? a / flat : 0  image_div
    const float *sub = nullptr;   // a - (sub - sub_level)    image_sub, flag 1
    float sub_level = 0.0f;       //   the median of sub
    bool pedestal = false;        // a + pedestal_value       image_ped
    float pedestal_value = 0.0f;
    bool limit = false;           // clamped to 0 .. 65535    image_limit(a, 0, 65535)
};

// Takes the steps over the n pixels of plane (the step planes of n pixels
// too), a few thousand pixels at a time, so that a plane is read from
// memory once rather than once a step.
void apply_pixel_steps(float *plane, long n, const PIXEL_STEPS *steps);

// Results of calibrate_blocks: which transfer failed.
enum { BLOCKS_DONE = 0, BLOCKS_READ_FAILED = 1, BLOCKS_WRITE_FAILED = 2 };

// Reads the first n pixels of in's current image as read_image_pixels
// reads them, takes the steps (their planes of n pixels) and writes the
// results into out's current image from pixel 1 as write_image_pixels
// writes them, a block of CALIBRATION_BLOCK pixels at a time: each block
// goes from the input to the output while it is in cache, and no plane of
// the frame is ever held. The output gets exactly what apply_pixel_steps
// over the whole plane and write_image_plane would give it. Returns
// BLOCKS_DONE; BLOCKS_READ_FAILED or BLOCKS_WRITE_FAILED with *status set
// (CFITSIO's messages on its stack) when a transfer fails, the output then
// holding only the blocks before it. Does nothing but return
// BLOCKS_READ_FAILED when *status is nonzero.
int calibrate_blocks(fitsfile *in, fitsfile *out, long n, const PIXEL_STEPS *steps, int *status);

// Pixels a block of calibrate_blocks holds: 1 MiB of floats, as many as the
// fast transfers (imgcore/fitsio.h) move in one call of CFITSIO. Smaller
// blocks would stay in a nearer cache, but every block costs a seek and a
// read or a write of the system, which cost more than that saves.
const long CALIBRATION_BLOCK = 262144;

// True when the header has the keyword ZEROCOR, which a master made with
// its bias taken out carries (IRAF's name for that step).
bool is_bias_subtracted(fitsfile *f);

// One master dark of a library.
struct DARK_ENTRY {
    std::string path;     // the directory and the file name
    double exptime;       // EXPTIME, seconds, above 0
    double temperature;   // frame_temperature, NO_TEMPERATURE when unknown
    bool bias_subtracted; // the master says ZEROCOR: its bias was taken out
};

// Every regular file of dir whose name ends in .fit, .fits, .fts or .fz
// (the last after any of the others, or alone), in name order: its header
// read for EXPTIME, temperature and ZEROCOR. A file that cannot be opened,
// has no image or has no usable EXPTIME above 0 is not taken; it is named
// in *skipped with the reason, one line each. Returns 0, or -1 when dir
// cannot be read (errno set).
int read_dark_library(const char *dir, std::vector<DARK_ENTRY> *entries,
                      std::vector<std::string> *skipped);

// How a light is to be calibrated from a library.
struct DARK_CHOICE {
    int index;      // of the chosen entry, -1 for none
    bool matched;   // exposure within 1 % and temperature within the tolerance
    bool scaled;    // the exposures differ by more than 1 %: scale by `scale`
    double scale;   // the light's EXPTIME / the dark's
};

// The master dark for a light of exptime seconds (above 0) at temperature
// (NO_TEMPERATURE when unknown). Matched: among the entries whose exposure
// is within 1 % and whose temperature is within tolerance degrees (both
// temperatures known, or both unknown), the one of the nearest
// temperature, then of the nearest exposure (by ratio), then the first.
// Without such an entry, not matched: among the entries within the
// tolerance the one of the nearest exposure, then of the nearest
// temperature; without those, the one of the nearest temperature (unknown
// ones last), then of the nearest exposure. The choice is to be scaled by
// exposure when the exposures differ by more than 1 %. Returns 0 with *c
// set; -1 when there are no entries or exptime is not above 0 (c->index
// -1).
int choose_dark(const DARK_ENTRY *entries, int n, double exptime, double temperature,
                double tolerance, DARK_CHOICE *c);

// The flags of a map, as its FITS image stores them (8-bit): a map read
// from a file counts every other nonzero value as a defect too.
enum { DEFECT_GOOD = 0, DEFECT_HOT = 1, DEFECT_COLD = 2 };

const double HOT_SIGMAS_DEFAULT = 5.0;
const double COLD_FRACTION_DEFAULT = 0.5;

// The radius of the window whose median a flat pixel is compared with: 7 x
// 7 pixels, wide against a bad column, narrow against vignetting.
enum { COLD_WINDOW_RADIUS = 3 };

// Flags as DEFECT_HOT, where the map still holds DEFECT_GOOD, every pixel
// of the master dark more than sigmas robust standard deviations above the
// median of its finite pixels: 1.4826 times their median absolute deviation
// from that median, or, when more than half of them sit on the median
// itself, 1.2533 times their mean absolute deviation. Flags already in the
// map are kept. Returns the number of pixels newly flagged; 0 for a plane
// without finite pixels or a spread of 0; -1 when sigmas is not above 0 or
// memory runs out (the map unchanged).
long find_hot_pixels(const float *dark, const long naxes[2], double sigmas, uint8_t *map);

// Flags as DEFECT_COLD, where the map still holds DEFECT_GOOD, every pixel
// of the normalised master flat that is not a finite number above 0 (dead)
// or lies below fraction times the median of the 7 x 7 window around it
// (cold; the window cut at the plane's edges). Returns the number of pixels
// newly flagged; -1 when fraction is not above 0 and below 1, or memory
// runs out (the map unchanged).
long find_cold_pixels(const float *flat, const long naxes[2], double fraction, uint8_t *map);

// map[i] = the pixel's flag: DEFECT_GOOD for 0, DEFECT_HOT for 1,
// DEFECT_COLD for 2, and DEFECT_COLD for any other nonzero value or NaN,
// so that a mask of another program counts as defects wherever it is not 0.
void map_from_plane(const float *mask, long n, uint8_t *map);

// The pixels of a map of n bytes that hold flag (any nonzero flag for
// flag < 0).
long count_flags(const uint8_t *map, long n, int flag);

// Replaces every flagged pixel by the median (the mean of the middle two
// for an even count) of the finite pixels around it that the map calls
// good: those of its 3 x 3 neighbourhood, or of its 5 x 5 one when the 3 x
// 3 has none. step 1 takes the adjacent pixels; step 2 those two apart,
// the neighbours behind the same filter of a colour (Bayer) sensor. Only
// flagged pixels change, and they are replaced from good pixels only, so
// the order of the work does not matter. Returns the number of pixels
// replaced, -1 for a step other than 1 and 2; *left (when not null) is set
// to the flagged pixels that kept their value because their 5 x 5
// neighbourhood has no good pixel.
long repair_defects(float *plane, const long naxes[2], const uint8_t *map, int step, long *left);
