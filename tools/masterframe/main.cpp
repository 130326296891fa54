// masterframe: combines a night's raw calibration frames, pixel by pixel,
// into the master bias, dark or flat that rawprep calibrates with, and the
// defect map of the pixels no master calibrates. The frames are read in
// bands of rows, so the memory taken stays under a bound whatever their
// number, and the master appears complete or not at all.
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/calibrate.h"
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
static bool clipped = false;  // -m clip: clipped_mean in place of a COMBINE_TYPE
static const char *biasframe = nullptr;  // -z: a master bias taken from every frame first
static int exposures = 0;                // -E: one EXPTIME for darks and biases, means recorded
static int overscan_degree = OVERSCAN_OFF;  // -O: or OVERSCAN_MEDIAN, or a degree 0 .. 5
static const char *biassec = nullptr;    // -V: overscan section in place of BIASSEC
static const char *trimsec = nullptr;    // -t: trim section in place of TRIMSEC
static const char *defectmap = nullptr;  // -r: the defect map written or brought up to date
static double hot_sigmas = HOT_SIGMAS_DEFAULT;        // -H
static double cold_fraction = COLD_FRACTION_DEFAULT;  // -C

// Exit status when a buffer cannot be allocated, as in rawprep.
enum { EXIT_NO_MEMORY = 5 };

struct METHOD {
    const char *name;
    COMBINE_TYPE type;  // COMBINE_SIGMACLIP stands for sigma_clip with -k's kappa
    bool clipped;       // clipped_mean with -k's kappa instead
};

static const METHOD methods[] = {
    {"median", COMBINE_MEDIAN, false}, {"mean", COMBINE_MEAN, false},
    {"sigma", COMBINE_SIGMACLIP, false}, {"robust", COMBINE_ROBUST, false},
    {"min", COMBINE_MIN, false}, {"max", COMBINE_MAX, false},
    {"clip", COMBINE_MEAN, true},
};

// Where a frame's pixels lie in its file: all of it, or the trim section
// less the overscan levels of its lines.
struct LAYOUT {
    long raw[2] = {0, 0};        // the image as stored
    bool trimmed = false;
    SECTION trim{};              // the pixels kept, when trimmed
    std::vector<double> levels;  // overscan level per stored row (or column); empty: none
    int by_row = 1;
};

// An input frame, the bias or the dark, open from the check of its size to
// the end.
struct FRAME {
    const char *name;
    fitsfile *file;
    double sum;   // of its finite pixels, less the dark, for -n
    long count;   // how many pixels were finite
    float mean;   // sum / count, what -n divides the frame by
    LAYOUT layout{};
    int exposure = EXPOSURE_MISSING;  // read_exposure's verdict
    double exptime = 0.0;             // seconds
    double temperature = NO_TEMPERATURE;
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

// --help: the usage, then the options it does not list.
static void print_help(FILE *to)
{
    print_usage(to);
    fprintf(to, "-m clip\tmean after clipping both sides about the median until nothing changes\n");
    fprintf(to, "-z bias\tsubtract this master bias from every frame first (the master says ZEROCOR)\n");
    fprintf(to, "-E\tdarks and biases of one EXPTIME (1 %%); the master gets the mean EXPTIME and temperature\n");
    fprintf(to, "-O mode\tsubtract the overscan: median per row, or a polynomial of degree 0..5\n");
    fprintf(to, "-V sec\toverscan section [x1:x2,y1:y2] in place of BIASSEC\n");
    fprintf(to, "-t sec\ttrim to this section in place of TRIMSEC\n");
    fprintf(to, "-r map\twrite the defect map, or add to it: hot pixels of a dark, cold of a flat (-n)\n");
    fprintf(to, "-H sigmas\thot: this many robust sigmas above the median (5)\n");
    fprintf(to, "-C fraction\tcold: below this fraction of the local median (0.5)\n");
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
            clipped = m.clipped;
            return;
        }
    }
    fail(std::string("Unknown method ") + name + ": use median, mean, sigma, robust, min or max");
}

// -O's value: "median", or a polynomial degree 0 .. 5.
static int overscan_mode(const char *text)
{
    int mode = parse_overscan_mode(text);
    if (mode < OVERSCAN_MEDIAN)
        fail("Overscan mode must be median or a polynomial degree of 0 to 5");
    return mode;
}

