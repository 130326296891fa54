// masterframe: combines a night's raw calibration frames, pixel by pixel,
// into the master dark or flat that rawprep calibrates with. The frames are
// read in bands of rows, so the memory taken stays under a bound whatever
// their number, and the master appears complete or not at all.
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/combine.h"
#include "imgcore/fitsio.h"

// Settings, set from the command line.
static const char *method_name = "median";
static COMBINE_TYPE method = COMBINE_MEDIAN;
static double kappa = 3.0;
static const char *darkframe = nullptr;
static int normalise = 0;
static const char *outputname = "master.fit";
static double megabytes = 1024.0;

// Exit status when a buffer cannot be allocated, as in rawprep.
enum { EXIT_NO_MEMORY = 5 };

struct METHOD {
    const char *name;
    COMBINE_TYPE type;  // COMBINE_SIGMACLIP stands for sigma_clip with -k's kappa
};

static const METHOD methods[] = {
    {"median", COMBINE_MEDIAN}, {"mean", COMBINE_MEAN}, {"sigma", COMBINE_SIGMACLIP},
    {"robust", COMBINE_ROBUST}, {"min", COMBINE_MIN},   {"max", COMBINE_MAX},
};

// What the process holds besides its band buffers: code and libraries, and
// for every open file CFITSIO's own record buffers (about 110 kB) and file
// record. Measured peaks stay below these with some room.
static const double mebibyte = 1048576.0;
static const double base_reserve = 16 * mebibyte;
static const double per_file_reserve = 128 * 1024.0;

// Pixels of one frame in a band, at most: larger bands read no faster,
// they only add the kernel's cost of mapping in their memory.
static const long band_pixels_cap = 2 * 1024 * 1024;

// Frames up to which the median runs through a selection network; its
// work grows as n log^2 n, and beyond this a selection per pixel is faster.
static const int network_frames_max = 256;

// An input frame or the dark, open from the check of its size to the end.
struct FRAME {
    const char *name;
    fitsfile *file;
    double sum;   // of its finite pixels, less the dark, for -n
    long count;   // how many pixels were finite
    float mean;   // sum / count, what -n divides the frame by
};

// The master as it is being written: under a hidden temporary name beside
// the output, renamed to the output once it is complete.
struct OUTPUT {
    std::string path;  // the output name without a leading "!"
    bool replace;      // "!" given: an existing file is replaced
    std::string temp;
    fitsfile *file;
};

static void print_usage()
{
    printf("Usage: masterframe [-m method] [-k kappa] [-d dark] [-n] [-o output] "
           "[-M megabytes] inputfiles\n");
    printf("-m method\tmedian (default), mean, sigma, robust, min or max\n");
    printf("-k kappa\tsigma: reject values more than kappa sigma above the mean (3)\n");
    printf("-d dark\tsubtract this dark from every frame first\n");
    printf("-n\tdivide every frame by its mean first, the result to mean 1 (flats)\n");
    printf("-o output\toutput file (master.fit); !name replaces an existing file\n");
    printf("-M megabytes\tmemory bound (1024)\n");
    printf("All frames must be the same size\n");
}

static void usage_exit()
{
    print_usage();
    exit(1);
}

// ---- progress ----------------------------------------------------------

static bool progress_shown = false;

// "band k of N" on one self-overwriting line of standard error, only on a
// terminal, so that scripted output stays as it is.
static void show_band_progress(long band, long count)
{
    if (!isatty(fileno(stderr)))
        return;
    fprintf(stderr, "\rband %ld of %ld", band + 1, count);
    progress_shown = true;
}

static void end_band_progress()
{
    if (progress_shown)
        fputc('\n', stderr);
    progress_shown = false;
}

static void fail(const std::string &message)
{
    end_band_progress();
    fprintf(stderr, "%s\n", message.c_str());
    exit(1);
}

