// Synthetic input for the TIFF and colour tools: a colour picture of a star
// field with a marked target (picture.tif) and CIE XYZ planes of a small
// colour chart (X.fits, Y.fits, Z.fits), written into the given directory.
#include <fitsio.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiffgra/tiffgra.h"

static const int pic_width = 320, pic_height = 240;

static void add_star(RGB8_IMAGE *img, float x, float y, float peak, RGB8_PIXEL tint)
{
    for (int r = (int)y - 6; r <= (int)y + 6; r++)
        for (int c = (int)x - 6; c <= (int)x + 6; c++) {
            if (c < 0 || r < 0 || c >= img->width || r >= img->height)
                continue;
            float d2 = (c - x) * (c - x) + (r - y) * (r - y);
            float v = peak * expf(-d2 / 4.5f);
            unsigned char *p = img->pixels + 3 * ((size_t)r * img->width + c);
            const unsigned char t[3] = {tint.red, tint.green, tint.blue};
            for (int k = 0; k < 3; k++)
                p[k] = (unsigned char)std::min(255.0f, p[k] + v * t[k] / 255.0f);
        }
}

static int write_picture(const std::string &path)
{
    RGB8_IMAGE *img = create_TIFF(pic_width, pic_height);
    if (img == nullptr)
        return 1;
    // Sky brightening towards the horizon (memory row 0 is the bottom).
    for (int r = 0; r < pic_height; r++)
        for (int c = 0; c < pic_width; c++) {
            unsigned char *p = img->pixels + 3 * ((size_t)r * pic_width + c);
            p[0] = (unsigned char)(10 + 30 * (pic_height - r) / pic_height);
            p[1] = (unsigned char)(12 + 20 * (pic_height - r) / pic_height);
            p[2] = (unsigned char)(30 + 10 * (pic_height - r) / pic_height);
        }
    srand(7);
    for (int k = 0; k < 40; k++)
        add_star(img, (float)(rand() % pic_width), (float)(rand() % pic_height), 60.0f + rand() % 190,
                 {(unsigned char)(200 + rand() % 56), 230, (unsigned char)(180 + rand() % 76)});
    add_star(img, 200.0f, 150.0f, 255.0f, {255, 255, 255});
    // Target marker: a ring and a pointer towards it.
    circle(img, {255, 80, 80}, 200.0f, 150.0f, 12.0f);
    line(img, {255, 80, 80}, 160.0f, 110.0f, 188.0f, 140.0f, 2.0f);
    int result = write_TIFF(path.c_str(), img);
    destroy_TIFF8(img);
    return result;
}

// A 4 x 3 chart of XYZ patches, 16 x 16 pixels each, in 16-bit units;
// the last patch is brighter than the 16-bit range allows in red.
static int write_xyz(const std::string &dir)
{
    const double patches[12][3] = {
        {20000, 21000, 23000}, {41240, 21260, 1930},  {35760, 71520, 11920}, {18050, 7220, 95050},
        {9500, 10000, 10890},  {30000, 20000, 5000},  {12000, 18000, 30000}, {500, 500, 500},
        {60000, 63000, 68000}, {25000, 40000, 45000}, {45000, 30000, 40000}, {62000, 30000, 2000},
    };
    const char *names[3] = {"X.fits", "Y.fits", "Z.fits"};
    long naxes[2] = {64, 48};
    for (int ch = 0; ch < 3; ch++) {
        std::vector<float> plane(naxes[0] * naxes[1]);
        for (long y = 0; y < naxes[1]; y++)
            for (long x = 0; x < naxes[0]; x++)
                plane[y * naxes[0] + x] = (float)patches[(y / 16) * 4 + x / 16][ch];
        fitsfile *f = nullptr;
        int status = 0;
        std::string name = "!" + dir + "/" + names[ch];
        ffinit(&f, name.c_str(), &status);
        ffcrim(f, FLOAT_IMG, 2, naxes, &status);
        char channel[2] = {"XYZ"[ch], '\0'};
        ffpkys(f, "OBJECT", "colour chart", nullptr, &status);
        ffpkys(f, "CHANNEL", channel, "CIE tristimulus component", &status);
        ffpkys(f, "DATE-OBS", "2024-01-05T21:14:00", nullptr, &status);
        long first[2] = {1, 1};
        ffppx(f, TFLOAT, first, naxes[0] * naxes[1], plane.data(), &status);
        ffclos(f, &status);
        if (status) {
            ffrprt(stderr, status);
            return 1;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: demo_gen_tiff outdir\n");
        return 1;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    if (write_picture(dir + "/picture.tif") != 0 || write_xyz(dir) != 0) {
        fprintf(stderr, "demo_gen_tiff: could not write into %s\n", dir.c_str());
        return 1;
    }
    printf("  %s/picture.tif  %dx%d colour picture\n", dir.c_str(), pic_width, pic_height);
    printf("  %s/X.fits Y.fits Z.fits  64x48 XYZ colour chart\n", dir.c_str());
    return 0;
}