static void require_section_text(const char *text, const char *what)
{
    SECTION s{};
    if (text != nullptr && parse_section(text, &s) != 0)
        fail(std::string(what) + " must read [x1:x2,y1:y2]");
}

// The settings of the new steps that only make sense together.
static void check_calibration_options(bool thresholds_given)
{
    if (biassec != nullptr && overscan_degree == OVERSCAN_OFF)
        overscan_degree = OVERSCAN_MEDIAN;  // an overscan section asks for the overscan
    require_section_text(biassec, "Overscan section");
    require_section_text(trimsec, "Trim section");
    if (thresholds_given && defectmap == nullptr)
        fail("The defect thresholds (-H, -C) are for a defect map (-r)");
    if (!(cold_fraction < 1.0))
        fail("Cold fraction must be a number above 0 and below 1");
}

// Walks the options; returns the index of the first input file.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "masterframe", print_help))
        exit(0);
    int c;
    bool thresholds_given = false;
    while ((c = getopt(argc, argv, "m:k:d:no:M:Kz:EO:V:t:r:H:C:")) != -1) {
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
        case 'z': biasframe = optarg; break;
        case 'E': exposures = 1; break;
        case 'O': overscan_degree = overscan_mode(optarg); break;
        case 'V': biassec = optarg; break;
        case 't': trimsec = optarg; break;
        case 'r': defectmap = optarg; break;
        case 'H':
            hot_sigmas = positive_number(optarg, "Hot threshold must be a number of sigmas above 0");
            thresholds_given = true;
            break;
        case 'C':
            cold_fraction = positive_number(optarg, "Cold fraction must be a number above 0 and below 1");
            thresholds_given = true;
            break;
        default: usage_exit();
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "No input frames given\n");
        usage_exit();
    }
    check_calibration_options(thresholds_given);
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

// The overscan levels and the trim section of a frame of raw pixels, as
// the options and its header give them. Returns "" or the reason the frame
// cannot be used; *status is set when its strip cannot be read.
static std::string lay_out_frame(FRAME *fr, const long raw[2], int *status)
{
    LAYOUT &l = fr->layout;
    l.raw[0] = raw[0];
    l.raw[1] = raw[1];
    std::string source, problem;
    if (overscan_degree != OVERSCAN_OFF) {
        const char *keys[] = {"BIASSEC"};
        SECTION strip{};
        int found = find_frame_section(fr->file, fr->name, raw, biassec, "-V", keys, 1, &strip,
                                       &source, &problem);
        if (found != 0)
            return found > 0 ? std::string("Frame ") + fr->name +
                                   " has no BIASSEC, and no overscan section was given (-V)"
                             : problem;
        l.by_row = overscan_by_row(&strip);
        l.levels.resize((size_t)(l.by_row ? raw[1] : raw[0]));
        int result = read_overscan_levels(fr->file, raw, &strip, overscan_degree,
                                          l.levels.data(), status);
        std::string where = "The overscan " + section_text(&strip) + " of " + fr->name;
        if (result == -2)
            return where + " holds no valid pixel";
        if (result != 0 && result != -4)
            return where + " has too few lines for a polynomial of degree " +
                   std::to_string(overscan_degree);
    }
    if (trimsec != nullptr || overscan_degree != OVERSCAN_OFF) {
        const char *keys[] = {"TRIMSEC", "DATASEC"};
        int found = find_frame_section(fr->file, fr->name, raw, trimsec, "-t", keys, 2, &l.trim,
                                       &source, &problem);
        if (found < 0)
            return problem;
        l.trimmed = found == 0;
    }
    return "";
}

// The size of a frame's pixels once laid out.
static void kept_size(const LAYOUT &l, long naxes[2])
{
    naxes[0] = l.trimmed ? l.trim.x2 - l.trim.x1 + 1 : l.raw[0];
    naxes[1] = l.trimmed ? l.trim.y2 - l.trim.y1 + 1 : l.raw[1];
}

// A frame that failed its check: with -K it is left out (closed, its
// reason printed, status 1), without it the run ends with the message.
static int refuse_frame(FRAME *fr, const std::string &message, int *status)
{
    if (!keep_going)
        fail(message);
    fprintf(stderr, "%s\n", message.c_str());
    ffclos(fr->file, status);
    *status = 0;
    return 1;
}

