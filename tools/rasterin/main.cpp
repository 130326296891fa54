// rasterin: splits a TIFF picture into three FITS files of its red, green
// and blue channels, 16-bit unsigned, top row of the picture in FITS row 1.
#include <fitsio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "imgcore/cli.h"
#include "imgcore/fitsio.h"
#include "imgcore/output.h"
#include "tiffgra/tiffgra.h"

static const char channel_letters[3] = {'R', 'G', 'B'};

// Exit statuses besides 0.
enum {
    EXIT_NO_OUTPUT = 3,     // a channel file cannot be created
    EXIT_WRITE_FAILED = 4,  // or cannot be written whole
    EXIT_NO_INPUT = 5,
    EXIT_NO_MEMORY = 6,
};

// Channel c of the picture as a plane; FITS row j is picture row j from
// the top, that is raster row height - 1 - j.
static void fill_plane(float *plane, const RGB_IMAGE *picture, int c)
{
    size_t width = (size_t)picture->width;
    for (int j = 0; j < picture->height; j++) {
        const unsigned char *row = picture->pixels + 3 * (size_t)(picture->height - 1 - j) * width;
        for (size_t i = 0; i < width; i++)
            plane[(size_t)j * width + i] = row[3 * i + c];
    }
}

// Writes channel c as a new file; 0, or the exit status of the failure it
// reported. A file that could not be written whole (a full disk) is
// deleted, so no truncated channel stays under its name.
static int write_channel(const std::string &name, float *plane, const RGB_IMAGE *picture, int c)
{
    fitsfile *f = nullptr;
    int status = 0;
    if (create_new_fits(&f, name.c_str(), &status)) {
        fprintf(stderr, "Could not open FITS file %s\n%s: %s\n", name.c_str(), name.c_str(),
                why_output_fails(name.c_str(), false).c_str());
        return EXIT_NO_OUTPUT;
    }
    long naxes[2] = {picture->width, picture->height};
    create_image(f, USHORT_IMG, 2, naxes, &status);
    fill_plane(plane, picture, c);
    write_image_plane(f, plane, naxes, &status);
    if (close_new_fits(f, &status) == 0)
        return 0;
    ffrprt(stderr, status);
    return EXIT_WRITE_FAILED;
}

// "<dir>/R_<picture>.fit" for "<dir>/<picture>": the letter goes on the
// file's own name, so the channels land beside the picture.
static std::string channel_name(const std::string &input, int c)
{
    size_t slash = input.rfind('/');
    size_t cut = slash == std::string::npos ? 0 : slash + 1;
    return input.substr(0, cut) + channel_letters[c] + "_" + input.substr(cut) + ".fit";
}

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: rasterin picture.tif\n");
}

int main(int argc, char **argv)
{
    int early = start_single_operand(argc, argv, "rasterin", print_usage, EXIT_NO_INPUT);
    if (early >= 0)
        return early;
    const char *input = argv[1];
    RGB_IMAGE *picture = read_TIFF(input);
    if (picture == nullptr) {
        fprintf(stderr, "Cannot open TIFF input %s\n", input);
        return EXIT_NO_INPUT;
    }
    float *plane = new_plane((long)picture->width * picture->height);
    if (plane == nullptr) {
        fprintf(stderr, "Cannot allocate image buffer %dx%d\n", picture->width, picture->height);
        destroy_TIFF(picture);
        return EXIT_NO_MEMORY;
    }
    // The run ends at the first channel that fails; earlier files stay.
    int result = 0;
    for (int c = 0; c < 3 && result == 0; c++) {
        std::string name = channel_name(input, c);
        result = write_channel(name, plane, picture, c);
    }
    free(plane);
    destroy_TIFF(picture);
    return result;
}
