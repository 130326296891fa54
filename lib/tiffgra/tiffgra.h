// TIFF rasters and drawing: 8-bit RGB rasters in memory, read from and
// written to TIFF files through libtiff.
//
//   create_TIFF       new black 8-bit raster
//   destroy_TIFF8     release a raster made by create_TIFF or read_TIFF8
//   destroy_TIFF      release a raster made by read_TIFF
//   read_TIFF         any 8- or 16-bit TIFF that libtiff can show, as 8-bit RGB
//   read_TIFF8        the same, for 8-bit files only
//   write_TIFF        8-bit RGB TIFF file from a raster
//   write_TIFF_RGB16  16-bit RGB TIFF file from three float planes
//   write_RGB16       16-bit RGB TIFF file from three 16-bit sample arrays
//   float_to_uint16   floor(value + 0.5) as an integer
//   line              segment of a given thickness, clipped to the raster
//   circle            ring of 360 segments
//
// Memory layout of a raster: `width` x `height` pixels of 3 bytes (red,
// green, blue), row after row; row 0 is the BOTTOM row of the picture. Pixel
// (column c, row r) starts at byte 3 * (r * width + c). The pixel data are
// always 8 bits per sample; `bits` only records the depth of the source file.
//
// Routine names such as line, circle and destroy_TIFF8 are the library's documented
// interface: keep them as they are, however they read.
#pragma once

#include <cstdint>

struct RGB8_IMAGE {
    int height;
    int width;
    uint16_t bits;          // 8 for rasters made here
    unsigned char *pixels;  // 3 * width * height bytes
};

// Same shape as RGB8_IMAGE; bits is 8 or 16 as stored in the file read.
struct RGB_IMAGE {
    int height;
    int width;
    uint16_t bits;
    unsigned char *pixels;
};

// One drawing colour.
struct RGB8_PIXEL {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
};

// New raster of width x height black pixels, bits 8. Returns null when the
// size is not positive or the record or its pixel buffer cannot be allocated.
RGB8_IMAGE *create_TIFF(int width, int height);

// Free the pixel buffer (when present) and the record; null is accepted.
void destroy_TIFF8(RGB8_IMAGE *image);
void destroy_TIFF(RGB_IMAGE *image);

// Reads a TIFF file of 8 or 16 bits per sample in any photometric
// interpretation libtiff converts to RGBA (RGB, grey, palette, ...), reduced
// to 8-bit RGB with row 0 at the bottom. Returns null when the file cannot be
// opened or decoded, when its size is not positive, when the raster would
// hold more than 2^32 - 1 pixels or need more memory than the machine has,
// or when memory runs out. Another depth prints "Error: BPS = %u\n" on
// standard error and returns null; libtiff's own messages are not shown.
RGB_IMAGE *read_TIFF(const char *name);

// read_TIFF for files of exactly 8 bits per sample.
RGB8_IMAGE *read_TIFF8(const char *name);

// Writes the raster as an uncompressed 8-bit RGB TIFF, top row first, so a
// raster read with read_TIFF keeps its orientation. Returns 0, -1 when the
// file cannot be created, -2 when a row cannot be written.
int write_TIFF(const char *name, RGB8_IMAGE *image);

// Writes three float planes of naxes[0] x naxes[1] as a 16-bit RGB TIFF with
// plane row 0 as the top row. Each sample is float_to_uint16 of the value
// kept in 16 bits without clamping (-1 becomes 65535). Returns the result of
// write_RGB16, or -1 when the size is unusable or memory runs out.
int write_TIFF_RGB16(long naxes[2], float *r, float *g, float *b, const char *name);

// Writes three arrays of width x height 16-bit samples as an uncompressed
// 16-bit RGB TIFF, array row 0 as the top row. Returns 0, -1 when the file
// cannot be created (or the size is unusable), -2 when a row cannot be written.
int write_RGB16(int width, int height, uint16_t *r, uint16_t *g, uint16_t *b, const char *name);

// floor(value + 0.5), computed in double precision. NaN gives 0; values
// beyond the range of int give INT_MIN or INT_MAX. The second argument is
// not used.
int float_to_uint16(float value, int ignored);

// Draws the segment from (x1, y1) to (x2, y2) in plane coordinates (column,
// memory row; pixel centres at whole numbers). Every point of the segment,
// stepped at most one pixel apart from start to end, sets the pixel nearest
// to it (floor(x + 0.5), floor(y + 0.5)) and, for a thickness above 1,
// every pixel whose centre lies within thickness / 2 of it. Pixels outside
// the raster are skipped, so a zero-length segment sets just the pixel
// nearest the start point, if that is inside. Non-finite coordinates draw
// nothing.
void line(RGB8_IMAGE *image, RGB8_PIXEL pixel, float x1, float y1, float x2, float y2,
          float thickness);

// Ring of the given radius around (x, y): 360 segments of thickness 1 from
// each whole degree to the next.
void circle(RGB8_IMAGE *image, RGB8_PIXEL pixel, float x, float y, float radius);
