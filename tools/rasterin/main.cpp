// rasterin: splits a TIFF picture into three FITS files of its red, green
// and blue channels, 16-bit unsigned, top row of the picture in FITS row 1.
#include <fitsio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "imgcore/fitsio.h"
#include "tiffgra/tiffgra.h"

static const char channel_letters[3] = {'R', 'G', 'B'};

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

static void report(int status)
{
    if (status)
        ffrprt(stderr, status);
}

// Returns false when the file cannot be created; CFITSIO failures after
// that are reported and the work goes on.
static bool write_channel(const std::string &name, float *plane, const RGB_IMAGE *picture, int c)
{
    fitsfile *f = nullptr;
    int status = 0;
    if (ffinit(&f, name.c_str(), &status)) {
        fprintf(stderr, "Could not open FITS file %s\n", name.c_str());
        return false;
    }
    long naxes[2] = {picture->width, picture->height};
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    report(status);
    fill_plane(plane, picture, c);
    write_image_plane(f, plane, naxes, &status);
    report(status);
    ffclos(f, &status);
    report(status);
    return true;
}

int main(int argc, char **argv)
{
    const char *input = argc > 1 ? argv[1] : "";
    RGB_IMAGE *picture = argc > 1 ? read_TIFF(input) : nullptr;
    if (picture == nullptr) {
        fprintf(stderr, "Cannot open TIFF input %s\n", input);
        return 5;
    }
    float *plane = static_cast<float *>(malloc(sizeof(float) * (size_t)picture->width * picture->height));
    if (plane == nullptr) {
        fprintf(stderr, "Cannot allocate image buffer %dx%d\n", picture->width, picture->height);
        destroy_TIFF(picture);
        return 6;
    }
    int result = 0;
    for (int c = 0; c < 3 && result == 0; c++) {
        std::string name = std::string(1, channel_letters[c]) + "_" + input + ".fit";
        if (!write_channel(name, plane, picture, c))
            result = 3;
    }
    free(plane);
    destroy_TIFF(picture);
    return result;
}
