// platemark -t with a catalogue of 100000 targets on a 4096 x 4096 16-bit
// frame, against the same run without -t, in the same run: the targets
// should cost at most half a plain picture (ratio at most 1.5). A third run
// with the same list moved off the frame separates reading and placing the
// targets from drawing them; a fourth draws every marker as a labelled
// circle. Every run's peak memory is reported beside it.
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <fitsio.h>
#include <sys/resource.h>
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
const long side = 4096;
const int n_targets = 100000;
// The frame's TAN projection: centre RA 83.8, Dec -5.4 degrees, 1.1
// arcseconds a pixel.
const double centre_ra = 83.8, centre_dec = -5.4, scale = 0.0003;

// Sky 1000 with noise and a few thousand stars, as 16-bit unsigned, with a
// plate solution and the times the target positions need.
void write_frame(const std::string &path)
{
    std::vector<float> p((size_t)(side * side));
    uint32_t s = 99;
    for (float &v : p) {
        s = s * 1664525u + 1013904223u;
        v = 1000.0f + (float)(s >> 26);
    }
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {side, side};
    std::string name = "!" + path;
    ffinit(&f, name.c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    double crpix = side / 2 + 0.5, cd11 = -scale, cd22 = scale, zero = 0.0;
    double ra = centre_ra, dec = centre_dec, exptime = 60.0;
    char tan1[] = "RA---TAN", tan2[] = "DEC--TAN", date[] = "2026-12-14T21:30:00";
    ffpky(f, TSTRING, "CTYPE1", tan1, nullptr, &status);
    ffpky(f, TSTRING, "CTYPE2", tan2, nullptr, &status);
    ffpky(f, TDOUBLE, "CRPIX1", &crpix, nullptr, &status);
    ffpky(f, TDOUBLE, "CRPIX2", &crpix, nullptr, &status);
    ffpky(f, TDOUBLE, "CRVAL1", &ra, nullptr, &status);
    ffpky(f, TDOUBLE, "CRVAL2", &dec, nullptr, &status);
    ffpky(f, TDOUBLE, "CD1_1", &cd11, nullptr, &status);
    ffpky(f, TDOUBLE, "CD1_2", &zero, nullptr, &status);
    ffpky(f, TDOUBLE, "CD2_1", &zero, nullptr, &status);
    ffpky(f, TDOUBLE, "CD2_2", &cd22, nullptr, &status);
    ffpky(f, TSTRING, "DATE-OBS", date, nullptr, &status);
    ffpky(f, TDOUBLE, "EXPTIME", &exptime, nullptr, &status);
    ffppr(f, TFLOAT, 1, side * side, p.data(), &status);
    ffclos(f, &status);
    if (status) {
        fprintf(stderr, "cannot write %s (CFITSIO status %d)\n", path.c_str(), status);
        exit(1);
    }
}

// Fixed targets spread over a field a fifth wider than the frame, so that
// some fall off it, as a catalogue cut-out does; rings and framed circles,
// or labels.
void write_targets(const std::string &path, double ra_shift, bool labels = false)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    uint32_t s = 7;
    auto uniform = [&s]() {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) / 16777216.0;
    };
    double half = 0.6 * side * scale;
    for (int k = 0; k < n_targets; k++) {
        double ra = ra_shift + centre_ra + (uniform() * 2 - 1) * half / 0.9956;  // cos(-5.4 deg)
        double dec = centre_dec + (uniform() * 2 - 1) * half;
        char kind = labels ? 'L' : k % 2 ? 'T' : 'R';
        fprintf(f, "%c star%d s%d %.7f %.7f 5 %d 0 0\n", kind, k, k, ra, dec, k % 4 == 3 ? 9 : 0);
    }
    fclose(f);
}

using RUN = pkbench::CHILDRUN;

// The runs taken in turns, so that a slow spell of the machine falls on
// all; the best time and the largest peak of each. False when one fails.
bool best_of(const std::vector<std::vector<std::string>> &runs, std::vector<RUN> *best)
{
    best->assign(runs.size(), RUN{1e30, 0});
    for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < runs.size(); k++) {
            RUN run = pkbench::run_child(runs[k]);
            if (run.seconds < 0)
                return false;
            (*best)[k].seconds = std::min((*best)[k].seconds, run.seconds);
            (*best)[k].peak_kib = std::max((*best)[k].peak_kib, run.peak_kib);
        }
    return true;
}

}  // namespace

int main()
{
    std::string tool = std::string(PK_BIN_DIR) + "/platemark";
    write_frame("frame.fits");
    write_targets("targets.txt", 0.0);
    write_targets("elsewhere.txt", 10.0);
    write_targets("labels.txt", 0.0, true);
    std::vector<RUN> best;
    if (!best_of({{tool, "-w", "plain_", "frame.fits"},
                  {tool, "-w", "off_", "-t", "elsewhere.txt", "frame.fits"},
                  {tool, "-t", "targets.txt", "frame.fits"},
                  {tool, "-w", "labels_", "-t", "labels.txt", "frame.fits"}},
                 &best)) {
        fprintf(stderr, "platemark failed on frame.fits\n");
        return 1;
    }
    const RUN &plain = best[0], &off = best[1], &marked = best[2], &labelled = best[3];
    auto mib = [](long kib) { return kib / 1024.0; };
    printf("platemark, 4096 x 4096 16-bit: %.3f s, peak %.1f MiB\n", plain.seconds,
           mib(plain.peak_kib));
    printf("platemark -t, %d targets off the frame: %.3f s, peak %.1f MiB (%.1f MiB more)\n",
           n_targets, off.seconds, mib(off.peak_kib), mib(off.peak_kib - plain.peak_kib));
    printf("platemark -t, %d targets: %.3f s, peak %.1f MiB (%.1f MiB more)\n", n_targets,
           marked.seconds, mib(marked.peak_kib), mib(marked.peak_kib - plain.peak_kib));
    printf("platemark -t, %d labelled targets: %.3f s, peak %.1f MiB (%.1f MiB more)\n",
           n_targets, labelled.seconds, mib(labelled.peak_kib),
           mib(labelled.peak_kib - plain.peak_kib));
    printf("time with targets / time without %.2f (target at most 1.5); reading and placing "
           "them alone %.2f; labelled %.2f\n",
           marked.seconds / plain.seconds, off.seconds / plain.seconds,
           labelled.seconds / plain.seconds);
    for (const char *f : {"frame.fits", "targets.txt", "elsewhere.txt", "labels.txt",
                          "plain_frame.fits.jpg", "off_frame.fits.jpg", "frame.fits.jpg",
                          "labels_frame.fits.jpg"})
        fs::remove(f);
    return 0;
}
