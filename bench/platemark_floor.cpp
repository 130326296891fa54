// platemark on a 4096 x 4096 16-bit FITS frame with default settings, beside
// the converters a user would take instead, on the same file in the same
// run: fitspng (target: at most 0.5x its time) and ImageMagick's convert.
// Then a 24-megapixel one-shot colour frame with -d, in megapixels per
// second. Peers that are not installed are reported and skipped.
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <fitsio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

const int rounds = 3;

// Sky 1000 with noise and a few thousand stars, as 16-bit unsigned.
void write_frame(const std::string &path, long w, long h)
{
    std::vector<float> p((size_t)(w * h));
    uint32_t s = 99;
    for (float &v : p) {
        s = s * 1664525u + 1013904223u;
        v = 1000.0f + (float)(s >> 26);
    }
    for (long k = 0; k < w * h / 4000; k++) {
        s = s * 1664525u + 1013904223u;
        long cx = (long)(s % (uint32_t)w), cy = (long)((s >> 8) % (uint32_t)h);
        for (long y = std::max(0L, cy - 3); y < std::min(h, cy + 4); y++)
            for (long x = std::max(0L, cx - 3); x < std::min(w, cx + 4); x++)
                p[(size_t)(y * w + x)] += 20000.0f / (1.0f + (float)((x - cx) * (x - cx) + (y - cy) * (y - cy)));
    }
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {w, h};
    std::string name = "!" + path;
    ffinit(&f, name.c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    ffppr(f, TFLOAT, 1, w * h, p.data(), &status);
    ffclos(f, &status);
    if (status) {
        fprintf(stderr, "cannot write %s (CFITSIO status %d)\n", path.c_str(), status);
        exit(1);
    }
}

using pkbench::seconds_since;

// Wall time of a command with its output silenced; -1 when it fails.
double run_seconds(const std::vector<std::string> &argv)
{
    return pkbench::run_child(argv).seconds;
}

double best_of(const std::vector<std::string> &argv)
{
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        double t = run_seconds(argv);
        if (t < 0)
            return -1.0;
        best = std::min(best, t);
    }
    return best;
}

}  // namespace

int main()
{
    std::string tool = std::string(PK_BIN_DIR) + "/platemark";
    write_frame("frame.fits", 4096, 4096);
    double own = best_of({tool, "frame.fits"});
    if (own < 0 || !fs::exists("frame.fits.jpg")) {
        fprintf(stderr, "platemark failed on frame.fits\n");
        return 1;
    }
    printf("platemark, 4096 x 4096 16-bit, default settings: %.3f s\n", own);
    struct PEER {
        const char *name;
        std::vector<std::string> argv;
        const char *target;
    } peers[] = {
        {"fitspng", {"/usr/bin/fitspng", "-o", "peer.png", "frame.fits"}, " (target at most 0.5)"},
        {"convert", {"/usr/bin/convert", "frame.fits", "-quality", "95", "peer.jpg"}, ""},
    };
    for (const PEER &p : peers) {
        if (!fs::exists(p.argv[0])) {
            printf("%s not installed: skipped\n", p.name);
            continue;
        }
        double t = best_of(p.argv);
        if (t < 0)
            printf("%s failed on the frame: skipped\n", p.name);
        else
            printf("%s: %.3f s; platemark time / %s time %.2f%s\n", p.name, t, p.name, own / t,
                   p.target);
    }
    write_frame("colour.fits", 6000, 4000);
    double colour = best_of({tool, "-dd", "colour.fits"});
    if (colour < 0) {
        fprintf(stderr, "platemark -dd failed on colour.fits\n");
        return 1;
    }
    printf("platemark -dd, 6000 x 4000 colour frame: %.3f s, %.1f megapixels/s\n", colour,
           24.0 / colour);
    for (const char *f : {"frame.fits", "frame.fits.jpg", "peer.png", "peer.jpg", "colour.fits",
                          "colour.fits.jpg"})
        fs::remove(f);
    return 0;
}
