// Renders the marker showcase: a synthetic star field with every kind of
// annotation the renderer draws and a caption band below it, as one JPEG.
// Usage: demo_gen_markers <output.jpg>
#include <cmath>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <vector>

#include "jpegimg/jpeg.h"

namespace {

// Builds one synthetic 640 x 480 plane of a sky gradient, noise and Gaussian stars, then hands
// that same plane to save_jpeg as red, green and blue, so the picture is grey under coloured
// markers. Each annotation is filled by marker from a position, three sizes and a packed 0xRRGGBB
// colour, and main finally reports the written file's size.
const long width = 640, height = 480;

struct STAR {
    double x, y, peak;
};

// Sky of 1000 counts with noise, stars as Gaussian profiles.
std::vector<float> star_field(const std::vector<STAR> &stars)
{
    // Fixed seeds here and in main make every run draw the same field and noise.
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::vector<float> plane((size_t)(width * height));
    for (long y = 0; y < height; y++)
        for (long x = 0; x < width; x++) {
            // The sky rises 0.05 per row: 1000 on row 0, about 1024 on row 479.
            double v = 1000.0 + 0.05 * (double)y;
            for (const STAR &s : stars) {
                double dx = (double)x - s.x, dy = (double)y - s.y;
                // Every star is summed at every pixel with no cutoff radius; sigma is 1.8 px.
                v += s.peak * std::exp(-(dx * dx + dy * dy) / (2.0 * 1.8 * 1.8));
            }
            plane[(size_t)(x + y * width)] = (float)v + noise(rng);
        }
    return plane;
}

JPEGANNOT marker(ANNOTTYPE type, double x, double y, double s0, double s1, double s2,
                 int colour, const char *text = "")
{
    JPEGANNOT a{};
    a.type = type;
    a.x = x;
    a.y = y;
    a.size[0] = s0;
    a.size[1] = s1;
    a.size[2] = s2;
    // Shift binds before &, so 0xFF8000 gives red 255, green 128, blue 0.
    a.red = colour >> 16 & 0xFF;
    a.green = colour >> 8 & 0xFF;
    a.blue = colour & 0xFF;
    // Text longer than the field is cut off by snprintf and still terminated.
    snprintf(a.text, sizeof a.text, "%s", text);
    return a;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: demo_gen_markers <output.jpg>\n");
        return 1;
    }
    // These nine bright stars are the positions the annotations below sit on.
    std::vector<STAR> stars = {{90, 100, 900},  {250, 90, 2500}, {420, 110, 600},
                               {560, 150, 1500}, {120, 300, 1800}, {300, 260, 3000},
                               {470, 330, 1200}, {580, 400, 700},  {200, 420, 400}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> px(0, width), py(0, height), peak(50, 300);
    for (int k = 0; k < 120; k++)
        stars.push_back({px(rng), py(rng), peak(rng)});
    std::vector<float> plane = star_field(stars);

    std::vector<JPEGANNOT> annots = {
        marker(ANNOT_TARGET, 90, 100, 6, 0, 0, 0xFF0000),        // boxed circle, small
        marker(ANNOT_TARGET, 250, 90, 12, 0, 0, 0x0000FF),       // boxed circle, large
        marker(ANNOT_TARGET, 300, 260, 8, 16, 24, 0x00FF00),     // three concentric rings
        marker(ANNOT_TARGET, 560, 150, 6, 11, 0, 0xFFFFFF),      // two rings
        marker(ANNOT_CROSS, 470, 330, 4, 18, 0, 0xFFFFFF),       // pointer cross
        marker(ANNOT_CROSS, 580, 400, 0, 10, 0, 0xFF8000),       // cross without a gap
        marker(ANNOT_LABEL, 120, 300, 7, 0, 0, 0x0000FF, "(433) Eros"),
        marker(ANNOT_LABEL, 420, 110, 6, 0, 0, 0xFF0000, "C/2026 A1"),
        marker(ANNOT_CIRCLE, 200, 420, 9, 0, 0, 0xFFFF80),
    };
    JPEGINFO info{};
    info.quality = 92;
    // The sky of about 1000 to 1024 sits just above black, so faint stars show against it.
    info.min = 990;
    info.max = 1300;
    info.caption = "Marker showcase: boxed targets (red, blue), rings (green, white), crosses\n"
                   "labels (433) Eros and C/2026 A1, plain circle (yellow, bottom left)\n"
                   "640 x 480 synthetic field, linear 990 .. 1300\n";
    // Label text shares the caption's colour, so both must read on the sky.
    info.text_colour = 0x80FFFF;
    info.background = 0x283040;
    info.n_annot = (int)annots.size();
    info.annot = annots.data();
    info.caption_inside = 0;
    info.font = FONT_SMALL;
    long naxes[2] = {width, height};
    const float *p = plane.data();
    if (save_jpeg(p, p, p, naxes, &info, argv[1]) != 0)
        return 1;
    struct stat st;
    // If stat fails, 0 bytes is reported rather than an error.
    long bytes = stat(argv[1], &st) == 0 ? (long)st.st_size : 0;
    // The printed height adds 48 rows for the three caption lines: 640 x 528.
    printf("  %-40s %8ld bytes  %ld x %ld JPEG, %d markers, 3 caption lines\n", argv[1], bytes,
           width, height + 3 * 16, info.n_annot);
    return 0;
}
