// masterframe: combines a night's raw calibration frames, pixel by pixel,
// into the master dark or flat that rawprep calibrates with. The frames are
// read in bands of rows, so the memory taken stays under a bound whatever
// their number, and the master appears complete or not at all.
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/cli.h"
#include "imgcore/combine.h"
#include "imgcore/combine_bands.h"
#include "imgcore/fitsio.h"
#include "imgcore/output.h"

// Settings, set from the command line.
static const char *method_name = "median";
static COMBINE_TYPE method = COMBINE_MEDIAN;
static double kappa = 3.0;
static const char *darkframe = nullptr;
static int normalise = 0;
static const char *outputname = "master.fit";
static double megabytes = 1024.0;
static int keep_going = 0;  // -K: an input that fails its check is left out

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
    OUTFILE pending;   // the temporary file while it is written
    fitsfile *file;
};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: masterframe [-m method] [-k kappa] [-d dark] [-n] [-o output] "
           "[-M megabytes] [-K] inputfiles\n");
    fprintf(to, "-m method\tmedian (default), mean, sigma, robust, min or max\n");
    fprintf(to, "-k kappa\tsigma: reject values more than kappa sigma above the mean (3)\n");
    fprintf(to, "-d dark\tsubtract this dark from every frame first\n");
    fprintf(to, "-n\tdivide every frame by its mean first, the result to mean 1 (flats)\n");
    fprintf(to, "-o output\toutput file (master.fit); !name replaces an existing file\n");
    fprintf(to, "-M megabytes\tmemory bound (1024)\n");
    fprintf(to, "-K\tleave out an input that cannot be read or has another size\n");
    fprintf(to, "All frames must be the same size\n");
}

