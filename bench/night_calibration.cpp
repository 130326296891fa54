// A night of calibration: ten 4096 x 4096 16-bit frames with a float dark and
// a float flat through rawprep -d -f and, paired in the same rounds, through
// the numpy + astropy script a user would write (night_calibration.py),
// through ccdproc (night_calibration_ccdproc.py, when python3-ccdproc is
// installed) and through cp of the same ten frames. Then where rawprep's
// time goes, per frame: the reads and writes with imgcore's block transfers
// against CFITSIO converting each pixel itself (TFLOAT) and against CFITSIO's
// 16-bit integer transfers with the conversion done outside, the calibration
// arithmetic over a whole plane, rawprep's one pass that reads, calibrates and
// writes a block at a time against the block read and write alone, and the
// time of reading a 64 MiB float master. rawprep's I/O
// floor is this program run as `bench_night_calibration --io-floor dark
// flat prefix frame...`: the masters and every frame read and every output
// written through rawprep's own block transfers, with no arithmetic, in a
// process of its own as rawprep is; it is paired with rawprep in the rounds.
// Runs in the current directory (run-bench.sh gives a scratch one).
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
const int frames = 10, rounds = 3, repeats = 5;
const std::string scripts = std::string(PK_SOURCE_DIR) + "/bench";

void check(int status, const char *what)
{
    if (status != 0) {
        fprintf(stderr, "night_calibration: %s failed with CFITSIO status %d\n", what, status);
        exit(1);
    }
}

void write_image(const std::string &name, int bitpix, const std::vector<float> &plane,
                 bool pointing)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {side, side};
    ffinit(&f, ("!" + name).c_str(), &status);
    ffcrim(f, bitpix, 2, naxes, &status);
    double exptime = 60.0;
    ffpky(f, TDOUBLE, "EXPTIME", &exptime, "seconds", &status);
    if (pointing) {
        ffpky(f, TSTRING, "OBJCTRA", (void *)"05 35 17.3", nullptr, &status);
        ffpky(f, TSTRING, "OBJCTDEC", (void *)"-05 23 28", nullptr, &status);
        ffpky(f, TSTRING, "LST", (void *)"04 12 10", nullptr, &status);
    }
    write_image_plane(f, plane.data(), naxes, &status);
    ffclos(f, &status);
    check(status, "writing the night");
}

std::string frame_name(int i)
{
    char name[32];
    snprintf(name, sizeof name, "light_%02d.fit", i);
    return name;
}

std::string frame_list()
{
    std::string list;
    for (int i = 0; i < frames; i++) {
        list += ' ';
        list += frame_name(i);
    }
    return list;
}

// Star fields over a dark of 300 with a fixed pattern, and a vignetted flat.
void write_night()
{
    pkbench::PLANE sky = pkbench::star_field(side, side, 11);
    std::vector<float> dark(side * side), flat(side * side), light(side * side);
    for (long y = 0; y < side; y++)
        for (long x = 0; x < side; x++) {
            long i = x + y * side;
            double r2 = ((x - side / 2.0) * (x - side / 2.0) + (y - side / 2.0) * (y - side / 2.0)) /
                        (side * side / 4.0);
            dark[i] = 300.0f + (float)((i * 7919) % 23);
            flat[i] = (float)(25000.0 * (1.0 - 0.25 * r2)) + (float)((i * 104729) % 101);
        }
    write_image("dark.fit", FLOAT_IMG, dark, false);
    write_image("flat.fit", FLOAT_IMG, flat, false);
    for (int n = 0; n < frames; n++) {
        for (long i = 0; i < side * side; i++)
            light[i] = std::min(65535.0f, sky[i] * flat[i] / 25000.0f + dark[i] + 7.0f * n);
        write_image(frame_name(n), USHORT_IMG, light, true);
    }
}

