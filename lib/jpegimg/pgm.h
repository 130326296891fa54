// PGM reader: one greyscale PGM image (plain or raw, any maxval) from a file
// or standard input into a new float plane.
//
//   load_pgm            read one PGM image; the caller frees the plane
//   load_pgm_explained  the same, with the reason of a failure as a line of text
//   load_pgm_samples    the same into 16-bit samples, optionally into a plane given
#pragma once

#include <cstdint>
#include <string>

// Largest raster accepted from a stream whose size is unknown (a pipe or a
// terminal), in pixels: 2^28, a 1 GiB float plane.
constexpr long PGM_STREAM_MAX_PIXELS = 1L << 28;

// Reads one PGM image from the file `path`, or from standard input when
// `path` is null (standard input is left open and positioned after the image,
// so consecutive images of one stream come from consecutive calls).
// Returns a malloc'ed plane of naxes[0] x naxes[1] floats, row 0 being the
// first (top) row of the PGM, values the gray values unscaled (0..maxval);
// or null. naxes is set once the header is accepted. status (may be null):
//   0  plane read
//   1  `path` could not be opened for reading (naxes untouched)
//   2  no image: malformed PGM, a clean end of the stream before the magic
//      number, a size of 0, or a raster larger than the bytes left in a
//      regular file (or than PGM_STREAM_MAX_PIXELS on a stream)
//   3  the float plane could not be allocated
// Nothing is printed; netpbm's own messages are silenced.
float *load_pgm(const char *path, long naxes[2], int *status);

// load_pgm, and when no plane comes back *why (may be null) says why in a
// few words without a line end, e.g. "the header declares 640 x 480 pixels,
// more than the 1000 bytes left in the file hold" or "not a PGM image:
// bad magic number - not a PPM, PGM, or PBM file" (netpbm's own words
// after the colon); "" on success.
float *load_pgm_explained(const char *path, long naxes[2], int *status, std::string *why);

// load_pgm_explained into 16-bit samples, which hold every PGM value (a
// maxval is at most 65535) in half the memory of floats: for a window of
// frames that is read far more often than it is written. The image goes
// into reuse when reuse_pixels is its pixel count, else into a new
// malloc'ed plane; reuse stays the caller's in every case (never freed
// here). Returns the plane filled, or null with status and why as
// load_pgm_explained says.
uint16_t *load_pgm_samples(const char *path, long naxes[2], int *status, std::string *why,
                           uint16_t *reuse, long reuse_pixels);