// A CFITSIO failure of one input: the run ends, or with -K the input is
// left out with the status it would have ended the run with.
static int frame_failure(FRAME *fr, int *status)
{
    end_band_progress();
    int code = exit_status_for(*status);
    handle_status(status, keep_going, fr->file ? "Read buffer" : "File access");
    if (fr->file != nullptr)
        ffclos(fr->file, status);
    *status = 0;
    return code;
}

// Opens one input and checks its plane against the size of the reference,
// the first usable input; without a reference this input sets the size.
// Returns 0, or the status a run ends with for this input (its reasons
// printed): with -K the input is then left out, without it the run ends
// here.
static int open_frame(const char *name, const char *reference, long naxes[2], FRAME *fr,
                      int *status)
{
    *fr = FRAME{name, nullptr, 0.0, 0, 1.0f};
    long size[2] = {0, 0};
    fr->file = open_image_readonly(name, status);
    if (fr->file != nullptr)
        check_image_plane(fr->file, name, size, 1, status);
    if (*status != 0)
        return frame_failure(fr, status);
    std::string problem = lay_out_frame(fr, size, status);
    if (*status != 0)
        return frame_failure(fr, status);
    if (!problem.empty())
        return refuse_frame(fr, problem, status);
    kept_size(fr->layout, size);
    if (reference == nullptr) {
        naxes[0] = size[0];
        naxes[1] = size[1];
    } else if (checksize(naxes, size) != 0) {
        return refuse_frame(fr, std::string("Frame ") + name + " is " + size_text(size) +
                                    " pixels, but " + reference + " is " + size_text(naxes),
                            status);
    }
    fr->exposure = read_exposure(fr->file, &fr->exptime);
    fr->temperature = frame_temperature(fr->file);
    return 0;
}

// A master taken from every frame (the bias, the dark): its size must be
// the frames' size once they are laid out.
static void open_master(FRAME *m, const char *name, const char *what, const long naxes[2],
                        int *status)
{
    *m = FRAME{name, open_fits_readonly(name, status), 0.0, 0, 1.0f};
    long size[2] = {0, 0};
    check_image_plane(m->file, name, size, 1, status);
    check_status(status, "Read buffer");
    long frames[2] = {naxes[0], naxes[1]};
    if (checksize(frames, size) != 0)
        fail(std::string(what) + " " + name + " is " + size_text(size) +
             " pixels, but the frames are " + size_text(frames));
}

// ---- exposures -----------------------------------------------------------