// A fatal CFITSIO status, reported on a line of its own.
static void check_status(int *status, const char *context)
{
    if (*status == 0)
        return;
    end_band_progress();
    handle_status(status, 0, context);
}

// ---- the unfinished output ---------------------------------------------

// Set while the temporary file exists, so that every way out of the
// program short of success (a fatal status, a refusal, a signal) removes it.
static std::string temp_name;
static volatile sig_atomic_t temp_exists = 0;

static void remove_temp()
{
    if (temp_exists)
        unlink(temp_name.c_str());
    temp_exists = 0;
}

static void remove_temp_on_signal(int sig)
{
    if (temp_exists)
        unlink(temp_name.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

// ---- command line ------------------------------------------------------

// A number above 0 and finite, the whole text; otherwise the run ends with
// the message.
static double positive_number(const char *text, const char *message)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || !(v > 0))
        fail(message);
    return v;
}

static void set_method(const char *name)
{
    for (const METHOD &m : methods) {
        if (strcmp(name, m.name) == 0) {
            method_name = m.name;
            method = m.type;
            return;
        }
    }
    fail(std::string("Unknown method ") + name + ": use median, mean, sigma, robust, min or max");
}

// Walks the options; returns the index of the first input file.
static int process_args(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "m:k:d:no:M:")) != -1) {
        switch (c) {
        case 'm': set_method(optarg); break;
        case 'k': kappa = positive_number(optarg, "Kappa must be a number above 0"); break;
        case 'd': darkframe = optarg; break;
        case 'n': normalise = 1; break;
        case 'o': outputname = optarg; break;
        case 'M':
            megabytes =
                positive_number(optarg, "Memory bound must be a number of megabytes above 0");
            break;
        default: usage_exit();
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "No input frames given\n");
        usage_exit();
    }
    return optind;
}

// ---- output name -------------------------------------------------------

// Ends the run as CFITSIO ends it for a file it cannot create: its status
// FILE_NOT_CREATED, the message on its stack, the "File access" context.
[[noreturn]] static void refuse_output(const std::string &message)
{
    int status = FILE_NOT_CREATED;
    ffpmsg(message.c_str());
    check_status(&status, "File access");
    exit(1);  // not reached: check_status ends the run
}

static bool path_exists(const std::string &path, bool *is_directory)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    *is_directory = S_ISDIR(st.st_mode);
    return true;
}

// The output must not exist (unless "!" was given) nor be a directory;
// checked before any frame is read, so a refusal costs nothing.
static OUTPUT plan_output(const char *name)
{
    OUTPUT out{};
    out.replace = name[0] == '!';
    out.path = name + (out.replace ? 1 : 0);
    if (out.path.empty())
        fail("Output name is empty");
    bool directory = false;
    if (path_exists(out.path, &directory)) {
        if (directory)
            refuse_output(out.path + " is a directory");
        if (!out.replace)
            refuse_output(out.path + " exists; name it !" + out.path + " to replace it");
    }
    return out;
}

// Creates the temporary file beside the output, so that the final rename
// stays on one file system, and opens it as a new FITS file.
static void create_temp(OUTPUT &out, int *status)
{
    size_t slash = out.path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : out.path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
    std::string templ = dir + "." + base + ".XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0)
        refuse_output("cannot create a file beside " + out.path + ": " + strerror(errno));
    close(fd);
    out.temp = templ;
    temp_name = templ;
    temp_exists = 1;
    // CFITSIO's "!" lets it replace the empty file that reserved the name.
    if (ffinit(&out.file, ("!" + out.temp).c_str(), status))
        check_status(status, "File access");
}

