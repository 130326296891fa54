// stackframes: registers a night's lights on the pixel grid of a reference
// frame and stacks them into one deep image: through their WCSs where they
// are plate-solved, by their stars where they are not; or, in comet mode,
// separates a moving comet from the stars and stacks each sharp.
//
// Each frame is read whole once, registered and resampled onto the output
// grid into a private scratch file; the scratch files are then combined in
// bands of rows, so the memory taken stays under -M whatever the number of
// frames. Every output appears complete or not at all.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "astro/astro.h"
#include "astro/parser.h"
#include "imgcore/cli.h"
#include "imgcore/combine.h"
#include "imgcore/combine_bands.h"
#include "imgcore/fitsio.h"
#include "imgcore/output.h"
#include "imgcore/program.h"
#include "imgcore/progress.h"
#include "imgcore/stack.h"
#include "models/comet.h"
#include "quality/quality.h"
#include "register/grid.h"
#include "register/match.h"
#include "register/resample.h"
#include "stars/stars.h"

// Settings, set from the command line.
static const char *outputname = "stack.fit";
// Also the file whose header every output copies: open_reference keeps it open until main ends.
static const char *referencename = nullptr;  // -r; the first frame otherwise
static const char *method_name = "clip";
// Set together with method_name and clipped by set_method. clip and mean both map to COMBINE_MEAN;
// only clipped tells them apart, and reduce tests clipped before it looks at method.
static COMBINE_TYPE method = COMBINE_MEAN;
static bool clipped = true;  // -m clip: clipped_mean, both sides about the median
// Used only by clipped_mean and sigma_clip, so write_header records it in HISTORY only for those
// two methods.
static double kappa = 3.0;
static bool rigid = false;  // -R: stack_images' shift and rotation, nearest pixel
// set_kernel refuses KERNEL_NEAREST, so nearest sampling comes only from -R, which process_args
// applies after every option. A later -i therefore cannot undo -R.
static KERNEL kernel = KERNEL_LANCZOS3;
// The output grid is the reference size times this on each axis (1 to 4). Comet mode requires 1.
static int scale = 1;
// Written to output pixels where no frame has a value (m == 0 in combine_band_rows).
static float fill = 0.0f;
static const char *coveragename = nullptr;
// Checked three times: per frame before it is read (check_frame_fits), when planning bands
// (combine_scratch), and in comet mode for all frames together (load_resampled).
static double megabytes = 1024.0;
static bool match_background = false;  // -b: every frame's sky level made the reference's
static const char *targetlist = nullptr;  // -t: comet mode, motion from a moving target
static const char *targetname = nullptr;  // -O: which entry of the list
static bool tracking = false;             // -p: comet mode, motion by tracking
static double track_start[2] = {0, 0};    // FITS pixels of the first frame
// Passed to comet_stack_parts as the number of separation rounds, 1 to 20.
static int iterations = 3;
static int verbose = 0;

// Statuses passed to exit. EXIT_NO_STACK covers an unreadable reference, a missing target, and no
// frame left to stack. EXIT_BOUND means -M is too small.
enum {
    EXIT_USAGE = 1,
    EXIT_NO_STACK = 2,
    EXIT_OUTPUT = 3,
    EXIT_BOUND = 4,
    EXIT_NO_MEMORY = 5,
};

// Stars a frame registered by its stars must share with the reference.
const long MIN_PAIRS = 6;
// Spacing of the nodes at which the WCSs are evaluated; the mapping
// between them is interpolated, far below a hundredth of a pixel off.
const long MAP_STEP = 16;

// One -m choice: its name, its combine type, and whether clipped_mean replaces that type in
// reduce.
struct METHOD {
    const char *name;
    COMBINE_TYPE type;
    bool clipped;
};

// set_method stores m.name from this static table, so method_name stays valid for HISTORY and the
// summary.
static const METHOD methods[] = {
    {"clip", COMBINE_MEAN, true},         {"median", COMBINE_MEDIAN, false},
    {"mean", COMBINE_MEAN, false},        {"sigma", COMBINE_SIGMACLIP, false},
    {"robust", COMBINE_ROBUST, false},    {"min", COMBINE_MIN, false},
    {"max", COMBINE_MAX, false},          {"substack", COMBINE_SUBSTACK, false},
};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: stackframes [options] frames...\n");
    fprintf(to, "-o output\tthe stack (stack.fit); !name replaces an existing file\n");
    fprintf(to, "-r frame\treference frame whose pixel grid and WCS the stack takes (the first frame)\n");
    fprintf(to, "-m method\tclip (default), median, mean, sigma, robust, min, max or substack\n");
    fprintf(to, "-k kappa\tclip and sigma: reject values more than kappa sigma off (3)\n");
    fprintf(to, "-i kernel\tresampling: lanczos3 (default) or bilinear\n");
    fprintf(to, "-R\trigid: shift and rotation only, the nearest pixel taken\n");
    fprintf(to, "-s scale\tsupersampling, 1 to 4 (1)\n");
    fprintf(to, "-f value\tfor pixels no frame covers (0)\n");
    fprintf(to, "-c coverage\twrite how many frames contributed to each pixel\n");
    fprintf(to, "-b\tmatch every frame's sky level to the reference's\n");
    fprintf(to, "-M megabytes\tmemory bound (1024)\n");
    fprintf(to, "-t targets\tcomet mode: the motion of a moving target (M) of this list\n");
    fprintf(to, "-O name\tthe target of -t (its first moving target)\n");
    fprintf(to, "-p x,y\tcomet mode: track the comet from here (FITS pixels of the first frame)\n");
    fprintf(to, "-n iterations\tcomet mode: separation rounds (3)\n");
    fprintf(to, "-v\tlist every frame's registration\n");
    fprintf(to, "-F px\tdrop frames whose stars' median FWHM is above this\n");
    fprintf(to, "-E ratio\tdrop frames whose stars' median elongation is above this\n");
    fprintf(to, "-N n\tdrop frames with fewer stars than this\n");
    fprintf(to, "Comet mode writes the combination to the output and the star and comet stacks\n"
                "beside it (name_stars.fit, name_comet.fit)\n");
}

