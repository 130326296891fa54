// stampcap: writes a TIFF picture as a JPEG with the lines of a caption
// file printed in a grey band below it.
#include <gd.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "caption.h"
#include "imgcore/cli.h"
#include "imgcore/output.h"
#include "jpegimg/jpegfile.h"
#include "tiffgra/tiffgra.h"

// Settings.
static int quality = 95;  // JPEG quality handed to libgd

// The JPEG format cannot store more rows or columns than this.
static const int jpeg_max_dimension = 65500;
static const int band_colour = 0xC0C0C0;

enum {
    EXIT_HELP = 1,
    EXIT_NOT_WRITTEN = 1,  // no caption file, a canvas too large for JPEG, an output not written
    EXIT_TOO_FEW_OPERANDS = 2,
    EXIT_NOT_TIFF = 5,
    EXIT_NO_CANVAS = 6,
};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: stampcap [opts] input capt output\n");
}

// Returns the index of the first operand.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "stampcap", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "H")) != -1) {
        if (c == 'H') {
            print_usage(stdout);
            exit(EXIT_HELP);
        }
    }
    if (argc - optind < 3) {
        print_usage(stdout);
        exit(EXIT_TOO_FEW_OPERANDS);
    }
    return optind;
}

static bool fits_in_jpeg(long width, long height)
{
    return width <= jpeg_max_dimension && height <= jpeg_max_dimension;
}

// Picture rows go top-down onto the canvas; raster rows are bottom-up.
static void copy_picture(gdImagePtr canvas, const RGB_IMAGE *picture)
{
    for (int j = 0; j < picture->height; j++) {
        const unsigned char *row = picture->pixels + 3 * (size_t)(picture->height - 1 - j) * picture->width;
        for (int i = 0; i < picture->width; i++)
            canvas->tpixels[j][i] = row[3 * i] * 65536 + row[3 * i + 1] * 256 + row[3 * i + 2];
    }
}

// Writes the picture so that it appears complete or not at all.
static bool write_jpeg(gdImagePtr canvas, const char *name)
{
    int code = write_jpeg_file(canvas, name, quality);
    if (code == JPEG_NOT_CREATED)
        fprintf(stderr, "Could not open output file %s\n%s: %s\n", name, name,
                why_output_fails(name, true).c_str());
    else if (code != 0)
        fprintf(stderr, "Could not write output file %s\n", name);
    return code == 0;
}

static RGB_IMAGE *read_picture(const char *name)
{
    RGB_IMAGE *picture = read_TIFF(name);
    if (picture == nullptr)
        fprintf(stderr, "Could not open TIFF image %s\n", name);
    return picture;
}

// The canvas of the picture with a band row for every caption piece, or
// null with *status set.
static gdImagePtr make_canvas(const RGB_IMAGE *picture, int lines, int *status)
{
    long height = picture->height + (long)caption_row_height * lines;
    if (!fits_in_jpeg(picture->width, height)) {
        fprintf(stderr, "Picture too large for JPEG\n");
        *status = EXIT_NOT_WRITTEN;
        return nullptr;
    }
    gdImagePtr canvas = gdImageCreateTrueColor(picture->width, (int)height);
    if (canvas == nullptr) {
        fprintf(stderr, "Cannot allocate image buffer %dx%d\n", picture->width, (int)height);
        *status = EXIT_NO_CANVAS;
    }
    return canvas;
}

// The whole canvas is grey, the band included; the picture covers the top.
static void paint_canvas(gdImagePtr canvas, const RGB_IMAGE *picture, FILE *caption, int lines)
{
    gdImageFilledRectangle(canvas, 0, 0, gdImageSX(canvas) - 1, gdImageSY(canvas) - 1, band_colour);
    copy_picture(canvas, picture);
    draw_caption(canvas, caption, picture->height, lines);
}

// The picture with its caption band written as output; returns the exit
// status.
static int stamp(const RGB_IMAGE *picture, FILE *caption, const char *output)
{
    int lines = countlines(caption);
    int status = 0;
    gdImagePtr canvas = make_canvas(picture, lines, &status);
    if (canvas == nullptr)
        return status;
    paint_canvas(canvas, picture, caption, lines);
    if (!write_jpeg(canvas, output))
        status = EXIT_NOT_WRITTEN;
    gdImageDestroy(canvas);
    return status;
}

static int caption_picture(const RGB_IMAGE *picture, const char *captname, const char *output)
{
    FILE *caption = fopen(captname, "r");
    if (caption == nullptr) {
        fprintf(stderr, "Could not open caption file %s\n", captname);
        return EXIT_NOT_WRITTEN;
    }
    int status = stamp(picture, caption, output);
    fclose(caption);
    return status;
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    RGB_IMAGE *picture = read_picture(argv[first]);
    if (picture == nullptr)
        return EXIT_NOT_TIFF;
    int status = caption_picture(picture, argv[first + 1], argv[first + 2]);
    destroy_TIFF(picture);
    return status;
}