static void usage_exit()
{
    print_usage(stdout);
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
    if (answered_help_or_version(argc, argv, "masterframe", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "m:k:d:no:M:K")) != -1) {
        switch (c) {
        case 'm': set_method(optarg); break;
        case 'k': kappa = positive_number(optarg, "Kappa must be a number above 0"); break;
        case 'd': darkframe = optarg; break;
        case 'n': normalise = 1; break;
        case 'K': keep_going = 1; break;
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

// Opens the output as a new FITS file under its hidden temporary name
// beside it (imgcore/output.h), which every way out of the program short of
// success (a fatal status, a refusal, a signal) removes.
static void create_temp(OUTPUT &out, int *status)
{
    int fd = begin_output(&out.pending, out.path.c_str(), out.replace);
    if (fd < 0)
        refuse_output("cannot create a file beside " + out.path + ": " + strerror(errno));
    close(fd);
    // CFITSIO's "!" lets it replace the empty file that reserved the name.
    if (ffinit(&out.file, ("!" + out.pending.temp).c_str(), status))
        check_status(status, "File access");
    compress_if_fz(out.file, out.path, status);
}

// Moves the finished file to its name. Without "!" a file that appeared
// meanwhile is refused.
static void commit_master(OUTPUT &out)
{
    if (commit_output(&out.pending) == 0)
        return;
    if (errno == EEXIST)
        refuse_output(out.path + " exists; name it !" + out.path + " to replace it");
    refuse_output("cannot give the master its name " + out.path + ": " + strerror(errno));
}

// ---- inputs ------------------------------------------------------------

static std::string size_text(const long naxes[2])
{
    return std::to_string(naxes[0]) + " x " + std::to_string(naxes[1]);
}

// Opens one input and checks its plane against the size of the reference,
// the first usable input; without a reference this input sets the size. Returns 0, or the status a run ends with for this input (its
// reasons printed): with -K the input is then left out, without it the run
// ends here.
static int open_frame(const char *name, const char *reference, long naxes[2], FRAME *fr,
                      int *status)
{
    *fr = FRAME{name, nullptr, 0.0, 0, 1.0f};
    long size[2] = {0, 0};
    fr->file = open_image_readonly(name, status);
    if (fr->file != nullptr)
        check_image_plane(fr->file, name, reference ? size : naxes, 1, status);
    if (*status != 0) {
        end_band_progress();
        int code = exit_status_for(*status);
        handle_status(status, keep_going, fr->file ? "Read buffer" : "File access");
        if (fr->file != nullptr)
            ffclos(fr->file, status);
        *status = 0;
        return code;
    }
    if (reference != nullptr && checksize(naxes, size) != 0) {
        std::string message = std::string("Frame ") + name + " is " + size_text(size) +
                              " pixels, but " + reference + " is " + size_text(naxes);
        if (!keep_going)
            fail(message);
        fprintf(stderr, "%s\n", message.c_str());
        ffclos(fr->file, status);
        *status = 0;
        return 1;
    }
    return 0;
}

// Opens and checks every input, and the dark; every one stays open. With
// -K the inputs that fail are named and left out, and *left_out is the
// status of the first of them.
static std::vector<FRAME> open_frames(int first, int argc, char **argv, long naxes[2],
                                      FRAME *dark, int *left_out, int *status)
{
    std::vector<FRAME> frames;
    for (int i = first; i < argc; i++) {
        FRAME fr{};
        const char *reference = frames.empty() ? nullptr : frames[0].name;
        int code = open_frame(argv[i], reference, naxes, &fr, status);
        if (code == 0) {
            frames.push_back(fr);
            continue;
        }
        fprintf(stderr, "masterframe: %s left out (status %d)\n", argv[i], code);
        if (*left_out == 0)
            *left_out = code;
    }
    if (frames.empty())
        fail("No usable input frames");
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

// As many rows per band as the memory bound leaves room for.
static BAND_PLAN plan_band_rows(size_t nframes, const long naxes[2])
{
    BAND_PLAN plan{};
    if (plan_bands((long)nframes, naxes[0], naxes[1], megabytes, &plan) != 0) {
        char need[32];
        snprintf(need, sizeof need, "%.2f", (plan.reserve_bytes + plan.row_bytes) / 1048576.0);
        fail("A memory bound of " + number_text(megabytes) + " MB is too small for " +
             std::to_string(nframes) + " frames of width " + std::to_string(naxes[0]) +
             ": one row needs " + need + " MB");
    }
    return plan;
}

[[noreturn]] static void out_of_memory()
{
    fprintf(stderr, "Cannot allocate the band buffers\n");
    exit(EXIT_NO_MEMORY);
}

// Everything is allocated before the output exists, so that no allocation
// can fail once it is being written.
static BAND_BUFFERS allocate_bands(const BAND_PLAN &plan, size_t nframes, bool with_dark)
{
    BAND_BUFFERS b{};
    if (alloc_band_buffers(&plan, (long)nframes, with_dark, &b) != 0)
        out_of_memory();
    return b;
}

static COMBINER *setup_combiner(size_t nframes)
{
    COMBINER *w = init_combiner(method, kappa, (int)nframes);
    if (w == nullptr)
        out_of_memory();
    return w;
}

// Reads rows row0 .. row0+rows-1 of the first plane as floats, with
// BZERO/BSCALE applied and no substitution of blank pixels.
static void read_rows(fitsfile *f, long width, long row0, long rows, float *buf, int *status)
{
    read_image_pixels(f, (LONGLONG)row0 * width + 1, rows * width, buf, status);
    check_status(status, "Read buffer");
}

// Frame k's rows of a band, less the dark's rows when there is one.
static void read_frame_rows(const BAND_PLAN &plan, const BAND_BUFFERS &b, FRAME &fr, float *buf,
                            long row0, long rows, int *status)
{
    read_rows(fr.file, plan.width, row0, rows, buf, status);
    if (b.dark) {
        long naxes[2] = {plan.width, rows};
        image_sub(buf, b.dark, naxes, 0);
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
static void measure_means(const BAND_PLAN &plan, BAND_BUFFERS &b, std::vector<FRAME> &frames,
                          FRAME &dark, int *status)
{
    for (long band = 0; band < plan.count; band++) {
        show_band_progress(band, 2 * plan.count);
        long row0 = 0, rows = band_rows(&plan, band, &row0);
        if (b.dark)
            read_rows(dark.file, plan.width, row0, rows, b.dark, status);
        for (FRAME &fr : frames) {
            read_frame_rows(plan, b, fr, b.frame[0], row0, rows, status);
            add_finite(b.frame[0], rows * plan.width, &fr.sum, &fr.count);
        }
    }
    for (FRAME &fr : frames)
        fr.mean = usable_mean(fr.sum, fr.count, std::string("Frame ") + fr.name);
}

static void write_rows(fitsfile *f, long width, long row0, long rows, float *buf, int *status)
{
    write_image_pixels(f, (LONGLONG)row0 * width + 1, rows * width, buf, status);
    check_status(status, "Image frame");
}

// Second pass: every band read, calibrated, combined and written. Returns
// the finite sum and count of the result for -n.
static void combine_frames(const BAND_PLAN &plan, BAND_BUFFERS &b, COMBINER *w,
                           std::vector<FRAME> &frames, FRAME &dark, fitsfile *out, double *sum,
                           long *count, int *status)
{
    long steps = normalise ? 2 * plan.count : plan.count;
    for (long band = 0; band < plan.count; band++) {
        show_band_progress(steps - plan.count + band, steps);
        long row0 = 0, rows = band_rows(&plan, band, &row0);
        if (b.dark)
            read_rows(dark.file, plan.width, row0, rows, b.dark, status);
        for (size_t k = 0; k < frames.size(); k++) {
            read_frame_rows(plan, b, frames[k], b.frame[k], row0, rows, status);
            if (normalise)
                divide(b.frame[k], rows * plan.width, frames[k].mean);
        }
        combine_band(w, b.frame, rows * plan.width, b.out);
        if (normalise)
            add_finite(b.out, rows * plan.width, sum, count);
        write_rows(out, plan.width, row0, rows, b.out, status);
    }
}

// Last step of -n: the written master divided by its own mean, band by
// band through the file itself.
static void rescale_output(const BAND_PLAN &plan, BAND_BUFFERS &b, fitsfile *out, float mean,
                           int *status)
{
    for (long band = 0; band < plan.count; band++) {
        long row0 = 0, rows = band_rows(&plan, band, &row0);
        read_rows(out, plan.width, row0, rows, b.out, status);
        divide(b.out, rows * plan.width, mean);
        write_rows(out, plan.width, row0, rows, b.out, status);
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

static void close_output(OUTPUT &out, int *status)
{
    ffclos(out.file, status);
    check_status(status, "Output image close");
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

    long naxes[2] = {0, 0};
    FRAME dark{nullptr, nullptr, 0.0, 0, 1.0f};
    int left_out = 0;
    std::vector<FRAME> frames = open_frames(first, argc, argv, naxes, &dark, &left_out, &status);
    BAND_PLAN plan = plan_band_rows(frames.size(), naxes);
    BAND_BUFFERS b = allocate_bands(plan, frames.size(), dark.file != nullptr);
    COMBINER *w = setup_combiner(frames.size());
    if (normalise)
        measure_means(plan, b, frames, dark, &status);

    create_temp(out, &status);
    write_header(out.file, frames, naxes, &status);
    double sum = 0.0;
    long count = 0;
    combine_frames(plan, b, w, frames, dark, out.file, &sum, &count, &status);
    end_band_progress();
    if (normalise)
        rescale_output(plan, b, out.file, usable_mean(sum, count, "The combined frame"), &status);
    close_output(out, &status);
    close_frames(frames, dark, &status);
    commit_master(out);
    free_combiner(w);
    free_band_buffers(&b);
    if (left_out != 0)
        fprintf(stderr, "masterframe: %s combined from %zu of %d frames\n", out.path.c_str(),
                frames.size(), argc - first);
    return left_out;
}
