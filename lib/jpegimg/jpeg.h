// The JPEG renderer: one grey or three colour planes as an 8-bit truecolour
// JPEG with caption lines and annotation markers, drawn with libgd.
//
//   JPEGFONTSIZE  libgd built-in font of caption and label text
//   ANNOTTYPE     kind of annotation marker
//   JPEGANNOT     one annotation, in plane coordinates
//   JPEGINFO      the rendering request
//   save_jpeg     renders and writes the picture
#pragma once

enum JPEGFONTSIZE : int {
    FONT_TINY = 0,    // gdFontGetTiny
    FONT_SMALL = 1,   // gdFontGetSmall
    FONT_MEDIUM = 2,  // gdFontGetMediumBold, also for any unknown value
    FONT_LARGE = 3,   // gdFontGetLarge
    FONT_GIANT = 4,   // gdFontGetGiant
};

enum ANNOTTYPE : int {
    ANNOT_TARGET = 0,   // rings of size[0..2] when size[1] > 0, else the boxed circle of size[0]
    ANNOT_POINTER = 1,  // draws nothing; says so on standard error
    ANNOT_CROSS = 2,    // cross with arms from size[0] to size[1]
    ANNOT_LABEL = 3,    // circle of size[0] and text to its right, in the text colour
    ANNOT_CIRCLE = 4,   // circle of size[0]
};

struct JPEGANNOT {
    ANNOTTYPE type;
    double x, y;             // centre, plane column and row (0-based, row 0 first in memory)
    double size[3];          // radii or arm lengths in pixels
    int red, green, blue;    // marker colour, 0..255 each
    char text[100];          // label, NUL-terminated
};

struct JPEGINFO {
    int quality;             // JPEG quality 0..100
    int negative;            // non-zero: pixel channels c become 255 - c
    int invert;              // non-zero: turned by 180 degrees
    int mirror;              // non-zero: columns reversed, after invert
    float max;               // value mapped to the top of 0..255
    float min;               // value mapped to 0
    const char *caption;     // newline-terminated lines, or null
    int text_colour;         // 0xRRGGBB of caption and label text
    int background;          // 0xRRGGBB of the canvas outside the picture
    int n_annot;             // number of records in annot
    JPEGANNOT *annot;
    int caption_inside;      // 1: caption over the bottom rows; else a band below
    JPEGFONTSIZE font;
    // Requests beyond the drawing above; 0 draws exactly that.
    int fit_caption;         // non-zero: a caption line wider than the canvas takes the next
                             // smaller font that fits (FONT_TINY when none does); a font
                             // taller than 15 rows spaces its line by its height plus one
                             // instead of 16, and the band grows with it
    int outline_labels;      // non-zero: label text gets a one-pixel outline in the text
                             // colour's opposite (each channel c as 255 - c)
};

// Maps the planes (the same plane three times for grey; only read) linearly
// from info->min (0) to info->max (256, clamped to 255; NaN gives 0) onto a
// canvas of even width and height, 16 rows taller per caption line unless
// the caption is inside (with fit_caption, a line stepped down to Large
// takes 17), turns, mirrors and negates as requested, draws the
// caption and the annotations and writes the JPEG to path. The file appears
// complete or not at all (written under a temporary name beside it).
// Returns 0; -1 when the file cannot be written ("Could not create JPEG file
// <path>" on standard error); -2 when the canvas is over 65500 pixels in
// either direction ("Picture too large for JPEG: W x H") or cannot be
// allocated ("Could not allocate JPEG canvas of W x H").
int save_jpeg(const float *plane_r, const float *plane_g, const float *plane_b,
              const long naxes[2], const JPEGINFO *info, const char *path);