// Moves the finished file to its name. Without "!" a hard link makes the
// final step refuse a file that appeared meanwhile; file systems without
// hard links get the check and the rename instead.
static void commit_output(const OUTPUT &out)
{
    bool directory = false;
    if (!out.replace) {
        if (link(out.temp.c_str(), out.path.c_str()) == 0) {
            remove_temp();
            return;
        }
        if (errno == EEXIST || path_exists(out.path, &directory))
            refuse_output(out.path + " exists; name it !" + out.path + " to replace it");
    }
    if (rename(out.temp.c_str(), out.path.c_str()) != 0)
        refuse_output("cannot rename " + out.temp + " to " + out.path + ": " + strerror(errno));
    temp_exists = 0;
}

// ---- inputs ------------------------------------------------------------

static std::string size_text(const long naxes[2])
{
    return std::to_string(naxes[0]) + " x " + std::to_string(naxes[1]);
}

// Opens and checks every input, and the dark; every one stays open.
static std::vector<FRAME> open_frames(int first, int argc, char **argv, long naxes[2],
                                      FRAME *dark, int *status)
{
    std::vector<FRAME> frames;
    for (int i = first; i < argc; i++) {
        FRAME fr{argv[i], open_fits_readonly(argv[i], status), 0.0, 0, 1.0f};
        long size[2] = {0, 0};
        check_image_plane(fr.file, fr.name, i == first ? naxes : size, 1, status);
        check_status(status, "Read buffer");
        if (i != first && checksize(naxes, size) != 0)
            fail(std::string("Frame ") + fr.name + " is " + size_text(size) + " pixels, but " +
                 argv[first] + " is " + size_text(naxes));
        frames.push_back(fr);
    }
    if (darkframe != nullptr) {
        *dark = FRAME{darkframe, open_fits_readonly(darkframe, status), 0.0, 0, 1.0f};
        long size[2] = {0, 0};
        check_image_plane(dark->file, darkframe, size, 1, status);
        check_status(status, "Read buffer");
        if (checksize(naxes, size) != 0)
            fail(std::string("Dark frame ") + darkframe + " is " + size_text(size) +
                 " pixels, but the frames are " + size_text(naxes));
    }
    return frames;
}

