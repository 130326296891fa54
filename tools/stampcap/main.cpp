// stampcap: writes a TIFF picture as a JPEG with the lines of a caption
// file printed in a grey band below it.
#include <gd.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "caption.h"
#include "jpegimg/jpegfile.h"
#include "tiffgra/tiffgra.h"

// Settings.
static int quality = 95;  // JPEG quality handed to libgd

// The JPEG format cannot store more rows or columns than this.
static const int jpeg_max_dimension = 65500;

static void print_usage()
{
    printf("Usage: stampcap [opts] input capt output\n");
}

// Returns the index of the first operand.
static int process_args(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "H")) != -1) {
        if (c == 'H') {
            print_usage();
            exit(1);
        }
    }
    if (argc - optind < 3) {
        print_usage();
        exit(2);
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
        fprintf(stderr, "Could not open output file %s\n", name);
    else if (code != 0)
        fprintf(stderr, "Could not write output file %s\n", name);
    return code == 0;
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    const char *input = argv[first], *captname = argv[first + 1], *output = argv[first + 2];

    RGB_IMAGE *picture = read_TIFF(input);
    if (picture == nullptr) {
        fprintf(stderr, "Could not open TIFF image %s\n", input);
        return 5;
    }
    FILE *caption = fopen(captname, "r");
    if (caption == nullptr) {
        fprintf(stderr, "Could not open caption file %s\n", captname);
        destroy_TIFF(picture);
        return 1;
    }
    int lines = countlines(caption);
    long height = picture->height + (long)caption_row_height * lines;
    if (!fits_in_jpeg(picture->width, height)) {
        fprintf(stderr, "Picture too large for JPEG\n");
        fclose(caption);
        destroy_TIFF(picture);
        return 1;
    }
    gdImagePtr canvas = gdImageCreateTrueColor(picture->width, (int)height);
    if (canvas == nullptr) {
        fprintf(stderr, "Cannot allocate image buffer %dx%d\n", picture->width, (int)height);
        fclose(caption);
        destroy_TIFF(picture);
        return 6;
    }
    // The whole canvas is grey, the band included; the picture covers the top.
    gdImageFilledRectangle(canvas, 0, 0, picture->width - 1, (int)height - 1, 0xC0C0C0);
    copy_picture(canvas, picture);
    draw_caption(canvas, caption, picture->height, lines);
    fclose(caption);
    bool written = write_jpeg(canvas, output);
    gdImageDestroy(canvas);
    destroy_TIFF(picture);
    return written ? 0 : 1;
}
