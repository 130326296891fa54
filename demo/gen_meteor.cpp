// Synthetic meteor-camera stream for the demo: 200 frames of 640 x 480
// 8-bit PGM, a star field under a sky that brightens slowly through the
// stream (dusk turning to moonrise), with camera noise, and one meteor that
// streaks across frames 100 to 105.
// Usage: demo_gen_meteor <output dir>   (writes <dir>/cam00000001.pgm ...)
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int width = 640, height = 480, frames = 200;
const int meteor_first = 100, meteor_last = 105;

struct STAR {
    double x, y, peak;
};

uint32_t lcg = 20261215u;
double uniform()
{
    lcg = lcg * 1664525u + 1013904223u;
    return (lcg >> 8) / 16777216.0;
}

std::vector<STAR> star_field()
{
    std::vector<STAR> stars;
    for (int k = 0; k < 150; k++)
        stars.push_back({uniform() * width, uniform() * height, 20 + 180 * uniform() * uniform()});
    return stars;
}

// Sky level of frame f: 20 at the start, 50 at the end.
double sky(int f)
{
    return 20.0 + 30.0 * f / (frames - 1);
}

// Brightness the meteor adds at (x, y) in frame f: a short bright segment
// of its path, moving 45 px a frame down and to the right.
double meteor(int f, double x, double y)
{
    if (f < meteor_first || f > meteor_last)
        return 0.0;
    double k = f - meteor_first;
    double ax = 120 + 45 * k, ay = 90 + 28 * k, bx = ax + 45, by = ay + 28;
    double vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
    double s = ((x - ax) * vx + (y - ay) * vy) / len2;
    s = s < 0 ? 0 : (s > 1 ? 1 : s);
    double dx = x - (ax + s * vx), dy = y - (ay + s * vy);
    double fade = 1.0 - 0.12 * k;
    return 190.0 * fade * std::exp(-(dx * dx + dy * dy) / (2 * 1.3 * 1.3));
}

void write_frame(const std::string &dir, int f, const std::vector<STAR> &stars)
{
    std::vector<double> v((size_t)width * height, sky(f));
    for (const STAR &s : stars)
        for (int y = (int)s.y - 5; y <= (int)s.y + 5; y++)
            for (int x = (int)s.x - 5; x <= (int)s.x + 5; x++)
                if (x >= 0 && x < width && y >= 0 && y < height) {
                    double dx = x - s.x, dy = y - s.y;
                    v[(size_t)y * width + x] += s.peak * std::exp(-(dx * dx + dy * dy) / 2.4);
                }
    std::string raster((size_t)width * height, '\0');
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            double value = v[(size_t)y * width + x] + meteor(f, x, y) + 8.0 * (uniform() - 0.5);
            raster[(size_t)y * width + x] = (char)(value < 0 ? 0 : (value > 255 ? 255 : (int)value));
        }
    char name[64];
    snprintf(name, sizeof name, "/cam%08d.pgm", f + 1);
    FILE *out = fopen((dir + name).c_str(), "wb");
    bool ok = out != nullptr && fprintf(out, "P5\n%d %d\n255\n", width, height) > 0 &&
              fwrite(raster.data(), 1, raster.size(), out) == raster.size();
    if (out == nullptr || fclose(out) != 0 || !ok) {
        fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
        exit(1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: demo_gen_meteor <output dir>\n");
        return 1;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    std::vector<STAR> stars = star_field();
    for (int f = 0; f < frames; f++)
        write_frame(dir, f, stars);
    return 0;
}