bool python_has(const char *modules)
{
    std::string cmd = std::string("/usr/bin/python3 -c 'import ") + modules + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Seconds of one run of a shell command; the outputs it made (named by
// `outputs`, a shell pattern) are removed after the clock stops.
double time_command(const std::string &cmd, const std::string &outputs)
{
    auto t0 = std::chrono::steady_clock::now();
    if (std::system((cmd + " > /dev/null").c_str()) != 0) {
        fprintf(stderr, "night_calibration: failed: %s\n", cmd.c_str());
        exit(1);
    }
    double s = pkbench::seconds_since(t0);
    std::system(("rm -rf " + outputs).c_str());
    return s;
}

template <typename F>
double best_of(int n, F job)
{
    double best = 1e30;
    for (int i = 0; i < n; i++) {
        auto t0 = std::chrono::steady_clock::now();
        job();
        best = std::min(best, pkbench::seconds_since(t0));
    }
    return best;
}

fitsfile *open_input(const std::string &name)
{
    int status = 0;
    fitsfile *f = nullptr;
    ffopen(&f, name.c_str(), READONLY, &status);
    check(status, "opening");
    return f;
}

// A whole plane through read_first_plane (malloc'ed, for the arithmetic).
float *read_plane(const std::string &name)
{
    fitsfile *f = open_input(name);
    int status = 0;
    long naxes[2];
    float *plane = read_first_plane(f, name.c_str(), naxes, &status);
    ffclos(f, &status);
    check(status, "reading");
    return plane;
}

// The three ways of reading a 16-bit or float file into a float plane: the
// block transfers into a plane kept from read to read, as rawprep keeps it,
double read_blocks(const std::string &name)
{
    static float *kept = nullptr;
    static long count = 0;
    return best_of(repeats, [&] {
        fitsfile *f = open_input(name);
        int status = 0;
        long naxes[2];
        kept = read_image_plane_into(f, name.c_str(), naxes, 1, kept, &count, &status);
        ffclos(f, &status);
        check(status, "block reading");
    });
}

// CFITSIO converting every pixel,
double read_cfitsio_float(const std::string &name, std::vector<float> &plane)
{
    return best_of(repeats, [&] {
        fitsfile *f = open_input(name);
        int status = 0, anynul = 0;
        float nulval = 0;
        ffgpv(f, TFLOAT, 1, (LONGLONG)plane.size(), &nulval, plane.data(), &anynul, &status);
        ffclos(f, &status);
        check(status, "TFLOAT reading");
    });
}

// and CFITSIO's 16-bit transfers in chunks with the conversion outside.
double read_cfitsio_ushort(const std::string &name, std::vector<float> &plane)
{
    std::vector<uint16_t> chunk(65536);
    return best_of(repeats, [&] {
        fitsfile *f = open_input(name);
        int status = 0, anynul = 0;
        uint16_t nulval = 0;
        for (size_t k0 = 0; k0 < plane.size(); k0 += chunk.size()) {
            ffgpv(f, TUSHORT, (LONGLONG)k0 + 1, (LONGLONG)chunk.size(), &nulval, chunk.data(),
                  &anynul, &status);
            for (size_t k = 0; k < chunk.size(); k++)
                plane[k0 + k] = chunk[k];
        }
        ffclos(f, &status);
        check(status, "TUSHORT reading");
    });
}

// The three ways of writing a float plane into a new 16-bit file.
template <typename W>
double write_16_bit(W write)
{
    return best_of(repeats, [&] {
        fitsfile *f = nullptr;
        int status = 0;
        long naxes[2] = {side, side};
        ffinit(&f, "!written.fit", &status);
        ffcrim(f, USHORT_IMG, 2, naxes, &status);
        write(f, &status);
        ffclos(f, &status);
        check(status, "writing");
    });
}

// rawprep's pass over a frame: read, dark, flat and limit, written, one
// block of pixels after another (imgcore/calibrate.h).
double calibrate_in_blocks(const std::string &light, const float *dark, const float *flat)
{
    PIXEL_STEPS steps;
    steps.dark = dark;
    steps.flat = flat;
    steps.limit = true;
    return best_of(repeats, [&] {
        fitsfile *in = open_input(light), *out = nullptr;
        int status = 0;
        long naxes[2] = {side, side};
        ffinit(&out, "!written.fit", &status);
        ffcrim(out, USHORT_IMG, 2, naxes, &status);
        calibrate_blocks(in, out, side * side, &steps, &status);
        ffclos(out, &status);
        ffclos(in, &status);
        check(status, "calibrating in blocks");
    });
}

void where_the_time_goes()
{
    std::vector<float> plane(side * side);
    const std::string light = frame_name(0);
    double rb = read_blocks(light), rf = read_cfitsio_float(light, plane),
           ru = read_cfitsio_ushort(light, plane);
    long naxes[2] = {side, side};
    float *dark = read_plane("dark.fit"), *flat = read_plane("flat.fit");
    normalize(flat, naxes);
    std::vector<float> work(plane);
    double arith = best_of(repeats, [&] {
        work = plane;
        image_sub(work.data(), dark, naxes, 0);
        image_div(work.data(), flat, naxes);
        image_limit(work.data(), 0.0f, 65535.0f, naxes);
    });
    double copy = best_of(repeats, [&] { work = plane; });
    double wb = write_16_bit([&](fitsfile *f, int *status) {
        write_image_plane(f, work.data(), naxes, status);
    });
    double wf = write_16_bit([&](fitsfile *f, int *status) {
        long first[2] = {1, 1};
        ffppx(f, TFLOAT, first, (LONGLONG)work.size(), work.data(), status);
    });
    std::vector<uint16_t> words(work.size());
    double wu = write_16_bit([&](fitsfile *f, int *status) {
        long first[2] = {1, 1};
        ushort_from_float(work.data(), (long)work.size(), words.data());
        ffppx(f, TUSHORT, first, (LONGLONG)words.size(), words.data(), status);
    });
    double both = calibrate_in_blocks(light, dark, flat);
    free(dark);
    free(flat);
    fs::remove("written.fit");
    printf("per frame, in process, best of %d:\n", repeats);
    printf("  read 16-bit:  blocks %.3f s | CFITSIO TFLOAT %.3f s | CFITSIO TUSHORT + own conversion %.3f s\n",
           rb, rf, ru);
    printf("  dark, flat and limit arithmetic %.3f s (of which copying the plane for the rerun %.3f s)\n",
           arith, copy);
    printf("  write 16-bit: blocks %.3f s | CFITSIO TFLOAT %.3f s | own conversion + CFITSIO TUSHORT %.3f s\n",
           wb, wf, wu);
    printf("  read, calibrate and write in blocks, as rawprep -d -f does: %.3f s (the block read and "
           "write alone %.3f s)\n",
           both, rb + wb);
    double mb = read_blocks("dark.fit"), mf = read_cfitsio_float("dark.fit", plane);
    double fresh = best_of(repeats, [] { free(read_plane("dark.fit")); });
    printf("64 MiB float master read: blocks %.3f s, CFITSIO TFLOAT %.3f s (%.1fx faster); "
           "into a new plane, as a tool reads it once, %.3f s\n",
           mb, mf, mf / mb, fresh);
}

// rawprep -d -f without its arithmetic: the two masters read once into new
// planes, then every frame read into a plane kept from frame to frame and
// written as a 16-bit frame with its header, as prefix + its name.
int io_floor(int argc, char **argv)
{
    int status = 0;
    long naxes[2] = {0, 0};
    float *masters[2] = {nullptr, nullptr};
    for (int m = 0; m < 2; m++) {
        fitsfile *f = open_fits_readonly(argv[m], &status);
        masters[m] = read_first_plane(f, argv[m], naxes, &status);
        ffclos(f, &status);
    }
    float *plane = nullptr;
    long count = 0;
    for (int i = 3; i < argc && status == 0; i++) {
        fitsfile *in = open_fits_readonly(argv[i], &status);
        plane = read_image_plane_into(in, argv[i], naxes, 1, plane, &count, &status);
        fitsfile *out = nullptr;
        create_new_fits(&out, (std::string("!") + argv[2] + argv[i]).c_str(), &status);
        create_new_img_from_src(out, in, naxes, USHORT_IMG);
        write_image_plane(out, plane, naxes, &status);
        close_new_fits(out, &status);
        ffclos(in, &status);
    }
    check(status, "the I/O floor");
    free(plane);
    free(masters[0]);
    free(masters[1]);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::string(argv[1]) == "--io-floor")
        return io_floor(argc - 2, argv + 2);
    write_night();
    bool numpy = python_has("numpy, astropy.io.fits");
    bool ccdproc = numpy && python_has("ccdproc");
    std::string refs = " dark.fit flat.fit ", list = frame_list();
    std::string rawprep = std::string(PK_BIN_DIR) + "/rawprep -d dark.fit -f flat.fit -w cal_" + list;
    std::string py = "/usr/bin/python3 " + scripts + "/night_calibration.py" + refs + "py_" + list;
    std::string cc = "/usr/bin/python3 " + scripts + "/night_calibration_ccdproc.py" + refs + "cc_" + list;
    std::string cp = "mkdir -p copy && cp" + list + " copy/";
    std::string floor = fs::canonical("/proc/self/exe").string() + " --io-floor" + refs + "io_" + list;
    double t_raw = 1e30, t_py = 1e30, t_cc = 1e30, t_cp = 1e30, t_floor = 1e30;
    for (int r = 0; r < rounds; r++) {
        t_raw = std::min(t_raw, time_command(rawprep, "cal_*"));
        t_floor = std::min(t_floor, time_command(floor, "io_*"));
        if (numpy)
            t_py = std::min(t_py, time_command(py, "py_*"));
        if (ccdproc)
            t_cc = std::min(t_cc, time_command(cc, "cc_*"));
        t_cp = std::min(t_cp, time_command(cp, "copy"));
    }
    printf("night_calibration: %d frames of %ld x %ld 16-bit, float dark and flat, best of %d paired rounds\n",
           frames, side, side, rounds);
    printf("  rawprep -d -f     %6.3f s\n", t_raw);
    printf("  its I/O floor     %6.3f s   rawprep takes %.2fx its time (target <= 1.5)\n", t_floor,
           t_raw / t_floor);
    if (numpy)
        printf("  numpy + astropy   %6.3f s   rawprep takes %.2fx its time (target <= 0.3)\n",
               t_py, t_raw / t_py);
    else
        printf("  numpy + astropy   skipped: python3-numpy or python3-astropy is not installed\n");
    if (ccdproc)
        printf("  ccdproc           %6.3f s   rawprep takes %.2fx its time\n", t_cc, t_raw / t_cc);
    else
        printf("  ccdproc           skipped: python3-ccdproc is not installed\n");
    printf("  cp of the frames  %6.3f s   rawprep takes %.2fx its time (target <= 3)\n", t_cp,
           t_raw / t_cp);
    where_the_time_goes();
    for (const char *name : {"dark.fit", "flat.fit"})
        fs::remove(name);
    for (int i = 0; i < frames; i++)
        fs::remove(frame_name(i));
    return 0;
}
