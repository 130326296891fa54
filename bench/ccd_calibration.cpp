// A CCD night's calibration with every step of a cooled camera: ten
// 4096 x 4096 16-bit lights of 120 s, a float master bias, a bias-free
// float master dark of 60 s scaled to the lights' exposure, a float flat and
// a defect map flagging 1 % of the pixels, through
//   rawprep -z bias -E -d dark -f flat -r map
// and, paired in the same rounds, through ccdproc doing the same steps
// (ccd_calibration_ccdproc.py: subtract_bias, subtract_dark with scale,
// flat_correct, the flagged pixels replaced by the median of their good
// neighbours), when python3-ccdproc is installed. The target: rawprep at
// most 0.5 times ccdproc's time. The two outputs are compared pixel by
// pixel too. Runs in the current directory (run-bench.sh gives a scratch one).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "imgcore/imgcore.h"

namespace fs = std::filesystem;

namespace {

const long side = 4096;
const int frames = 10, rounds = 3;
const std::string scripts = std::string(PK_SOURCE_DIR) + "/bench";

void check(int status, const char *what)
{
    if (status != 0) {
        fprintf(stderr, "ccd_calibration: %s failed with CFITSIO status %d\n", what, status);
        exit(1);
    }
}

void write_image(const std::string &name, int bitpix, const std::vector<float> &plane,
                 const std::vector<std::pair<const char *, double>> &numbers, bool zerocor = false)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {side, side};
    ffinit(&f, ("!" + name).c_str(), &status);
    ffcrim(f, bitpix, 2, naxes, &status);
    for (const auto &[key, value] : numbers) {
        double v = value;
        ffpky(f, TDOUBLE, key, &v, nullptr, &status);
    }
    if (zerocor)
        ffpky(f, TSTRING, "ZEROCOR", (void *)"bias.fit", "bias frame subtracted", &status);
    write_image_plane(f, plane.data(), naxes, &status);
    ffclos(f, &status);
    check(status, "writing the night");
}

std::string frame_name(int i)
{
    char name[32];
    snprintf(name, sizeof name, "ccd_%02d.fit", i);
    return name;
}

// Star fields on a bias of 300 with a fixed pattern, dark current of 0.1
// ADU/s with hot pixels, a vignetted flat, and the map of the hot pixels
// and of a few dead ones.
void write_night()
{
    pkbench::PLANE sky = pkbench::star_field(side, side, 27);
    long n = side * side;
    std::vector<float> bias(n), dark(n), flat(n), map(n, 0.0f), light(n);
    for (long i = 0; i < n; i++) {
        long x = i % side, y = i / side;
        double r2 = ((x - side / 2.0) * (x - side / 2.0) + (y - side / 2.0) * (y - side / 2.0)) /
                    (side * side / 4.0);
        bias[i] = 300.0f + (float)((i * 7919) % 7);
        bool hot = (i * 2654435761u) % 200 == 0, dead = (i * 40503u) % 200 == 1;
        dark[i] = hot ? 300.0f + (float)(i % 3000) : 6.0f + (float)((i * 104729) % 3);
        flat[i] = (float)(25000.0 * (1.0 - 0.25 * r2)) * (dead ? 0.1f : 1.0f);
        map[i] = hot ? 1.0f : (dead ? 2.0f : 0.0f);
    }
    write_image("bias.fit", FLOAT_IMG, bias, {});
    write_image("dark.fit", FLOAT_IMG, dark, {{"EXPTIME", 60.0}}, true);
    write_image("flat.fit", FLOAT_IMG, flat, {{"EXPTIME", 2.0}});
    write_image("map.fit", BYTE_IMG, map, {});
    for (int k = 0; k < frames; k++) {
        for (long i = 0; i < n; i++)
            light[i] = std::min(65535.0f,
                                sky[i] * flat[i] / 25000.0f + bias[i] + 2.0f * dark[i] + 5.0f * k);
        write_image(frame_name(k), USHORT_IMG, light, {{"EXPTIME", 120.0}});
    }
}

bool python_has(const char *modules)
{
    std::string cmd = std::string("/usr/bin/python3 -c 'import ") + modules + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Seconds of one run of a shell command.
double time_command(const std::string &cmd)
{
    auto t0 = std::chrono::steady_clock::now();
    if (std::system((cmd + " > /dev/null 2>&1").c_str()) != 0) {
        fprintf(stderr, "ccd_calibration: failed: %s\n", cmd.c_str());
        exit(1);
    }
    return pkbench::seconds_since(t0);
}

float *read_plane(const std::string &name)
{
    int status = 0;
    fitsfile *f = nullptr;
    ffopen(&f, name.c_str(), READONLY, &status);
    long naxes[2];
    float *plane = read_first_plane(f, name.c_str(), naxes, &status);
    ffclos(f, &status);
    check(status, "reading an output");
    return plane;
}

// The largest difference between the two programs' outputs of a frame, in
// ADU, and how many pixels differ at all.
void compare_outputs(const std::string &name)
{
    float *a = read_plane("cal_" + name), *b = read_plane("cc_" + name);
    double worst = 0;
    long differing = 0;
    for (long i = 0; i < side * side; i++) {
        double d = std::fabs((double)a[i] - b[i]);
        worst = std::max(worst, d);
        differing += d > 0;
    }
    printf("  %s: rawprep and ccdproc differ by at most %g ADU, in %ld of %ld pixels\n",
           name.c_str(), worst, differing, side * side);
    free(a);
    free(b);
}

}  // namespace

int main()
{
    write_night();
    bool ccdproc = python_has("ccdproc, numpy, astropy.io.fits");
    std::string list;
    for (int k = 0; k < frames; k++) {
        list += ' ';
        list += frame_name(k);
    }
    std::string refs = " bias.fit dark.fit flat.fit map.fit ";
    std::string rawprep = std::string(PK_BIN_DIR) +
                          "/rawprep -z bias.fit -E -d dark.fit -f flat.fit -r map.fit -w cal_" + list;
    std::string cc = "/usr/bin/python3 " + scripts + "/ccd_calibration_ccdproc.py" + refs + "cc_" + list;
    double t_raw = 1e30, t_cc = 1e30;
    for (int r = 0; r < rounds; r++) {
        t_raw = std::min(t_raw, time_command(rawprep));
        if (ccdproc)
            t_cc = std::min(t_cc, time_command(cc));
    }
    printf("ccd_calibration: %d frames of %ld x %ld 16-bit, bias, scaled dark, flat and defect map, "
           "best of %d paired rounds\n",
           frames, side, side, rounds);
    printf("  rawprep -z -E -d -f -r   %6.3f s\n", t_raw);
    if (ccdproc) {
        printf("  ccdproc, the same steps  %6.3f s   rawprep takes %.2fx its time (target <= 0.5)\n",
               t_cc, t_raw / t_cc);
        compare_outputs(frame_name(0));
    } else {
        printf("  ccdproc                  skipped: python3-ccdproc is not installed\n");
    }
    for (const char *name : {"bias.fit", "dark.fit", "flat.fit", "map.fit"})
        fs::remove(name);
    for (int k = 0; k < frames; k++)
        for (const char *prefix : {"", "cal_", "cc_"})
            fs::remove(std::string(prefix).append(frame_name(k)));
    return 0;
}