// An empty message prints only the usage. The getopt default case uses this after getopt has
// printed its own complaint, because opterr keeps its default here.
[[noreturn]] static void usage_exit(const std::string &message)
{
    if (!message.empty())
        fprintf(stderr, "stackframes: %s\n", message.c_str());
    print_usage(stderr);
    exit(EXIT_USAGE);
}

// Ends any progress line first, so the message starts on a line of its own. Then exits the whole
// run at once.
[[noreturn]] static void fail(int status, const std::string &message)
{
    end_progress_line();
    fprintf(stderr, "stackframes: %s\n", message.c_str());
    exit(status);
}

[[noreturn]] static void out_of_memory()
{
    fail(EXIT_NO_MEMORY, "cannot allocate the working buffers");
}

// ---- command line ------------------------------------------------------

static double number(const char *text, const char *what)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v))
        usage_exit(std::string(what) + " must be a number");
    return v;
}

// number has already refused NaN, so this refuses only zero and negatives.
static double positive(const char *text, const char *what)
{
    double v = number(text, what);
    if (!(v > 0))
        usage_exit(std::string(what) + " must be a number above 0");
    return v;
}

// Goes through number, so "2.0" and "2e0" are accepted as 2, while "2.5" and out-of-range values
// are refused.
static int whole(const char *text, int lo, int hi, const char *what)
{
    double v = number(text, what);
    if (v != std::floor(v) || v < lo || v > hi)
        usage_exit(std::string(what) + " must be a whole number of " + std::to_string(lo) +
                   " to " + std::to_string(hi));
    return (int)v;
}

// An exact, case-sensitive match against the table. A repeated -m overrides the earlier one.
static void set_method(const char *name)
{
    for (const METHOD &m : methods)
        if (strcmp(name, m.name) == 0) {
            method_name = m.name;
            method = m.type;
            clipped = m.clipped;
            return;
        }
    usage_exit(std::string("unknown method ") + name +
               ": use clip, median, mean, sigma, robust, min, max or substack");
}

// Whatever kernel_by_name accepts, nearest is refused here so that it stays tied to -R.
static void set_kernel(const char *name)
{
    if (kernel_by_name(name, &kernel) != 0 || kernel == KERNEL_NEAREST)
        usage_exit(std::string("unknown kernel ") + name + ": use lanczos3 or bilinear");
}

// Splits at the first comma: "10,20" gives 10 and 20, while "10,20,30" fails because "20,30" is
// not a number. Giving -p also switches on comet mode.
static void set_start(const char *text)
{
    std::string t = text;
    size_t comma = t.find(',');
    if (comma == std::string::npos)
        usage_exit("the start position must read x,y");
    track_start[0] = number(t.substr(0, comma).c_str(), "the start position");
    track_start[1] = number(t.substr(comma + 1).c_str(), "the start position");
    tracking = true;
}

static bool comet_mode()
{
    return targetlist != nullptr || tracking;
}

// Frames beyond these are dropped; 0 tests nothing (-F, -E, -N).
static QUALITYLIMITS limits = {0.0, 0.0, 0};

// Walks the options; returns the index of the first frame.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "stackframes", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "o:r:m:k:i:Rs:f:c:bM:t:O:p:n:vF:E:N:")) != -1) {
        switch (c) {
        case 'o': outputname = optarg; break;
        case 'r': referencename = optarg; break;
        case 'm': set_method(optarg); break;
        case 'k': kappa = positive(optarg, "kappa"); break;
        case 'i': set_kernel(optarg); break;
        case 'R': rigid = true; break;
        case 's': scale = whole(optarg, 1, 4, "the scale"); break;
        case 'f': fill = (float)number(optarg, "the fill value"); break;
        case 'c': coveragename = optarg; break;
        case 'b': match_background = true; break;
        case 'M': megabytes = positive(optarg, "the memory bound"); break;
        case 't': targetlist = optarg; break;
        case 'O': targetname = optarg; break;
        case 'p': set_start(optarg); break;
        case 'n': iterations = whole(optarg, 1, 20, "the number of iterations"); break;
        case 'v': verbose = 1; break;
        case 'F': limits.max_fwhm = positive(optarg, "the FWHM limit"); break;
        case 'E':
            limits.max_elongation = number(optarg, "the elongation limit");
            // number already excludes NaN, so this refuses values below 1. Any accepted -E
            // therefore turns the elongation test on.
            if (!(limits.max_elongation >= 1.0))
                usage_exit("the elongation limit must be a number of 1 or more");
            break;
        case 'N': limits.min_stars = whole(optarg, 1, 1000000, "the star count limit"); break;
        default: usage_exit("");
        }
    }
    if (optind >= argc)
        usage_exit("no frames given");
    if (targetlist != nullptr && tracking)
        usage_exit("comet mode takes the motion from a target list (-t) or by tracking (-p), not both");
    if (targetname != nullptr && targetlist == nullptr)
        usage_exit("-O names a target of a target list (-t)");
    if (comet_mode() && scale != 1)
        usage_exit("comet mode stacks at the frames' own scale (-s 1)");
    // "!" on its own would leave an empty name once plain_name strips the replacement mark.
    if (outputname[0] == '\0' || (outputname[0] == '!' && outputname[1] == '\0'))
        usage_exit("the output name is empty");
    if (rigid)
        kernel = KERNEL_NEAREST;
    return optind;
}

// ---- frames ------------------------------------------------------------

// One input frame as registration sees it.
struct FRAME {
    std::string name;
    long naxes[2] = {0, 0};
    FRAMEWCS wcs;
    bool has_wcs = false;
    double exptime = NAN;   // seconds
    double mid_jd = NAN;    // of the exposure's middle
    std::string how;        // how it was registered, for the listing and HISTORY
    std::string dropped;    // why it is left out; "" when stacked
    // Frame position of every output pixel. It is set by register_frame, used only by
    // resample_to_scratch, and reset right afterwards.
    PIXMAP map;
    // Shift and rotation taken from the scale-1 map, for the -v listing and for -R. A nonzero type
    // makes register_frame drop the frame.
    COORD rigid{};
    float offset = 0.0f;    // -b: taken off every pixel
    // scratch.path plus "/f" and the frame's index in five digits. It holds the frame's
    // output-grid rows in order, as float pixels.
    std::string scratch;    // its resampled pixels
};

