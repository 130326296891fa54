// Synthetic sky frames: real catalogue stars seen through a known camera,
// so that a plate solution can be checked against the truth it must find.
//
//   SKYSTAR            one catalogue star
//   SKYVIEW            a camera pointed at the sky, and how its frames look
//   default_skyview    a 16-bit camera of 2 pixels seeing on a dark sky
//   read_starkd_table  the stars of a table that query-starkd -o wrote
//   query_index_stars  the stars of a directory of index files round a position
//   add_field_stars    fainter stars at random positions, not in any catalogue
//   sky_to_plane       where a sky position falls on the view's plane
//   view_wcs_cards     the view's WCS as FITS header cards
//   render_sky         the view's plane: sky, stars, noise
//   render_index_frame the view of the index stars, with fainter field stars
//   write_sky_frame    a plane as a 16-bit FITS frame with header cards
//
// Sky positions are degrees (RA, Dec); plane positions 0-based plane
// coordinates (imgcore/plane.h). The projection is the gnomonic (TAN) one of
// the FITS WCS papers (Calabretta & Greisen 2002) with the reference pixel
// at the plane centre.
#pragma once

#include <string>
#include <vector>

struct SKYSTAR {
    double ra, dec;  // degrees
    double mag;      // magnitude
};

struct SKYVIEW {
    double ra, dec;       // the centre of the plane (FITS pixel w/2 + 0.5, h/2 + 0.5), degrees
    double scale;         // arcseconds per pixel
    double roll;          // the plane's +y axis, degrees east of north (the caption's PA)
    long width, height;   // pixels
    double fwhm;          // of the Gaussian star images, pixels
    double sky;           // background level, ADU
    double read_noise;    // ADU rms
    double gain;          // electrons per ADU for the photon noise; <= 0: none
    double zero_point;    // magnitude of a star whose total flux is 1 ADU
    double saturation;    // every pixel clipped to this; <= 0: not clipped
    unsigned long seed;   // of the noise
};

// Centre RA 0, Dec 0, 3"/pixel, roll 0, 512 x 384, FWHM 2.5, sky 1000,
// read noise 5, gain 1, zero point 23, saturation 65535, seed 1.
SKYVIEW default_skyview();

// Appends the stars of the first table extension of path, as query-starkd
// writes it with -o (columns RA and DEC in degrees, and with -T the
// magnitude in the first column whose name starts with MAG; without one a
// star gets magnitude 12). Returns 0, or the CFITSIO status (nothing
// appended, CFITSIO's message stack cleared).
int read_starkd_table(const char *path, std::vector<SKYSTAR> *stars);

// Runs query-starkd (looked up in PATH; no shell, at most 30 s) on every
// index file (index-*.fits) of index_dir for the stars within radius degrees
// of (ra, dec) and appends them, a star that several index files hold only
// once (positions within 0.1 arcsecond). Returns 0; -1 with *why set when
// the directory cannot be read, holds no index file, or query-starkd
// cannot be run or fails.
int query_index_stars(const char *index_dir, double ra, double dec, double radius,
                      std::vector<SKYSTAR> *stars, std::string *why);

// Appends n stars at uniformly random plane positions of the view (those
// that are not outside it by more than 10 pixels), magnitudes uniform in
// mag_bright .. mag_faint, from seed.
void add_field_stars(const SKYVIEW *view, long n, double mag_bright, double mag_faint,
                     unsigned long seed, std::vector<SKYSTAR> *stars);

// Sets (x, y) to the plane position of (ra, dec). Returns 0; -1 when the
// position lies 90 degrees or more from the centre (x, y not set).
int sky_to_plane(const SKYVIEW *view, double ra, double dec, double *x, double *y);

// The header cards of the view's WCS, as fits templates ("CTYPE1 =
// 'RA---TAN'"): WCSAXES, CTYPE, CUNIT, CRVAL, CRPIX, CD, RADESYS.
std::vector<std::string> view_wcs_cards(const SKYVIEW *view);

// The view's plane (malloc'ed, width x height): sky, every star as a
// pixel-integrated Gaussian of flux 10^(-0.4 (mag - zero_point)), photon
// and read noise, clipped to the saturation. Null when the size is not
// positive or memory runs out.
float *render_sky(const SKYVIEW *view, const std::vector<SKYSTAR> &stars);

// The view's plane (render_sky) of the stars of the index files of
// index_dir that fall on it (query_index_stars), and fainter x as many
// field stars that no index holds, 0.5 to 3 magnitudes fainter than the
// faintest index star, at random positions (from the view's seed). Null
// with *why set when the query fails or the plane cannot be made.
float *render_index_frame(const SKYVIEW *view, const char *index_dir, double fainter,
                          std::string *why);

// Writes the plane as a new 16-bit unsigned FITS file (an existing one is
// replaced) with the given header cards after the structural ones. Returns
// 0 or the CFITSIO status (the file then removed).
int write_sky_frame(const char *path, const float *plane, long width, long height,
                    const std::vector<std::string> &cards);
