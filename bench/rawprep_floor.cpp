// Calibration against plain CFITSIO I/O: CFITSIO reading a light, a dark and
// a flat of 4096 x 4096 16-bit pixels as floats (TFLOAT, CFITSIO converting
// every pixel) and writing one 16-bit frame with the light's header, against
// rawprep doing the real job on the same files with imgcore's block
// transfers, and with the median background removal and denoising on top.
// Prints the times and their ratios; bench/night_calibration shows where
// rawprep's time goes.
#include <fitsio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const long side = 4096;
const int repeats = 3;

void check(int status, const char *what)
{
    if (status != 0) {
        fprintf(stderr, "%s failed with CFITSIO status %d\n", what, status);
        exit(1);
    }
}

void write_frame(const char *name, float level, float noise)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> pixel(level, noise);
    std::vector<float> plane(side * side);
    for (float &v : plane)
        v = pixel(rng);
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {side, side};
    ffinit(&f, (std::string("!") + name).c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    ffpky(f, TSTRING, "OBJCTRA", (void *)"05 35 17.3", nullptr, &status);
    ffpky(f, TSTRING, "OBJCTDEC", (void *)"-05 23 28", nullptr, &status);
    ffpky(f, TSTRING, "LST", (void *)"04 12 10", nullptr, &status);
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, side * side, plane.data(), &status);
    ffclos(f, &status);
    check(status, "writing the test frames");
}

std::vector<float> read_frame(const char *name, fitsfile **keep)
{
    int status = 0;
    long naxes[2];
    ffopen(keep, name, READONLY, &status);
    ffgisz(*keep, 2, naxes, &status);
    std::vector<float> plane(naxes[0] * naxes[1]);
    float nulval = 0;
    int anynul = 0;
    ffgpv(*keep, TFLOAT, 1, plane.size(), &nulval, plane.data(), &anynul, &status);
    check(status, "reading");
    return plane;
}

// The reads and the write of a calibration, done by CFITSIO alone.
void io_floor()
{
    fitsfile *light, *dark, *flat, *out;
    std::vector<float> plane = read_frame("light.fit", &light);
    read_frame("dark.fit", &dark);
    read_frame("flat.fit", &flat);
    int status = 0, nkeys = 0;
    long naxes[2] = {side, side};
    ffinit(&out, "!floor_light.fit", &status);
    ffcrim(out, USHORT_IMG, 2, naxes, &status);
    ffghsp(light, &nkeys, nullptr, &status);
    char card[FLEN_CARD];
    for (int k = 1; k <= nkeys; k++) {
        ffgrec(light, k, card, &status);
        if (ffgkcl(card) > TYP_CMPRS_KEY)
            ffprec(out, card, &status);
    }
    long first[2] = {1, 1};
    ffppx(out, TFLOAT, first, plane.size(), plane.data(), &status);
    ffclos(out, &status);
    ffclos(light, &status);
    ffclos(dark, &status);
    ffclos(flat, &status);
    check(status, "the I/O floor");
}

void run_rawprep(const char *options)
{
    std::string cmd = std::string(PK_BIN_DIR) + "/rawprep " + options +
                      " -d dark.fit -f flat.fit -w cal_ light.fit > /dev/null";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "rawprep %s failed\n", options);
        exit(1);
    }
}

template <typename F>
double best_seconds(F job)
{
    double best = 1e30;
    for (int i = 0; i < repeats; i++) {
        auto start = std::chrono::steady_clock::now();
        job();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main()
{
    write_frame("light.fit", 1500.0f, 40.0f);
    write_frame("dark.fit", 300.0f, 5.0f);
    write_frame("flat.fit", 25000.0f, 100.0f);
    double floor = best_seconds(io_floor);
    double calib = best_seconds([] { run_rawprep(""); });
    printf("rawprep_floor: plain CFITSIO I/O %.3f s, rawprep -d -f %.3f s, ratio %.2f (target <= 1.3)\n",
           floor, calib, calib / floor);
    double corrected = best_seconds([] { run_rawprep("-m 5 -n"); });
    printf("rawprep_floor: rawprep -m 5 -n -d -f %.3f s, ratio %.2f to plain calibration\n",
           corrected, corrected / calib);
    return 0;
}
