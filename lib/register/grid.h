// Where every pixel of an output grid falls on a frame: the mapping a
// stack resamples each frame through.
//
//   FRAMEWCS            a frame's celestial WCS, parsed once from its header
//   read_frame_wcs      parses the WCS of an open image
//   free_frame_wcs      releases it
//   frame_pixel_to_sky  plane positions to sky positions
//   frame_sky_to_pixel  sky positions to plane positions
//   PIXMAP              output pixel -> frame position, on a grid or as a rigid move
//   map_through_wcs     the grid of output -> reference -> sky -> frame positions
//   map_through_affine  the grid of an affine transform (frames registered by their stars)
//   map_rigid           the rigid move stack_images makes, sampled as it samples
//   map_row             the frame positions of one output row
//   rigid_from_map      the shift and rotation (COORD) closest to a mapping
//   scale_wcs_cards     a reference WCS rewritten for a supersampled grid
//
// Plane positions are 0-based with pixel centres on whole numbers, x the
// column and y the row (WCSLIB's pixel coordinates less 1). Sky positions
// are degrees.
#pragma once

#include <fitsio.h>

#include <string>
#include <vector>

#include "imgcore/stack.h"

struct wcsprm;

struct FRAMEWCS {
    int nwcs = 0;
    wcsprm *wcs = nullptr;  // wcs[0] is set up and celestial on axes 1 and 2
};

// Parses the current header of f with every informal convention WCSLIB
// knows (SIP included) and sets up its first representation. Returns 0; 1
// when the header holds no celestial WCS on the first two axes (w empty);
// -1 with *why set when the header cannot be read or parsed or the WCS not
// set up.
int read_frame_wcs(fitsfile *f, FRAMEWCS *w, std::string *why);

void free_frame_wcs(FRAMEWCS *w);

// n positions xy[2k], xy[2k+1] into sky[2k], sky[2k+1] (RA, Dec); a
// position WCSLIB cannot transform gives NaN. Returns the number of such.
int frame_pixel_to_sky(const FRAMEWCS *w, int n, const double *xy, double *sky);
int frame_sky_to_pixel(const FRAMEWCS *w, int n, const double *sky, double *xy);

enum MAPKIND { MAP_GRID, MAP_RIGID };

// Output pixel (i, j) -> frame position. MAP_GRID: positions at the nodes
// (min(i step, width - 1), min(j step, height - 1)), interpolated
// bilinearly between them (a node WCSLIB could not place is NaN, and so is
// every pixel that depends on it). MAP_RIGID: stack_images' own sampling
// of the move in rigid (position i / scale, rotated about the centre,
// shifted).
struct PIXMAP {
    MAPKIND kind = MAP_GRID;
    long width = 0, height = 0;  // the output grid
    long step = 16;
    long nx = 0, ny = 0;         // nodes
    std::vector<double> x, y;    // node positions, row by row
    COORD rigid{};
    int scale = 1;
};

// The grid of output pixel -> reference plane ((i + 0.5) / scale - 0.5,
// likewise j) -> sky through ref -> frame plane through frame, for an
// output of out_naxes. Returns 0, or -1 when a node array cannot be made.
int map_through_wcs(const FRAMEWCS *ref, const FRAMEWCS *frame, int scale,
                    const long out_naxes[2], long step, PIXMAP *map);

// The same for a frame placed by an affine transform of reference plane
// positions: frame = (a[0] + a[1] x + a[2] y, a[3] + a[4] x + a[5] y).
int map_through_affine(const double a[6], int scale, const long out_naxes[2], long step,
                       PIXMAP *map);

// The move of stack_images for one frame's record at scale (>= 1) and
// output size.
void map_rigid(const COORD &c, int scale, const long out_naxes[2], PIXMAP *map);

// Frame positions of output row j into x[0 .. width-1], y[..].
void map_row(const PIXMAP *map, long j, double *x, double *y);

// The COORD (xshift, yshift, rot about xcentre, ycentre = the reference
// plane's centre) whose rigid move comes closest, in least squares, to a
// grid mapping made at scale 1. type 0; the other fields 0.
COORD rigid_from_map(const PIXMAP *map);

// Header cards (ffprec-ready "KEY = value" records) that place a reference
// WCS on a grid scale times finer: CRPIX moved, CD (or CDELT) and the SIP
// terms divided, for the sampling of output pixel (i, j) at reference
// ((i + 0.5) / scale - 0.5) when centred, at (i / scale) otherwise. Reads
// the keywords of f's current header; a keyword it lacks gives no card.
std::vector<std::string> scale_wcs_cards(fitsfile *f, int scale, bool centred);
