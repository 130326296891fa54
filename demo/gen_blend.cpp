// Synthetic input for runblend: a short sequence of colour TIFF frames of a
// noisy star field in which a satellite crosses from left to right
// (frame_00.tif ... frame_11.tif), written into the given directory.
// Usage: demo_gen_blend <output dir>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tiffgra/tiffgra.h"

namespace {

const int width = 320, height = 240, frames = 12;

uint32_t seed = 2024;

// Uniform in 0..1 from a small linear congruential generator.
double uniform()
{
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / 16777216.0;
}

struct STAR {
    double x, y, peak;
};

STAR stars[60];

// Adds a Gaussian spot of the given peak and width (in pixels squared) to
// every channel, tinted.
void add_spot(RGB8_IMAGE *img, double x, double y, double peak, double spread, const double tint[3])
{
    for (int r = (int)y - 9; r <= (int)y + 9; r++)
        for (int c = (int)x - 9; c <= (int)x + 9; c++) {
            if (c < 0 || r < 0 || c >= width || r >= height)
                continue;
            double d2 = (c - x) * (c - x) + (r - y) * (r - y);
            unsigned char *p = img->pixels + 3 * ((size_t)r * width + c);
            for (int k = 0; k < 3; k++)
                p[k] = (unsigned char)std::min(255.0, p[k] + peak * tint[k] * std::exp(-d2 / spread));
        }
}

bool write_frame(const std::string &dir, int f)
{
    RGB8_IMAGE *img = create_TIFF(width, height);
    if (img == nullptr)
        return false;
    for (size_t p = 0; p < (size_t)width * height; p++) {
        double noise = 24.0 * uniform();
        img->pixels[3 * p] = (unsigned char)(14 + noise);
        img->pixels[3 * p + 1] = (unsigned char)(16 + noise);
        img->pixels[3 * p + 2] = (unsigned char)(28 + noise);
    }
    const double white[3] = {1.0, 1.0, 1.0}, amber[3] = {1.0, 0.8, 0.45};
    for (const STAR &s : stars)
        add_spot(img, s.x, s.y, s.peak, 3.0, white);
    // Memory row 0 is the bottom: the satellite climbs slowly as it crosses.
    add_spot(img, 30.0 + 24.0 * f, 80.0 + 6.0 * f, 230.0, 12.0, amber);
    char name[64];
    snprintf(name, sizeof name, "/frame_%02d.tif", f);
    bool ok = write_TIFF((dir + name).c_str(), img) == 0;
    destroy_TIFF8(img);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: demo_gen_blend <output dir>\n");
        return 1;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    for (STAR &s : stars)
        s = {uniform() * width, uniform() * height, 40.0 + 200.0 * uniform() * uniform()};
    for (int f = 0; f < frames; f++)
        if (!write_frame(dir, f)) {
            fprintf(stderr, "demo_gen_blend: cannot write frame %d in %s\n", f, dir.c_str());
            return 1;
        }
    return 0;
}