// The reference: its grid, WCS, stars and open file (whose header the
// outputs take).
struct REFERENCE {
    std::string name;
    fitsfile *file = nullptr;
    long naxes[2] = {0, 0};
    FRAMEWCS wcs;
    bool has_wcs = false;
    STARLIST stars{};
    bool stars_found = false;
    float level = 0.0f;  // its sky level, for -b
};

using PLANE = std::unique_ptr<float, decltype(&free)>;

// A PLANE holding nothing. The function-pointer deleter must be named even when the plane is
// empty.
static PLANE no_plane()
{
    return PLANE(nullptr, free);
}

// Clears CFITSIO's message stack as well, so a later failure does not report stale messages.
static std::string cfitsio_text(int status)
{
    char text[FLEN_STATUS] = "";
    ffgerr(status, text);
    fits_clear_errmsg();
    return text;
}

// The mark and clear around ffgky leave no error message behind when the key is missing. A missing
// or non-finite value gives NaN.
static double header_number(fitsfile *f, const char *key)
{
    double v = NAN;
    int status = 0;
    ffpmrk();
    ffgky(f, TDOUBLE, key, &v, nullptr, &status);
    ffcmrk();
    return status == 0 && std::isfinite(v) ? v : NAN;
}

// The exposure's middle as a Julian Date: DATE-OBS (its start) plus half
// of EXPTIME, as platemark places moving targets.
static double mid_exposure(fitsfile *f, double exptime)
{
    char date[FLEN_VALUE] = "";
    int status = 0;
    ffpmrk();
    ffgkys(f, "DATE-OBS", date, nullptr, &status);
    ffcmrk();
    if (status != 0)
        return NAN;
    double jd = jd_from_ISO8601(date);
    return jd + 0.5 * (std::isfinite(exptime) ? exptime : 0.0) / 86400.0;
}

// Bytes as mebibytes with one decimal. Callers holding a bound in MB multiply it by 1048576 first.
static std::string mb_text(double bytes)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f", bytes / 1048576.0);
    return text;
}

// A frame is read whole: it must fit in the bound with room for the rest.
static void check_frame_fits(const FRAME &fr)
{
    double need = 16.0 * 1048576.0 + 2.0 * (double)plane_size(fr.naxes) * sizeof(float);
    if (need > megabytes * 1048576.0)
        fail(EXIT_BOUND, "a memory bound of " + mb_text(megabytes * 1048576.0) + " MB is too small for " +
                             fr.name + ", which needs " + mb_text(need) + " MB to be read and resampled");
}

// Opens a frame, reads its header facts and its whole first plane. Returns
// the plane, or null with *why set.
static PLANE read_frame(const char *name, FRAME *fr, fitsfile **keep, std::string *why)
{
    int status = 0;
    fr->name = name;
    fitsfile *f = open_image_readonly(name, &status);
    if (f == nullptr || status != 0) {
        *why = "cannot be read: " + cfitsio_text(status);
        return no_plane();
    }
    // The bound is checked on the header's size, before the plane is allocated.
    if (check_image_plane(f, name, fr->naxes, 1, &status) == 0 || status != 0) {
        *why = "cannot be read: " + cfitsio_text(status);
        ffclos(f, &status);
        return no_plane();
    }
    // Checked on the header's sizes, so a frame too big for -M exits before its plane is
    // allocated.
    check_frame_fits(*fr);
    PLANE plane(read_first_plane(f, name, fr->naxes, &status), free);
    if (plane == nullptr || status != 0) {
        *why = "cannot be read: " + cfitsio_text(status);
        ffclos(f, &status);
        return no_plane();
    }
    int w = read_frame_wcs(f, &fr->wcs, why);
    if (w < 0) {
        ffclos(f, &status);
        return no_plane();
    }
    fr->has_wcs = w == 0;
    fr->exptime = header_number(f, "EXPTIME");
    fr->mid_jd = mid_exposure(f, fr->exptime);
    if (keep != nullptr)
        *keep = f;
    else
        ffclos(f, &status);
    return plane;
}

