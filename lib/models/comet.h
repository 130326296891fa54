// Comet stacking and object tracking.
//
// Frames are image planes of one size naxes (width, height); positions are
// plane coordinates in pixels, x the column and y the row. Alignment lists
// are COORD arrays indexed like the frames.
//
//   max_pixel     brightest pixel of a box, position moved onto it
//   track_object  follows one object through the frames, one COORD per frame
//   comet_stack   stars and comet stacked apart, each freed of the other, then joined
//   comet_stack_parts  the same, also handing back the two stacks it joined
#pragma once

#include "fitting/fitting.h"
#include "imgcore/stack.h"

// Searches rows floor(y - r) .. ceil(y + r) - 1 and, in each, columns
// floor(x - r) .. ceil(x + r) - 1 (the part on the plane), row by row from
// the left, for the first pixel above every earlier one and above 0; pos
// becomes its (column, row). Returns its value, or 0 with pos unchanged when
// no pixel of the box is above 0.
float max_pixel(float *plane, long naxes[2], double pos[2], double r);

// From the position (start.xshift, start.yshift), for each frame i in turn:
// a max_pixel search of half-width start.search_radius when that is above 0,
// one centroid2d step of half-width radius on frames[i] less background[i],
// and with fit not null a gauss_psf (radius, sky annulus 1.5 to 2 radius;
// "Gauss fit failed %d\n" on standard error when it fails). coords[i] gets
// type (1 when the fit's sigma exceeds fit->max_sigma, else 0), the position
// in xguide, yguide, its offset from the start in xshift, yshift, amplitude,
// sigma and sky from the fit record (the centroid sum, 0 and 0 without one),
// xcentre, ycentre from start and rot = i * start.rot; search_radius is left
// alone. Each frame's search starts where the previous one ended. Returns 0.
int track_object(int n, float *const *frames, long naxes[2], const float *background, COORD start,
                 double radius, COORD *coords, GAUSSFIT *fit);

// Separates a comet from the star field of frames[start .. start+n-1]: the
// comet list first becomes the total displacement (its shifts plus the
// stars' shifts, guide, type and rot taken from the stars); the star stack
// (robust mean on the stars, its large-scale background flattened with a
// median filter of radius 6) is then, for each iteration, removed from every
// frame to stack the comet on the comet list, and the comet stack removed
// to stack the stars again. Returns a new plane, the last star stack plus
// the last comet stack less its median, at the frames' size. scale is 1 or
// negative (-scale the whole-pixel step of the shifts); verbosity above 0
// writes "CS_star_init.fit", any nonzero verbosity "CS_comet_%02d.fit" and
// "CS_stars_%02d.fit" (iteration) and above 1 also "CS_tempstar_%02d_%04d.fit"
// (iteration, frame) into the current directory, replacing existing files,
// and lists the frames of each stack on standard output. Null, with every
// plane it made freed, for a null list, a negative start or count, fewer
// than 1 iteration, a scale of 0 or above 1, or a failed allocation.
float *comet_stack(int start, int n, float *const *frames, long naxes[2], int scale,
                   const COORD *stars, COORD *comet, int iterations, int verbosity);

// comet_stack, which it is, and besides its result the last star stack and
// the last comet stack as they were before they were joined: new planes
// in *star_part and *comet_part (either may be null; neither is written
// when the result is null).
float *comet_stack_parts(int start, int n, float *const *frames, long naxes[2], int scale,
                         const COORD *stars, COORD *comet, int iterations, int verbosity,
                         float **star_part, float **comet_part);