// Every input stays open for the whole run; a stack of more frames than
// the soft limit of open files allows would otherwise fail to open.
static void allow_open_files(long needed)
{
    struct rlimit r {};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
        return;
    if ((rlim_t)needed + 16 > r.rlim_cur && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// ---- bands -------------------------------------------------------------

static std::string number_text(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// The buffers of one band and the rows they hold.
struct BANDS {
    long width = 0, height = 0;
    long rows = 0;    // rows per band; the last band may hold fewer
    long count = 0;   // number of bands
    std::unique_ptr<float[]> pixels;  // one block of `rows` rows per frame
    std::vector<float *> frame;       // frame k's block
    std::unique_ptr<float[]> dark;    // the dark's rows, or null
    std::unique_ptr<float[]> out;     // the combined rows
};

// Bytes a band needs per row: a row of every frame, of the dark and of
// the result.
static double bytes_per_row(long width, size_t nframes)
{
    return ((double)nframes + 2.0) * (double)width * sizeof(float);
}

// As many rows per band as the memory bound leaves room for, up to the cap.
static void plan_bands(BANDS &b, size_t nframes)
{
    double reserve = base_reserve + per_file_reserve * (double)(nframes + 2);
    double per_row = bytes_per_row(b.width, nframes);
    double rows = std::floor((megabytes * mebibyte - reserve) / per_row);
    if (rows < 1) {
        char need[32];
        snprintf(need, sizeof need, "%.2f", (reserve + per_row) / mebibyte);
        fail("A memory bound of " + number_text(megabytes) + " MB is too small for " +
             std::to_string(nframes) + " frames of width " + std::to_string(b.width) +
             ": one row needs " + need + " MB");
    }
    rows = std::min(rows, std::max(1.0, std::floor((double)band_pixels_cap / (double)b.width)));
    b.rows = rows >= (double)b.height ? b.height : (long)rows;
    b.count = (b.height + b.rows - 1) / b.rows;
}

[[noreturn]] static void out_of_memory()
{
    fprintf(stderr, "Cannot allocate the band buffers\n");
    exit(EXIT_NO_MEMORY);
}

static void allocate_bands(BANDS &b, size_t nframes, bool with_dark)
{
    long band = 0, all = 0;
    if (__builtin_mul_overflow(b.rows, b.width, &band) ||
        __builtin_mul_overflow(band, (long)nframes, &all))
        out_of_memory();
    try {
        b.pixels = std::make_unique_for_overwrite<float[]>((size_t)all);
        for (size_t k = 0; k < nframes; k++)
            b.frame.push_back(b.pixels.get() + k * band);
        if (with_dark)
            b.dark = std::make_unique_for_overwrite<float[]>((size_t)band);
        b.out = std::make_unique_for_overwrite<float[]>((size_t)band);
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

// Reads rows row0 .. row0+rows-1 of the first plane as floats, with
// BZERO/BSCALE applied and no substitution of blank pixels.
static void read_rows(fitsfile *f, long width, long row0, long rows, float *buf, int *status)
{
    read_image_pixels(f, (LONGLONG)row0 * width + 1, rows * width, buf, status);
    check_status(status, "Read buffer");
}

// Frame k's rows of a band, less the dark's rows when there is one.
static void read_frame_rows(const BANDS &b, FRAME &fr, float *buf, long row0, long rows,
                            int *status)
{
    read_rows(fr.file, b.width, row0, rows, buf, status);
    if (b.dark) {
        long naxes[2] = {b.width, rows};
        image_sub(buf, b.dark.get(), naxes, 0);
    }
}

// Accumulates the finite values, for a mean that a few blank pixels do
// not turn into NaN.
static void add_finite(const float *v, long n, double *sum, long *count)
{
    double s = *sum;
    long c = *count;
    for (long i = 0; i < n; i++) {
        if (std::isfinite(v[i])) {
            s += v[i];
            c++;
        }
    }
    *sum = s;
    *count = c;
}

// The mean of a frame as normalize takes it: summed in double, in float.
// A frame whose mean is 0, or that has no finite pixel, cannot be divided
// by it.
static float usable_mean(double sum, long count, const std::string &what)
{
    float mean = count > 0 ? (float)(sum / (double)count) : NAN;
    if (!(std::isfinite(mean) && mean != 0.0f)) {
        char text[64];
        snprintf(text, sizeof text, "%g", (double)mean);
        fail(what + " has a mean of " + text + " and cannot be normalised");
    }
    return mean;
}

static void divide(float *v, long n, float by)
{
    for (long i = 0; i < n; i++)
        v[i] = v[i] / by;
}

// First pass of -n: every frame's mean, less the dark, read band by band.
static void measure_means(BANDS &b, std::vector<FRAME> &frames, FRAME &dark, int *status)
{
    for (long band = 0; band < b.count; band++) {
        show_band_progress(band, 2 * b.count);
        long row0 = band * b.rows, rows = std::min(b.rows, b.height - row0);
        if (b.dark)
            read_rows(dark.file, b.width, row0, rows, b.dark.get(), status);
        for (FRAME &fr : frames) {
            read_frame_rows(b, fr, b.frame[0], row0, rows, status);
            add_finite(b.frame[0], rows * b.width, &fr.sum, &fr.count);
        }
    }
    for (FRAME &fr : frames)
        fr.mean = usable_mean(fr.sum, fr.count, std::string("Frame ") + fr.name);
}

// ---- combining ---------------------------------------------------------
//
// The values of one output pixel lie in the same place of every frame's
// rows, so most reductions run across a run of pixels at a time, frame
// after frame, in loops the compiler turns into vector instructions; the
// run stays in the caches while it is worked on.

// Compare-exchange pairs (lower index first) that leave element n/2 of the
// ascending order at position n/2: Batcher's odd-even merge sort for the
// next power of two, less the pairs that reach beyond n (they would only
// meet values above every other) and the pairs that position n/2 does not
// depend on.
static std::vector<std::pair<int, int>> median_network(int n)
{
    int m = 1;
    while (m < n)
        m *= 2;
    std::vector<std::pair<int, int>> pairs;
    for (int p = 1; p < m; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < m; j += 2 * k)
                for (int i = 0; i < std::min(k, m - j - k); i++)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
                        pairs.push_back({i + j, i + j + k});
    std::vector<char> needed((size_t)n, 0);
    needed[(size_t)n / 2] = 1;
    std::vector<std::pair<int, int>> kept;
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (needed[(size_t)it->first] || needed[(size_t)it->second]) {
            kept.push_back(*it);
            needed[(size_t)it->first] = needed[(size_t)it->second] = 1;
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// Scratch of the reductions, sized once for the run.
struct COMBINER {
    int n = 0;                                  // frames
    long chunk = 0;                             // pixels per run
    bool use_network = false;                   // the median's way
    std::vector<std::pair<int, int>> network;
    std::vector<uint8_t> nan, plus_zero, minus_zero;
    std::vector<long> odd;                      // pixels of the run handed to combine_values
    std::vector<float> values;                  // their lists, or every pixel's for gathering
    std::vector<double> sums;                   // the mean's
    std::vector<float *> run;                   // each frame's values of the run
};

// Everything is allocated here, before the output exists, so that no
// allocation can fail once it is being written.
static void setup_combiner(COMBINER &w, int n)
{
    try {
        w.n = n;
        w.chunk = std::clamp(16384L / n, 16L, 4096L);
        w.use_network = method == COMBINE_MEDIAN && n <= network_frames_max;
        if (w.use_network)
            w.network = median_network(n);
        for (auto *flags : {&w.nan, &w.plus_zero, &w.minus_zero})
            flags->resize((size_t)w.chunk);
        w.odd.reserve((size_t)w.chunk);
        w.values.resize((size_t)(w.chunk * n));
        w.sums.resize((size_t)w.chunk);
        w.run.resize((size_t)n);
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

// Finds the pixels of a run whose values hold a NaN or zeros of both signs
// and saves their lists. Only in the other lists does every rank have one
// bit pattern, so that any correct selection returns exactly what the
// library's sorting reductions return; the odd ones go to combine_values.
static void find_odd_pixels(COMBINER &w, float *const *frame, long m)
{
    std::fill_n(w.nan.begin(), m, 0);
    std::fill_n(w.plus_zero.begin(), m, 0);
    std::fill_n(w.minus_zero.begin(), m, 0);
    for (int k = 0; k < w.n; k++) {
        const float *v = frame[k];
        for (long c = 0; c < m; c++) {
            uint32_t bits;
            memcpy(&bits, v + c, sizeof bits);
            w.nan[c] |= (bits & 0x7fffffffu) > 0x7f800000u;
            w.plus_zero[c] |= bits == 0u;
            w.minus_zero[c] |= bits == 0x80000000u;
        }
    }
    w.odd.clear();
    for (long c = 0; c < m; c++) {
        if (!(w.nan[c] | (w.plus_zero[c] & w.minus_zero[c])))
            continue;
        float *list = w.values.data() + w.odd.size() * w.n;
        for (int k = 0; k < w.n; k++)
            list[k] = frame[k][c];
        w.odd.push_back(c);
    }
}

static void combine_odd_pixels(COMBINER &w, float *out)
{
    for (size_t i = 0; i < w.odd.size(); i++)
        out[w.odd[i]] = combine_values(method, w.n, w.values.data() + i * w.n, 0);
}

// In std::min and std::max's form, which the compiler knows as the
// processor's own vector minimum and maximum.
static void compare_exchange(float *__restrict lo, float *__restrict hi, long m)
{
    for (long c = 0; c < m; c++) {
        float x = lo[c], y = hi[c];
        lo[c] = std::min(x, y);
        hi[c] = std::max(x, y);
    }
}

// Runs the network over the frames' values in place.
static void median_run(COMBINER &w, float *const *frame, long m, float *out)
{
    for (const auto &[i, j] : w.network)
        compare_exchange(frame[i], frame[j], m);
    std::copy_n(frame[w.n / 2], m, out);
}

static void extreme_run(COMBINER &w, float *const *frame, long m, float *out)
{
    std::copy_n(frame[0], m, out);
    for (int k = 1; k < w.n; k++) {
        const float *v = frame[k];
        if (method == COMBINE_MIN)
            for (long c = 0; c < m; c++)
                out[c] = std::min(out[c], v[c]);
        else
            for (long c = 0; c < m; c++)
                out[c] = std::max(out[c], v[c]);
    }
}

// Summed in double in frame order, as combine_values sums one list.
static void mean_run(COMBINER &w, float *const *frame, long m, float *out)
{
    double *sum = w.sums.data();
    std::fill_n(sum, m, 0.0);
    for (int k = 0; k < w.n; k++) {
        const float *v = frame[k];
        for (long c = 0; c < m; c++)
            sum[c] += v[c];
    }
    for (long c = 0; c < m; c++)
        out[c] = (float)(sum[c] / w.n);
}

// Each pixel's list gathered side by side, for the reductions that walk a
// list several times: sigma_clip with -k's kappa, mean_removeoutliers, and
// the median of more frames than the network takes.
static void gathered_run(COMBINER &w, float *const *frame, long m, float *out)
{
    int n = w.n;
    for (int k = 0; k < n; k++) {
        const float *v = frame[k];
        for (long c = 0; c < m; c++)
            w.values[c * n + k] = v[c];
    }
    for (long c = 0; c < m; c++) {
        float *list = w.values.data() + c * n;
        out[c] = method == COMBINE_SIGMACLIP ? sigma_clip(n, kappa, list)
                                             : combine_values(method, n, list, 0);
    }
}

// The combined value of every pixel of a band into out. The frames' rows
// are scratch afterwards.
static void combine_band(COMBINER &w, const BANDS &b, long npix, float *out)
{
    std::vector<float *> &run = w.run;
    for (long p0 = 0; p0 < npix; p0 += w.chunk) {
        long m = std::min(w.chunk, npix - p0);
        for (size_t k = 0; k < run.size(); k++)
            run[k] = b.frame[k] + p0;
        if (w.use_network || method == COMBINE_MIN || method == COMBINE_MAX) {
            find_odd_pixels(w, run.data(), m);
            if (w.use_network)
                median_run(w, run.data(), m, out + p0);
            else
                extreme_run(w, run.data(), m, out + p0);
            combine_odd_pixels(w, out + p0);
        } else if (method == COMBINE_MEAN) {
            mean_run(w, run.data(), m, out + p0);
        } else {
            gathered_run(w, run.data(), m, out + p0);
        }
    }
}

static void write_rows(fitsfile *f, long width, long row0, long rows, float *buf, int *status)
{
    write_image_pixels(f, (LONGLONG)row0 * width + 1, rows * width, buf, status);
    check_status(status, "Image frame");
}

// Second pass: every band read, calibrated, combined and written. Returns
// the finite sum and count of the result for -n.
static void combine_frames(BANDS &b, COMBINER &w, std::vector<FRAME> &frames, FRAME &dark,
                           fitsfile *out, double *sum, long *count, int *status)
{
    long steps = normalise ? 2 * b.count : b.count;
    for (long band = 0; band < b.count; band++) {
        show_band_progress(steps - b.count + band, steps);
        long row0 = band * b.rows, rows = std::min(b.rows, b.height - row0);
        if (b.dark)
            read_rows(dark.file, b.width, row0, rows, b.dark.get(), status);
        for (size_t k = 0; k < frames.size(); k++) {
            read_frame_rows(b, frames[k], b.frame[k], row0, rows, status);
            if (normalise)
                divide(b.frame[k], rows * b.width, frames[k].mean);
        }
        combine_band(w, b, rows * b.width, b.out.get());
        if (normalise)
            add_finite(b.out.get(), rows * b.width, sum, count);
        write_rows(out, b.width, row0, rows, b.out.get(), status);
    }
}

// Last step of -n: the written master divided by its own mean, band by
// band through the file itself.
static void rescale_output(BANDS &b, fitsfile *out, float mean, int *status)
{
    float *buf = b.out.get();
    for (long band = 0; band < b.count; band++) {
        long row0 = band * b.rows, rows = std::min(b.rows, b.height - row0);
        read_rows(out, b.width, row0, rows, buf, status);
        divide(buf, rows * b.width, mean);
        write_rows(out, b.width, row0, rows, buf, status);
    }
}

// ---- header ------------------------------------------------------------

static void delete_key(fitsfile *f, const char *key)
{
    int status = 0;
    ffpmrk();
    ffdkey(f, key, &status);
    ffcmrk();
}

// The first frame's header describes the master, less how the frame
// stored its integers (BZERO, BSCALE, BLANK), which a float image does
// not have, and the checksums of the frame's data; then what was combined
// and how.
static void write_header(fitsfile *out, const std::vector<FRAME> &frames, long naxes[2],
                         int *status)
{
    create_new_img_from_src(out, frames[0].file, naxes, FLOAT_IMG);
    for (const char *key : {"BZERO", "BSCALE", "BLANK", "CHECKSUM", "DATASUM"})
        delete_key(out, key);
    int ncombine = (int)frames.size();
    ffuky(out, TINT, "NCOMBINE", &ncombine, "number of frames combined", status);
    std::string masterframe = "masterframe ";
    ffphis(out, "Generated by masterframe", status);
    ffphis(out, (masterframe + "method: " + method_name).c_str(), status);
    ffphis(out, (masterframe + "kappa: " + number_text(kappa)).c_str(), status);
    ffphis(out, (masterframe + "dark: " + (darkframe ? darkframe : "none")).c_str(), status);
    ffphis(out, (masterframe + "normalised: " + (normalise ? "yes" : "no")).c_str(), status);
    for (const FRAME &fr : frames)
        ffphis(out, (masterframe + "input: " + fr.name).c_str(), status);
    check_status(status, "Image frame");
}

static void close_frames(std::vector<FRAME> &frames, FRAME &dark, int *status)
{
    for (FRAME &fr : frames)
        ffclos(fr.file, status);
    if (dark.file != nullptr)
        ffclos(dark.file, status);
    check_status(status, "Image close");
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    int status = 0;
    ffcmsg();
    OUTPUT out = plan_output(outputname);
    allow_open_files(argc - first + 1);

    BANDS b;
    long naxes[2] = {0, 0};
    FRAME dark{nullptr, nullptr, 0.0, 0, 1.0f};
    std::vector<FRAME> frames = open_frames(first, argc, argv, naxes, &dark, &status);
    b.width = naxes[0];
    b.height = naxes[1];
    plan_bands(b, frames.size());
    allocate_bands(b, frames.size(), dark.file != nullptr);
    COMBINER w;
    setup_combiner(w, (int)frames.size());
    if (normalise)
        measure_means(b, frames, dark, &status);

    atexit(remove_temp);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, remove_temp_on_signal);
    create_temp(out, &status);
    write_header(out.file, frames, naxes, &status);
    double sum = 0.0;
    long count = 0;
    combine_frames(b, w, frames, dark, out.file, &sum, &count, &status);
    end_band_progress();
    if (normalise)
        rescale_output(b, out.file, usable_mean(sum, count, "The combined frame"), &status);
    ffclos(out.file, &status);
    check_status(&status, "Output image close");
    close_frames(frames, dark, &status);
    commit_output(out);
    return 0;
}