// Element n/2 of a sample of every 7th finite pixel: the sky level of a
// frame of stars, for matching levels between frames.
static float sky_level(const float *plane, long n)
{
    std::vector<float> v;
    for (long k = 0; k < n; k += 7)
        if (std::isfinite(plane[k]))
            v.push_back(plane[k]);
    if (v.empty())
        return 0.0f;
    std::nth_element(v.begin(), v.begin() + (long)v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Frames without a WCS are placed by their stars; so is every frame when
// the reference has none.
static bool needs_stars(const REFERENCE &ref, const FRAME &fr)
{
    return !(ref.has_wcs && fr.has_wcs);
}

// The same settings (5 sigma threshold assumed by name, at most 300 stars) are used for the
// reference and for every frame, so the two lists come from the same detection.
static int find_frame_stars(const float *plane, const long naxes[2], STARLIST *list)
{
    STARFIND how = default_starfind();
    how.threshold = 5.0;
    how.max_stars = 300;
    return find_stars(plane, naxes, &how, list);
}

// True when a quality limit is given (-F, -E, -N).
static bool quality_tested()
{
    return limits.max_fwhm > 0 || limits.max_elongation > 0 || limits.min_stars > 0;
}

// Why a frame's stars are beyond the limits given, measured as the night
// report measures them (quality/quality.h); "" for a frame within them.
static std::string quality_problem(const FRAME &fr, const float *plane, fitsfile *header)
{
    if (!quality_tested())
        return "";
    FRAMEQUALITY q{};
    if (frame_quality(plane, fr.naxes, header, &q) == QUALITY_NO_MEMORY)
        out_of_memory();
    int flags = quality_exceeds(&q, &limits);
    if (flags == 0)
        return "";
    std::string why = "beyond the quality limits:";
    char part[96];
    if (flags & QUALITY_FWHM) {
        snprintf(part, sizeof part, " FWHM %.2f px (at most %g)", q.fwhm, limits.max_fwhm);
        why += part;
    }
    if (flags & QUALITY_ELONGATION) {
        snprintf(part, sizeof part, " elongation %.2f (at most %g)", q.elongation,
                 limits.max_elongation);
        why += part;
    }
    if (flags & QUALITY_STARS) {
        snprintf(part, sizeof part, " %ld stars (at least %ld)", q.stars, limits.min_stars);
        why += part;
    }
    return why;
}

// For example, 2000 pixels at -s 3 give 6000.
static long output_size(long n)
{
    return n * scale;
}

// How a frame is placed on the output grid: the frame position of every
// output pixel. Returns "" or why it cannot be placed.
static std::string register_frame(const REFERENCE &ref, FRAME &fr, const float *plane)
{
    long out[2] = {output_size(ref.naxes[0]), output_size(ref.naxes[1])};
    PIXMAP unit;  // at scale 1, for the rigid move
    long ref_naxes[2] = {ref.naxes[0], ref.naxes[1]};
    if (!needs_stars(ref, fr)) {
        if (map_through_wcs(&ref.wcs, &fr.wcs, 1, ref_naxes, MAP_STEP, &unit) != 0 ||
            (!rigid && map_through_wcs(&ref.wcs, &fr.wcs, scale, out, MAP_STEP, &fr.map) != 0))
            out_of_memory();
        fr.how = "WCS";
    } else {
        // ref.stars_found needs at least MIN_PAIRS reference stars. Without them no frame lacking
        // a shared WCS can be placed.
        if (!ref.stars_found)
            return "has no WCS, and the reference has too few stars to match";
        STARLIST stars{};
        int s = find_frame_stars(plane, fr.naxes, &stars);
        if (s != 0)
            return std::string("its stars cannot be found: ") + find_stars_error(s);
        STARMATCH m{};
        const char *why = "";
        // The frame's own star list is freed before r is examined, so neither path leaks it.
        int r = match_stars(&ref.stars, &stars, MIN_PAIRS, &m, &why);
        free_stars(&stars);
        if (r != 0)
            return std::string("does not register: ") + why;
        if (map_through_affine(m.affine, 1, ref_naxes, MAP_STEP, &unit) != 0 ||
            (!rigid && map_through_affine(m.affine, scale, out, MAP_STEP, &fr.map) != 0))
            out_of_memory();
        char text[96];
        snprintf(text, sizeof text, "stars (%ld matched, rms %.2f px)", m.pairs, m.rms);
        fr.how = text;
    }
    fr.rigid = rigid_from_map(&unit);
    if (fr.rigid.type != 0)
        return "does not overlap the reference";
    if (rigid)
        map_rigid(fr.rigid, scale, out, &fr.map);
    return "";
}

// ---- scratch files -------------------------------------------------------

static SCRATCHDIR scratch;

// write may store only part of the buffer, so this loops. EINTR is retried. A zero-byte write
// counts as failure, so the loop cannot spin, and any failure ends the run.
static void write_all(int fd, const float *v, size_t n, const std::string &name)
{
    const char *p = reinterpret_cast<const char *>(v);
    size_t left = n * sizeof(float);
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail(EXIT_OUTPUT, "cannot write the scratch file of " + name + ": " +
                                  (w < 0 ? strerror(errno) : "nothing written") +
                                  " (TMPDIR names where scratch files go)");
        p += w;
        left -= (size_t)w;
    }
}

// The frame resampled onto the output grid, row by row into its scratch
// file; pixels no position of the frame covers are NaN. Returns how many
// output pixels it covers.
static long resample_to_scratch(const float *plane, FRAME &fr, const long out[2], int index)
{
    char leaf[32];
    snprintf(leaf, sizeof leaf, "/f%05d.raw", index);
    fr.scratch = scratch.path + leaf;
    int fd = open(fr.scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(EXIT_OUTPUT, "cannot create a scratch file in " + scratch.path + ": " + strerror(errno));
    const long rows = 64;
    std::vector<double> x((size_t)out[0]), y((size_t)out[0]);
    std::vector<float> buf((size_t)(rows * out[0]));
    long covered = 0;
    for (long j0 = 0; j0 < out[1]; j0 += rows) {
        long n = std::min(rows, out[1] - j0);
        for (long j = 0; j < n; j++) {
            float *row = buf.data() + j * out[0];
            map_row(&fr.map, j0 + j, x.data(), y.data());
            sample_row(plane, fr.naxes, x.data(), y.data(), out[0], kernel, row);
            for (long i = 0; i < out[0]; i++) {
                // Subtracting the -b offset leaves NaN as NaN, so the coverage count on the next
                // line is not changed by it.
                row[i] -= fr.offset;
                covered += !std::isnan(row[i]);
            }
        }
        write_all(fd, buf.data(), (size_t)(n * out[0]), fr.name);
    }
    if (close(fd) != 0)
        fail(EXIT_OUTPUT, "cannot write the scratch file of " + fr.name + ": " + strerror(errno));
    return covered;
}

// ---- reading, registering, resampling ------------------------------------

static void open_reference(const char *name, REFERENCE &ref, FRAME &as_frame, PLANE *plane)
{
    std::string why;
    *plane = read_frame(name, &as_frame, &ref.file, &why);
    if (*plane == nullptr)
        fail(EXIT_NO_STACK, "the reference " + std::string(name) + " " + why);
    ref.name = name;
    ref.naxes[0] = as_frame.naxes[0];
    ref.naxes[1] = as_frame.naxes[1];
    ref.wcs = as_frame.wcs;
    as_frame.wcs = FRAMEWCS{};
    ref.has_wcs = ref.wcs.wcs != nullptr;
    ref.level = sky_level(plane->get(), plane_size(ref.naxes));
}

// The reference's stars, for the frames that are placed by their stars.
static void find_reference_stars(REFERENCE &ref, const float *plane)
{
    int s = find_frame_stars(plane, ref.naxes, &ref.stars);
    ref.stars_found = s == 0 && ref.stars.n >= MIN_PAIRS;
}

// Records the reason and names the frame on stderr right away, after ending any progress line.
static void drop(FRAME &fr, const std::string &why)
{
    fr.dropped = why;
    end_progress_line();
    fprintf(stderr, "stackframes: %s dropped: %s\n", fr.name.c_str(), why.c_str());
}

// The constant is 180/pi. Adding 0.0 turns a negative zero into positive zero before printing.
static std::string degrees_text(double radians)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", radians * 57.29577951308232 + 0.0);
    return text;
}

// For example, 3,000,000 covered pixels of a 4,000,000-pixel grid print as 75 %.
static void list_registration(const FRAME &fr, long covered, long total)
{
    if (!verbose)
        return;
    end_progress_line();
    printf("%s: %s, shift %.2f %.2f px, rotation %s deg, %.0f %% of the stack covered\n",
           fr.name.c_str(), fr.how.c_str(), fr.rigid.xshift + 0.0, fr.rigid.yshift + 0.0,
           degrees_text(fr.rigid.rot + 0.0).c_str(), 100.0 * (double)covered / (double)total);
}

// Reads, registers and resamples every frame in turn; the frames that fail
// are dropped and named.
static std::vector<FRAME> register_frames(int first, int argc, char **argv, REFERENCE &ref)
{
    std::vector<FRAME> frames((size_t)(argc - first));
    long out[2] = {output_size(ref.naxes[0]), output_size(ref.naxes[1])};
    long total = out[0] * out[1];
    for (int k = first; k < argc; k++) {
        show_progress(k - first, argc - first);
        FRAME &fr = frames[(size_t)(k - first)];
        std::string why;
        // The header stays open for the quality test: its saturation level.
        fitsfile *header = nullptr;
        PLANE plane = read_frame(argv[k], &fr, quality_tested() ? &header : nullptr, &why);
        if (plane == nullptr) {
            drop(fr, why);
            continue;
        }
        why = quality_problem(fr, plane.get(), header);
        // Closed whatever the quality outcome, since it was only needed for the quality test.
        if (header != nullptr) {
            int status = 0;
            ffclos(header, &status);
        }
        if (why.empty())
            why = register_frame(ref, fr, plane.get());
        if (!why.empty()) {
            drop(fr, why);
            free_frame_wcs(&fr.wcs);
            continue;
        }
        // For example, a frame sky of 1200 against a reference sky of 1000 gives 200, which is
        // taken off each of its pixels.
        if (match_background)
            fr.offset = sky_level(plane.get(), plane_size(fr.naxes)) - ref.level;
        long covered = resample_to_scratch(plane.get(), fr, out, k - first);
        free_frame_wcs(&fr.wcs);
        fr.map = PIXMAP{};
        // The frame maps inside the grid yet no sampled pixel is a number. Its scratch file is
        // removed so that it is not combined.
        if (covered == 0) {
            drop(fr, "does not overlap the reference");
            unlink(fr.scratch.c_str());
            continue;
        }
        list_registration(fr, covered, total);
    }
    end_progress_line();
    return frames;
}

// Pointers into frames. They stay valid only while that vector is not resized.
static std::vector<FRAME *> stacked_frames(std::vector<FRAME> &frames)
{
    std::vector<FRAME *> used;
    for (FRAME &fr : frames)
        if (fr.dropped.empty())
            used.push_back(&fr);
    return used;
}

// ---- outputs -------------------------------------------------------------

static std::string plain_name(const char *name)
{
    return name[0] == '!' ? name + 1 : name;
}

// An output that cannot be made is refused before any frame is read.
static void check_output(const char *name)
{
    std::string path = plain_name(name);
    if (!is_plain_output(path.c_str()))
        return;
    std::string why = why_output_fails(path.c_str(), name[0] == '!');
    if (!why.empty())
        fail(EXIT_OUTPUT, "cannot write " + path + ": " + why +
                              (why == "File exists" ? " (name it !" + path + " to replace it)" : ""));
}

// %g keeps numbers short: 3 gives "3", and 2.5 gives "2.5".
static std::string number_text(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// A key that is absent is not an error, and the mark and clear leave no message behind.
static void delete_key(fitsfile *f, const char *key)
{
    int status = 0;
    ffpmrk();
    ffdkey(f, key, &status);
    ffcmrk();
}

// Only frames with a known exposure count. For 60 s, 60 s and one unknown, EXPTIME is 60 and
// TOTALEXP is 120. When none is known, neither key is written here.
static void write_exposures(fitsfile *out, const std::vector<FRAME *> &used, int *status)
{
    double sum = 0;
    int timed = 0;
    for (const FRAME *fr : used)
        if (std::isfinite(fr->exptime)) {
            sum += fr->exptime;
            timed++;
        }
    if (timed == 0)
        return;
    ffukyd(out, "EXPTIME", sum / timed, -15, "mean exposure of the frames stacked, s", status);
    ffukyd(out, "TOTALEXP", sum, -15, "sum of the exposures of the frames stacked, s", status);
}

// The scale part is added only above 1.
static std::string registration_text()
{
    if (rigid)
        return "shift and rotation, nearest pixel";
    return std::string("resampled, ") + kernel_name(kernel) + (scale > 1 ? ", scale " + std::to_string(scale) : "");
}

// The reference's header, less how it stored its integers, with the WCS
// of a finer grid under -s, the exposures, the count and the frames.
static void write_header(fitsfile *out, const REFERENCE &ref, const std::vector<FRAME> &frames,
                         const std::vector<FRAME *> &used, long naxes[2], const char *what,
                         int *status)
{
    create_new_img_from_src(out, ref.file, naxes, FLOAT_IMG);
    for (const char *key : {"BZERO", "BSCALE", "BLANK", "CHECKSUM", "DATASUM", "DATAMIN", "DATAMAX"})
        delete_key(out, key);
    // scale_wcs_cards is asked to scale only when resampling; under -R the cards are taken at
    // scale 1.
    for (const std::string &card : scale_wcs_cards(ref.file, scale, !rigid)) {
        std::string key = card.substr(0, card.find_first_of(" ="));
        ffucrd(out, key.c_str(), card.c_str(), status);
    }
    int n = (int)used.size();
    write_exposures(out, used, status);
    ffuky(out, TINT, "NCOMBINE", &n, "number of frames stacked", status);
    ffphis(out, "Generated by stackframes", status);
    std::string s = "stackframes ";
    ffphis(out, (s + what).c_str(), status);
    std::string how = s + "method: " + method_name;
    // kappa is shown only for clip and sigma, the two methods that use it.
    if (clipped || method == COMBINE_SIGMACLIP)
        how += ", kappa " + number_text(kappa);
    ffphis(out, how.c_str(), status);
    ffphis(out, (s + "registration: " + registration_text()).c_str(), status);
    ffphis(out, (s + "reference: " + ref.name).c_str(), status);
    // Every frame is listed, with stacked ones giving how they were registered and dropped ones
    // giving why.
    for (const FRAME &fr : frames) {
        std::string line = fr.dropped.empty() ? s + "frame: " + fr.name + " (" + fr.how + ")"
                                              : s + "dropped: " + fr.name + ": " + fr.dropped;
        ffphis(out, line.c_str(), status);
    }
}

// A name starting with "!" is passed to CFITSIO as written, which replaces an existing file.
static fitsfile *create_output(const char *name)
{
    int status = 0;
    fitsfile *out = nullptr;
    if (create_new_fits(&out, name, &status))
        fail(EXIT_OUTPUT, "cannot create " + plain_name(name) + ": " + cfitsio_text(status));
    return out;
}

static void finish_output(fitsfile *out, const char *name, int *status)
{
    if (close_new_fits(out, status) != 0)
        fail(EXIT_OUTPUT, "cannot write " + plain_name(name) + ": " + cfitsio_text(*status));
}

// ---- combining in bands --------------------------------------------------

static bool band_shown = false;

// Shown only on a terminal. The carriage return rewrites the same line for each band.
static void show_band(long band, long count)
{
    if (!isatty(fileno(stderr)))
        return;
    fprintf(stderr, "\rband %ld of %ld", band + 1, count);
    band_shown = true;
}

static void end_band()
{
    if (band_shown)
        fputc('\n', stderr);
    band_shown = false;
}

// One pixel's value from its m >= 1 contributions.
static float reduce(int m, float *list)
{
    if (clipped)
        return clipped_mean(m, kappa, list);
    if (method == COMBINE_SIGMACLIP)
        return sigma_clip(m, kappa, list);
    return combine_values(method, m, list, 0);
}

// The offset is row0 x width floats: width 1000 and row0 128 give byte 512000. pread may return
// less than asked, so this loops. Reaching the end of file early (0 bytes) ends the run.
static void read_scratch_rows(const FRAME &fr, long width, long row0, long rows, float *buf)
{
    int fd = open(fr.scratch.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(EXIT_OUTPUT, "cannot read back the scratch file of " + fr.name + ": " + strerror(errno));
    size_t want = (size_t)(rows * width) * sizeof(float);
    off_t at = (off_t)row0 * width * (off_t)sizeof(float);
    char *p = reinterpret_cast<char *>(buf);
    while (want > 0) {
        ssize_t r = pread(fd, p, want, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            fail(EXIT_OUTPUT, "cannot read back the scratch file of " + fr.name);
        p += r;
        at += r;
        want -= (size_t)r;
    }
    close(fd);
}

// coverage stays null unless -c names a file.
struct STACKFILES {
    fitsfile *stack = nullptr;
    fitsfile *coverage = nullptr;
};

// NaN marks a pixel the frame does not cover. m counts the frames with a value, becomes the
// coverage, and m = 0 gives the fill value.
static void combine_band_rows(const BAND_BUFFERS &b, long npix, float *coverage)
{
    std::vector<float> list((size_t)b.nframes);
    for (long p = 0; p < npix; p++) {
        int m = 0;
        for (long k = 0; k < b.nframes; k++) {
            float v = b.frame[k][p];
            if (!std::isnan(v))
                list[(size_t)m++] = v;
        }
        b.out[p] = m > 0 ? reduce(m, list.data()) : fill;
        coverage[p] = (float)m;
    }
}

// Bands are sized for one row buffer per stacked frame plus one. Each band reads its rows from
// every scratch file, combines them, and writes them at first pixel row0 x width + 1, which is
// one-based. status is checked only after both writes of a band.
static void combine_scratch(const std::vector<FRAME *> &used, const long out[2], STACKFILES &files)
{
    BAND_PLAN plan{};
    // One more row buffer than the frames: the coverage.
    if (plan_bands((long)used.size() + 1, out[0], out[1], megabytes, &plan) != 0)
        fail(EXIT_BOUND, "a memory bound of " + number_text(megabytes) + " MB is too small for " +
                             std::to_string(used.size()) + " frames of width " +
                             std::to_string(out[0]) + ": one row needs " +
                             mb_text(plan.reserve_bytes + plan.row_bytes) + " MB");
    BAND_BUFFERS b{};
    if (alloc_band_buffers(&plan, (long)used.size(), 0, &b) != 0)
        out_of_memory();
    std::vector<float> coverage((size_t)b.block);
    int status = 0;
    for (long band = 0; band < plan.count; band++) {
        show_band(band, plan.count);
        long row0 = 0, rows = band_rows(&plan, band, &row0);
        for (size_t k = 0; k < used.size(); k++)
            read_scratch_rows(*used[k], out[0], row0, rows, b.frame[k]);
        combine_band_rows(b, rows * out[0], coverage.data());
        write_image_pixels(files.stack, (LONGLONG)row0 * out[0] + 1, rows * out[0], b.out, &status);
        if (files.coverage != nullptr)
            write_image_pixels(files.coverage, (LONGLONG)row0 * out[0] + 1, rows * out[0],
                               coverage.data(), &status);
        if (status != 0)
            break;
    }
    end_band();
    free_band_buffers(&b);
    if (status != 0)
        fail(EXIT_OUTPUT, "cannot write the stack: " + cfitsio_text(status));
}

// Copies the reference header as an unsigned 16-bit image. EXPTIME is deleted because a count of
// frames has no exposure, and no frame list is written.
static void write_coverage_header(fitsfile *cov, const REFERENCE &ref, const std::vector<FRAME> &frames,
                                  const std::vector<FRAME *> &used, long naxes[2], int *status)
{
    create_new_img_from_src(cov, ref.file, naxes, USHORT_IMG);
    for (const char *key : {"CHECKSUM", "DATASUM", "DATAMIN", "DATAMAX", "EXPTIME"})
        delete_key(cov, key);
    for (const std::string &card : scale_wcs_cards(ref.file, scale, !rigid)) {
        std::string key = card.substr(0, card.find_first_of(" ="));
        ffucrd(cov, key.c_str(), card.c_str(), status);
    }
    int n = (int)used.size();
    ffuky(cov, TINT, "NCOMBINE", &n, "number of frames stacked", status);
    ffphis(cov, "Generated by stackframes", status);
    ffphis(cov, "stackframes coverage: frames that contributed to each pixel", status);
    (void)frames;
}

// Both headers are written and checked before combining, so a header failure stops the run before
// the longest step.
static void stack_frames(const REFERENCE &ref, std::vector<FRAME> &frames)
{
    std::vector<FRAME *> used = stacked_frames(frames);
    long out[2] = {output_size(ref.naxes[0]), output_size(ref.naxes[1])};
    STACKFILES files;
    int status = 0;
    files.stack = create_output(outputname);
    write_header(files.stack, ref, frames, used, out, "stack", &status);
    if (coveragename != nullptr) {
        files.coverage = create_output(coveragename);
        write_coverage_header(files.coverage, ref, frames, used, out, &status);
    }
    if (status != 0)
        fail(EXIT_OUTPUT, "cannot write the header of " + plain_name(outputname) + ": " + cfitsio_text(status));
    combine_scratch(used, out, files);
    finish_output(files.stack, outputname, &status);
    if (files.coverage != nullptr)
        finish_output(files.coverage, coveragename, &status);
}

// ---- comet mode ----------------------------------------------------------

// name.fit -> name_<part>.fit beside it, "!" kept.
static std::string part_name(const char *name, const char *part)
{
    std::string n = name;
    size_t slash = n.rfind('/'), dot = n.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = n.size();
    return n.substr(0, dot) + "_" + part + n.substr(dot);
}

// Takes the first entry of kind 'M', or the first such entry whose name matches -O. A missing file
// or no match ends the run.
static OBJECT find_target()
{
    FILE *f = fopen(targetlist, "r");
    if (f == nullptr)
        fail(EXIT_NO_STACK, std::string("cannot open the target list ") + targetlist + ": " + strerror(errno));
    int count = 0;
    OBJECT *objects = parse_objectfile(f, &count);
    fclose(f);
    OBJECT found{};
    bool ok = false;
    for (int k = 0; k < count && !ok; k++)
        if (objects[k].kind == 'M' && (targetname == nullptr || strcmp(objects[k].name, targetname) == 0)) {
            found = objects[k];
            ok = true;
        }
    free(objects);
    if (!ok)
        fail(EXIT_NO_STACK, std::string("the target list ") + targetlist + " holds no moving target (M)" +
                                (targetname ? std::string(" named ") + targetname : ""));
    return found;
}

// The comet's position on the reference grid at each frame's mid-exposure.
static void comet_from_targets(const REFERENCE &ref, const std::vector<FRAME *> &used,
                               std::vector<COORD> &comet)
{
    if (!ref.has_wcs)
        fail(EXIT_NO_STACK, "the reference " + ref.name + " has no WCS to place the target in");
    OBJECT target = find_target();
    for (size_t k = 0; k < used.size(); k++) {
        if (!std::isfinite(used[k]->mid_jd))
            fail(EXIT_NO_STACK, used[k]->name + " has no DATE-OBS to place the comet at");
        double sky[2] = {ap_ra(used[k]->mid_jd, &target) * 57.29577951308232,
                         ap_dec(used[k]->mid_jd, &target) * 57.29577951308232};
        double xy[2];
        if (frame_sky_to_pixel(&ref.wcs, 1, sky, xy) != 0)
            fail(EXIT_NO_STACK, std::string("the target ") + target.name + " cannot be placed on " + ref.name);
        comet[k].xshift = xy[0];
        comet[k].yshift = xy[1];
    }
    double x0 = comet[0].xshift, y0 = comet[0].yshift;
    for (COORD &c : comet) {
        c.xshift -= x0;
        c.yshift -= y0;
    }
}

// track_start holds one-based FITS pixels, so 1 is taken off each axis. For example, 100,50 starts
// at 99,49. Only the tracked shifts are kept from each result; every other COORD field is reset.
static void comet_by_tracking(std::vector<float *> &planes, long naxes[2], std::vector<COORD> &comet)
{
    std::vector<float> background;
    for (float *p : planes)
        background.push_back(sky_level(p, plane_size(naxes)));
    COORD start{};
    start.xshift = track_start[0] - 1.0;
    start.yshift = track_start[1] - 1.0;
    start.search_radius = 5;
    track_object((int)planes.size(), planes.data(), naxes, background.data(), start, 5.0,
                 comet.data(), nullptr);
    for (COORD &c : comet) {
        double x = c.xshift, y = c.yshift;
        c = COORD{};
        c.xshift = x;
        c.yshift = y;
    }
}

// Reads the resampled frames back whole: the comet stacker needs them all
// at once. Uncovered pixels take the frame's sky level.
static std::vector<PLANE> load_resampled(const std::vector<FRAME *> &used, long naxes[2])
{
    double need = 16.0 * 1048576.0 + (2.0 * (double)used.size() + 6.0) * (double)plane_size(naxes) * 4.0;
    if (need > megabytes * 1048576.0)
        fail(EXIT_BOUND, "comet mode holds every frame in memory: " + std::to_string(used.size()) +
                             " frames need " + mb_text(need) + " MB, above the bound of " +
                             number_text(megabytes) + " MB");
    std::vector<PLANE> planes;
    for (const FRAME *fr : used) {
        planes.emplace_back(new_plane(plane_size(naxes)), free);
        if (planes.back() == nullptr)
            out_of_memory();
        read_scratch_rows(*fr, naxes[0], 0, naxes[1], planes.back().get());
        float level = sky_level(planes.back().get(), plane_size(naxes));
        float *p = planes.back().get();
        for (long k = 0; k < plane_size(naxes); k++)
            if (std::isnan(p[k]))
                p[k] = level;
    }
    return planes;
}

// On a write failure the new file is deleted, so an output appears complete or not at all.
static void write_plane(const char *name, const float *plane, const REFERENCE &ref,
                        const std::vector<FRAME> &frames, const std::vector<FRAME *> &used,
                        long naxes[2], const char *what)
{
    int status = 0;
    fitsfile *out = create_output(name);
    write_header(out, ref, frames, used, naxes, what, &status);
    write_image_plane(out, plane, naxes, &status);
    if (status != 0) {
        delete_new_fits(out, &status);
        fail(EXIT_OUTPUT, "cannot write " + plain_name(name));
    }
    finish_output(out, name, &status);
}

// Frames are already on the reference grid, so the stars list stays all zero shifts. Only the
// comet moves between frames. The star stack, comet stack and combination are written in that
// order.
static void stack_comet(const REFERENCE &ref, std::vector<FRAME> &frames)
{
    std::vector<FRAME *> used = stacked_frames(frames);
    long naxes[2] = {ref.naxes[0], ref.naxes[1]};
    std::vector<PLANE> owned = load_resampled(used, naxes);
    std::vector<float *> planes;
    for (PLANE &p : owned)
        planes.push_back(p.get());
    std::vector<COORD> stars(used.size()), comet(used.size());
    if (targetlist != nullptr)
        comet_from_targets(ref, used, comet);
    else
        comet_by_tracking(planes, naxes, comet);
    // The comet stack is centred on its mean position, so that it covers
    // the field on both sides of the comet's path.
    COORD mean = centre_alignlist((int)comet.size(), comet.data());
    if (verbose)
        for (size_t k = 0; k < used.size(); k++)
            printf("%s: comet at %.2f %.2f px from its mean position\n", used[k]->name.c_str(),
                   comet[k].xshift, comet[k].yshift);
    float *star_part = nullptr, *comet_part = nullptr;
    // The 1 is the frames' scale, matching the -s 1 that comet mode requires.
    PLANE combined(comet_stack_parts(0, (int)planes.size(), planes.data(), naxes, 1, stars.data(),
                                     comet.data(), iterations, 0, &star_part, &comet_part),
                   free);
    PLANE star_plane(star_part, free), comet_plane(comet_part, free);
    if (combined == nullptr)
        out_of_memory();
    // The motion is rounded to hundredths: a shift of 12.345 px gives round(1234.5) / 100 = 12.35.
    std::string what = "comet mode, " + std::to_string(iterations) + " rounds, comet moved " +
                       number_text(std::round(100 * (comet.back().xshift - comet.front().xshift)) / 100) + " " +
                       number_text(std::round(100 * (comet.back().yshift - comet.front().yshift)) / 100) +
                       " px, shown at its mean position";
    (void)mean;
    std::string stars_name = part_name(outputname, "stars"), comet_name = part_name(outputname, "comet");
    write_plane(stars_name.c_str(), star_plane.get(), ref, frames, used, naxes, ("star stack, " + what).c_str());
    write_plane(comet_name.c_str(), comet_plane.get(), ref, frames, used, naxes, ("comet stack, " + what).c_str());
    write_plane(outputname, combined.get(), ref, frames, used, naxes, ("stars and comet, " + what).c_str());
}

// ---- main --------------------------------------------------------------

static void summary(const std::vector<FRAME> &frames, const char *what)
{
    size_t dropped = 0;
    for (const FRAME &fr : frames)
        dropped += !fr.dropped.empty();
    printf("%s: %zu frames stacked", plain_name(outputname).c_str(), frames.size() - dropped);
    if (dropped > 0)
        printf(", %zu dropped", dropped);
    printf(" (%s, %s)\n", what, registration_text().c_str());
}

// Every output is checked before the scratch directory is made or any frame is read. The reference
// plane is freed once its stars are found, so it is not held while the frames are read.
int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    check_output(outputname);
    if (coveragename != nullptr)
        check_output(coveragename);
    if (comet_mode()) {
        check_output(part_name(outputname, "stars").c_str());
        check_output(part_name(outputname, "comet").c_str());
    }
    if (make_scratch_dir(&scratch, "stackframes") != 0)
        fail(EXIT_OUTPUT, std::string("cannot make a scratch directory: ") + strerror(errno));

    REFERENCE ref;
    FRAME ref_frame;
    PLANE ref_plane = no_plane();
    // When the reference is the first frame, that frame is read again by register_frames and
    // stacked like any other.
    open_reference(referencename ? referencename : argv[first], ref, ref_frame, &ref_plane);
    find_reference_stars(ref, ref_plane.get());
    ref_plane.reset();

    std::vector<FRAME> frames = register_frames(first, argc, argv, ref);
    if (stacked_frames(frames).empty())
        fail(EXIT_NO_STACK, "no frame could be registered: nothing to stack");
    if (comet_mode())
        stack_comet(ref, frames);
    else
        stack_frames(ref, frames);
    summary(frames, comet_mode() ? "comet mode" : method_name);

    remove_scratch_dir(&scratch);
    free_stars(&ref.stars);
    free_frame_wcs(&ref.wcs);
    int status = 0;
    ffclos(ref.file, &status);
    return 0;
}