// The exposure the frames share: the median of those that have one.
static double common_exposure(const std::vector<FRAME> &frames)
{
    std::vector<double> seconds;
    for (const FRAME &fr : frames)
        if (fr.exposure == EXPOSURE_USABLE)
            seconds.push_back(fr.exptime);
    if (seconds.empty())
        return NAN;
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

static std::string seconds_text(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", s);
    return text;
}

static bool has_odd_exposure(const FRAME &fr, double common)
{
    return fr.exposure == EXPOSURE_USABLE && std::isfinite(common) &&
           exposures_differ(fr.exptime, common);
}

// Why a dark or bias cannot join the others under -E; "" when it can.
static std::string exposure_problem(const FRAME &fr, double common)
{
    if (has_odd_exposure(fr, common))
        return std::string("Frame ") + fr.name + " has EXPTIME " + seconds_text(fr.exptime) +
               ", but the frames " + seconds_text(common) +
               ": darks and biases are combined from one exposure (within 1 %)";
    if (fr.exposure == EXPOSURE_MISSING)
        return std::string("Frame ") + fr.name + " has no EXPTIME, which -E needs";
    if (fr.exposure == EXPOSURE_ABSURD)
        return std::string("Frame ") + fr.name + " has an EXPTIME that is no time in seconds";
    return "";
}

// Darks and biases (frames combined without -n) of another exposure than
// the others: with -E refused (left out with -K), without it named in one
// warning.
static void check_exposures(std::vector<FRAME> &frames, int *left_out, int *status)
{
    if (normalise)
        return;
    double common = common_exposure(frames);
    std::vector<FRAME> kept;
    std::string first;
    int odd = 0;
    for (FRAME &fr : frames) {
        if (exposures) {
            std::string problem = exposure_problem(fr, common);
            if (problem.empty()) {
                kept.push_back(fr);
                continue;
            }
            refuse_frame(&fr, problem, status);
            fprintf(stderr, "masterframe: %s left out (status 1)\n", fr.name);
            if (*left_out == 0)
                *left_out = 1;
            continue;
        }
        kept.push_back(fr);
        if (has_odd_exposure(fr, common) && odd++ == 0)
            first = std::string(fr.name) + " has EXPTIME " + seconds_text(fr.exptime) +
                    ", the frames " + seconds_text(common);
    }
    if (odd > 0)
        fprintf(stderr,
                "masterframe: warning: %s%s (more than 1 %% apart; -E refuses such frames)\n",
                first.c_str(), odd > 1 ? (" and " + std::to_string(odd - 1) + " more").c_str() : "");
    frames = kept;
    if (frames.empty())
        fail("No usable input frames");
}

// Opens and checks every input, the bias and the dark; every one stays
// open. With -K the inputs that fail are named and left out, and
// *left_out is the status of the first of them.
static std::vector<FRAME> open_frames(int first, int argc, char **argv, long naxes[2],
                                      FRAME *bias, FRAME *dark, int *left_out, int *status)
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
    check_exposures(frames, left_out, status);
    if (biasframe != nullptr)
        open_master(bias, biasframe, "Bias frame", naxes, status);
    if (darkframe != nullptr)
        open_master(dark, darkframe, "Dark frame", naxes, status);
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

// As many rows per band as the memory bound leaves room for: rows of
// `buffers` frames (the frames, and a bias like one more) of the widest
// stored row.
static BAND_PLAN plan_band_rows(size_t nframes, size_t buffers, const long naxes[2])
{
    BAND_PLAN plan{};
    if (plan_bands((long)buffers, naxes[0], naxes[1], megabytes, &plan) != 0) {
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
    COMBINER *w = clipped ? init_clipping_combiner(kappa, (int)nframes)
                          : init_combiner(method, kappa, (int)nframes);
    if (w == nullptr)
        out_of_memory();
    return w;
}

// The widest row an input stores; the band buffers hold rows of it.
static long stored_width(const std::vector<FRAME> &frames, long width)
{
    for (const FRAME &fr : frames)
        width = std::max(width, fr.layout.raw[0]);
    return width;
}

// What every frame loses before it is combined: the rows of the bias and
// of the dark, of a band. A dark that still holds the bias (no ZEROCOR)
// loses it first, so that the frames lose it only once.
struct MASTERS {
    FRAME bias{nullptr, nullptr, 0.0, 0, 1.0f};
    FRAME dark{nullptr, nullptr, 0.0, 0, 1.0f};
    float *bias_rows = nullptr;  // with a bias; the dark's rows are in the band buffers
    bool dark_has_bias = false;
};

// Reads rows row0 .. row0+rows-1 of the first plane as floats, with
// BZERO/BSCALE applied and no substitution of blank pixels.
static void read_rows(fitsfile *f, long width, long row0, long rows, float *buf, int *status)
{
    read_image_pixels(f, (LONGLONG)row0 * width + 1, rows * width, buf, status);
    check_status(status, "Read buffer");
}

static void read_master_rows(MASTERS &m, BAND_BUFFERS &b, long width, long row0, long rows,
                             int *status)
{
    if (m.bias_rows != nullptr)
        read_rows(m.bias.file, width, row0, rows, m.bias_rows, status);
    if (b.dark != nullptr) {
        read_rows(m.dark.file, width, row0, rows, b.dark, status);
        if (m.dark_has_bias) {
            long naxes[2] = {width, rows};
            image_sub(b.dark, m.bias_rows, naxes, 0);
        }
    }
}

// Rows of a band of a frame whose pixels are laid out (overscan, trim):
// the stored rows behind them, less their overscan levels, cut to the
// trim section's columns.
static void read_laid_out_rows(const LAYOUT &l, fitsfile *f, float *buf, long row0, long rows,
                               int *status)
{
    long stored_row0 = (l.trimmed ? l.trim.y1 - 1 : 0) + row0;
    read_rows(f, l.raw[0], stored_row0, rows, buf, status);
    if (!l.levels.empty())
        subtract_levels(buf, l.raw[0], stored_row0, rows, l.levels.data(), l.by_row);
    if (l.trimmed) {
        long size[2] = {l.raw[0], rows};
        SECTION columns = {l.trim.x1, l.trim.x2, 1, rows};
        trim_plane(buf, size, &columns);
    }
}

// Frame k's rows of a band, less the bias's and the dark's rows when there
// are any.
static void read_frame_rows(long width, const MASTERS &m, const BAND_BUFFERS &b, FRAME &fr,
                            float *buf, long row0, long rows, int *status)
{
    if (fr.layout.trimmed || !fr.layout.levels.empty())
        read_laid_out_rows(fr.layout, fr.file, buf, row0, rows, status);
    else
        read_rows(fr.file, width, row0, rows, buf, status);
    long naxes[2] = {width, rows};
    if (m.bias_rows != nullptr)
        image_sub(buf, m.bias_rows, naxes, 0);
    if (b.dark)
        image_sub(buf, b.dark, naxes, 0);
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

// First pass of -n: every frame's mean, less the bias and dark, read band
// by band.
static void measure_means(const BAND_PLAN &plan, long width, BAND_BUFFERS &b,
                          std::vector<FRAME> &frames, MASTERS &m, int *status)
{
    for (long band = 0; band < plan.count; band++) {
        show_band_progress(band, 2 * plan.count);
        long row0 = 0, rows = band_rows(&plan, band, &row0);
        read_master_rows(m, b, width, row0, rows, status);
        for (FRAME &fr : frames) {
            read_frame_rows(width, m, b, fr, b.frame[0], row0, rows, status);
            add_finite(b.frame[0], rows * width, &fr.sum, &fr.count);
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
static void combine_frames(const BAND_PLAN &plan, long width, BAND_BUFFERS &b, COMBINER *w,
                           std::vector<FRAME> &frames, MASTERS &m, fitsfile *out, double *sum,
                           long *count, int *status)
{
    long steps = normalise ? 2 * plan.count : plan.count;
    for (long band = 0; band < plan.count; band++) {
        show_band_progress(steps - plan.count + band, steps);
        long row0 = 0, rows = band_rows(&plan, band, &row0);
        read_master_rows(m, b, width, row0, rows, status);
        for (size_t k = 0; k < frames.size(); k++) {
            read_frame_rows(width, m, b, frames[k], b.frame[k], row0, rows, status);
            if (normalise)
                divide(b.frame[k], rows * width, frames[k].mean);
        }
        combine_band(w, b.frame, rows * width, b.out);
        if (normalise)
            add_finite(b.out, rows * width, sum, count);
        write_rows(out, width, row0, rows, b.out, status);
    }
}

// Last step of -n: the written master divided by its own mean, band by
// band through the file itself.
static void rescale_output(const BAND_PLAN &plan, long width, BAND_BUFFERS &b, fitsfile *out,
                           float mean, int *status)
{
    for (long band = 0; band < plan.count; band++) {
        long row0 = 0, rows = band_rows(&plan, band, &row0);
        read_rows(out, width, row0, rows, b.out, status);
        divide(b.out, rows * width, mean);
        write_rows(out, width, row0, rows, b.out, status);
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

static std::string overscan_history(const LAYOUT &l)
{
    std::string line = l.by_row ? "row" : "column";
    std::string how = overscan_degree == OVERSCAN_MEDIAN
                          ? "median per " + line
                          : "degree " + std::to_string(overscan_degree) + " fit per " + line;
    std::string where = biassec ? std::string("-V ") + biassec : std::string("BIASSEC");
    return "masterframe overscan: " + where + ", " + how;
}

// The mean of the frames' EXPTIME and sensor temperatures (of those that
// have one), written over the first frame's: the master then describes
// the frames it was made of, as a library of masters needs.
static void record_exposure(fitsfile *out, const std::vector<FRAME> &frames, int *status)
{
    double seconds = 0.0, degrees = 0.0;
    int timed = 0, measured = 0;
    for (const FRAME &fr : frames) {
        if (fr.exposure == EXPOSURE_USABLE) {
            seconds += fr.exptime;
            timed++;
        }
        if (fr.temperature != NO_TEMPERATURE) {
            degrees += fr.temperature;
            measured++;
        }
    }
    std::string line = "masterframe exposure:";
    if (timed > 0) {
        ffukyd(out, "EXPTIME", seconds / timed, -15, "mean of the frames combined, seconds",
               status);
        line += " EXPTIME " + seconds_text(seconds / timed) + ",";
    }
    if (measured > 0) {
        ffukyd(out, "CCD-TEMP", degrees / measured, -6,
               "mean sensor temperature of the frames combined, C", status);
        line += " " + number_text(degrees / measured) + " C,";
    }
    ffphis(out, (line + " means of " + std::to_string(frames.size()) + " frames").c_str(),
           status);
}

// What the new steps did, recorded after the settings: overscan, trim,
// bias, exposures.
static void record_calibration(fitsfile *out, const std::vector<FRAME> &frames, int *status)
{
    const LAYOUT &l = frames[0].layout;
    if (!l.levels.empty())
        ffphis(out, overscan_history(l).c_str(), status);
    if (l.trimmed) {
        std::string where = trimsec ? std::string("-t") : std::string("TRIMSEC or DATASEC");
        ffphis(out, ("masterframe trim: " + where + " " + section_text(&l.trim)).c_str(), status);
        update_trimmed_header(out, &l.trim);
    }
    if (biasframe != nullptr) {
        ffphis(out, (std::string("masterframe bias: ") + biasframe).c_str(), status);
        ffukys(out, "ZEROCOR", biasframe, "bias frame subtracted", status);
    }
    if (exposures)
        record_exposure(out, frames, status);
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
    record_calibration(out, frames, status);
    for (const FRAME &fr : frames)
        ffphis(out, (masterframe + "input: " + fr.name).c_str(), status);
    check_status(status, "Image frame");
}

// ---- defect map ----------------------------------------------------------

// The defect map being written: a new one, or the one named brought up to
// date with this master's defects (its flags kept).
struct MAPFILE {
    OUTPUT out;
    bool update = false;  // an existing map is read and kept
    fitsfile *old = nullptr;
    std::vector<uint8_t> flags;
    long kept = 0;        // flags the old map held
};

// Named without "!", an existing map is brought up to date; with it the
// map starts afresh. A directory is refused before any frame is read.
static MAPFILE plan_map(const char *name)
{
    MAPFILE m;
    m.out.replace = true;
    m.out.path = name + (name[0] == '!' ? 1 : 0);
    if (m.out.path.empty())
        fail("Defect map name is empty");
    bool directory = false;
    if (path_exists(m.out.path, &directory)) {
        if (directory)
            refuse_output(m.out.path + " is a directory");
        m.update = name[0] != '!';
    }
    return m;
}

// The flags of the map being brought up to date, which must have the
// master's size.
static void read_old_map(MAPFILE &m, const long naxes[2], int *status)
{
    m.old = open_fits_readonly(m.out.path.c_str(), status);
    long size[2] = {0, 0};
    float *plane = read_first_plane(m.old, m.out.path.c_str(), size, status);
    check_status(status, "Read buffer");
    long master[2] = {naxes[0], naxes[1]};
    if (checksize(master, size) != 0)
        fail("Defect map " + m.out.path + " is " + size_text(size) + " pixels, but the master is " +
             size_text(master));
    map_from_plane(plane, (long)m.flags.size(), m.flags.data());
    free(plane);
    m.kept = count_flags(m.flags.data(), (long)m.flags.size(), -1);
}

// The master's hot pixels (a dark, a bias) or cold and dead ones (a flat,
// -n) added to the map's flags; the master is read back whole from its
// file. Returns the pixels newly flagged.
static long find_defects(MAPFILE &m, fitsfile *master, const long naxes[2], int *status)
{
    long n = naxes[0] * naxes[1];
    float *plane = new_plane(n);
    if (plane == nullptr)
        out_of_memory();
    read_image_pixels(master, 1, n, plane, status);
    check_status(status, "Read buffer");
    long size[2] = {naxes[0], naxes[1]};
    long added = normalise ? find_cold_pixels(plane, size, cold_fraction, m.flags.data())
                           : find_hot_pixels(plane, size, hot_sigmas, m.flags.data());
    free(plane);
    if (added < 0)
        out_of_memory();
    return added;
}

// What this run found, in the map's header and on standard error.
static void describe_map(MAPFILE &m, fitsfile *f, long added, const std::string &master,
                         int *status)
{
    long n = (long)m.flags.size();
    long hot = count_flags(m.flags.data(), n, DEFECT_HOT);
    long cold = count_flags(m.flags.data(), n, -1) - hot;
    ffukyj(f, "NHOT", hot, "hot pixels flagged 1", status);
    ffukyj(f, "NCOLD", cold, "cold and dead pixels flagged 2", status);
    std::string line = "masterframe defects: " + std::to_string(added) +
                       (normalise ? " cold or dead (below " + number_text(cold_fraction) +
                                        " of the local median) in "
                                  : " hot (" + number_text(hot_sigmas) + " robust sigmas) in ") +
                       master;
    ffphis(f, line.c_str(), status);
    fprintf(stderr, "masterframe: defect map %s: %ld hot, %ld cold or dead pixels (%ld new)\n",
            m.out.path.c_str(), hot, cold, added);
}

// Writes the map (8-bit: 0 good, 1 hot, 2 cold or dead) under its hidden
// temporary name; committed with the master.
static void write_map(MAPFILE &m, fitsfile *master, const std::string &master_name,
                      const long naxes[2], int *status)
{
    m.flags.assign((size_t)(naxes[0] * naxes[1]), DEFECT_GOOD);
    if (m.update)
        read_old_map(m, naxes, status);
    long added = find_defects(m, master, naxes, status);
    create_temp(m.out, status);
    long size[2] = {naxes[0], naxes[1]};
    if (m.old != nullptr)
        create_new_img_from_src(m.out.file, m.old, size, BYTE_IMG);
    else
        create_image(m.out.file, BYTE_IMG, 2, size, status);
    check_status(status, "Image frame");
    describe_map(m, m.out.file, added, master_name, status);
    long first[2] = {1, 1};
    ffppx(m.out.file, TBYTE, first, (LONGLONG)m.flags.size(), m.flags.data(), status);
    check_status(status, "Image frame");
    ffclos(m.out.file, status);
    check_status(status, "Output image close");
    if (m.old != nullptr)
        ffclos(m.old, status);
}

static void commit_map(MAPFILE &m)
{
    if (commit_output(&m.out.pending) != 0)
        refuse_output("cannot give the defect map its name " + m.out.path + ": " +
                      strerror(errno));
}

// ---- end ---------------------------------------------------------------

static void close_output(OUTPUT &out, int *status)
{
    ffclos(out.file, status);
    check_status(status, "Output image close");
}

static void close_frames(std::vector<FRAME> &frames, MASTERS &m, int *status)
{
    for (FRAME &fr : frames)
        ffclos(fr.file, status);
    if (m.dark.file != nullptr)
        ffclos(m.dark.file, status);
    if (m.bias.file != nullptr)
        ffclos(m.bias.file, status);
    check_status(status, "Image close");
}

// The bias's row buffer, of a band's size, and whether the dark still
// holds the bias.
static void prepare_masters(MASTERS &m, const BAND_BUFFERS &b)
{
    if (m.bias.file == nullptr)
        return;
    m.bias_rows = new_plane(b.block);
    if (m.bias_rows == nullptr)
        out_of_memory();
    m.dark_has_bias = m.dark.file != nullptr && !is_bias_subtracted(m.dark.file);
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    int status = 0;
    ffcmsg();
    OUTPUT out = plan_output(outputname);
    MAPFILE map;
    if (defectmap != nullptr)
        map = plan_map(defectmap);
    allow_open_files(argc - first + 1 + (biasframe ? 1 : 0) + (defectmap ? 1 : 0));

    long naxes[2] = {0, 0};
    MASTERS m;
    int left_out = 0;
    std::vector<FRAME> frames =
        open_frames(first, argc, argv, naxes, &m.bias, &m.dark, &left_out, &status);
    long stored[2] = {stored_width(frames, naxes[0]), naxes[1]};
    BAND_PLAN plan = plan_band_rows(frames.size(), frames.size() + (biasframe ? 1 : 0), stored);
    BAND_BUFFERS b = allocate_bands(plan, frames.size(), m.dark.file != nullptr);
    prepare_masters(m, b);
    COMBINER *w = setup_combiner(frames.size());
    long width = naxes[0];
    if (normalise)
        measure_means(plan, width, b, frames, m, &status);

    create_temp(out, &status);
    write_header(out.file, frames, naxes, &status);
    double sum = 0.0;
    long count = 0;
    combine_frames(plan, width, b, w, frames, m, out.file, &sum, &count, &status);
    end_band_progress();
    if (normalise)
        rescale_output(plan, width, b, out.file, usable_mean(sum, count, "The combined frame"),
                       &status);
    free_combiner(w);
    free_band_buffers(&b);
    free(m.bias_rows);
    if (defectmap != nullptr)
        write_map(map, out.file, out.path, naxes, &status);
    close_output(out, &status);
    close_frames(frames, m, &status);
    commit_master(out);
    if (defectmap != nullptr)
        commit_map(map);
    if (left_out != 0)
        fprintf(stderr, "masterframe: %s combined from %zu of %d frames\n", out.path.c_str(),
                frames.size(), argc - first);
    return left_out;
}
