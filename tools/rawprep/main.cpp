// rawprep: calibrates raw FITS frames with dark, flat and subtract frames and
// a chain of optional corrections, or (-B) undoes the calibration.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bayer/bayer.h"
#include "imgcore/cli.h"
#include "imgcore/imgcore.h"

// Settings, set from the command line.
static const char *darkframe = nullptr;
static const char *flatfield = nullptr;
static const char *subtract = nullptr;
static const char *defects = nullptr;  // defect map whose pixels are repaired
static const char *writepfx = nullptr;
static const char *superpix = nullptr;
static int bin = 1;
static int mediansubtract = 0;
static int pedestal = 0;
static int backwards = 0;
static int floatformat = 0;
static int mirror_output = 0;
static int invert = 0;
static int offset_sky = 0;
static int centaz = 0;
static int fitgradient = 0;
static int img_denoise = 0;
static int keep_going = 0;  // -k: a frame that fails does not end the run
static int clean_cosmic_rays = 0;  // -c: cosmic-ray hits cleaned after calibration
static int write_cosmic_mask = 0;  // -x: and their mask written beside the output
static const char *biasframe = nullptr;  // -z: subtracted first, from the dark too
static int scale_dark = 0;               // -E: the dark scaled by the exposures
static const char *darklib = nullptr;    // -D: directory of master darks
static double temp_tolerance = 1.0;      // -T: degrees, for the dark library
static int overscan_degree = OVERSCAN_OFF;  // -O: or OVERSCAN_MEDIAN, or a degree 0 .. 5
static const char *biassec = nullptr;    // -V: overscan section in place of BIASSEC
static const char *trimsec = nullptr;    // -t: trim section in place of TRIMSEC

// A reference frame: read once, kept open until the end of the run.
struct REFFRAME {
    const char *name;
    const char *label;  // as in "Incorrect dimensions of <label> frame"
    fitsfile *file;
    float *plane;
    long naxes[2];
    double exptime = 0.0;   // EXPTIME, seconds
    int exposure = EXPOSURE_MISSING;  // read_exposure's verdict on it
};

// The input plane, kept from frame to frame: frames of one size reuse its
// memory instead of mapping (and faulting in) a fresh plane each time.
struct FRAMEBUF {
    float *plane;
    long count;  // floats it holds
};

static REFFRAME dark = {nullptr, "dark", nullptr, nullptr, {0, 0}};
static REFFRAME flat = {nullptr, "flat", nullptr, nullptr, {0, 0}};
static REFFRAME sub = {nullptr, "subtract", nullptr, nullptr, {0, 0}};
static REFFRAME bias = {nullptr, "bias", nullptr, nullptr, {0, 0}};
static REFFRAME defectmap = {nullptr, "defect", nullptr, nullptr, {0, 0}};
static std::vector<uint8_t> defect_flags;  // the map's flags, one byte a pixel

// The dark library: its masters, and the one read last (kept from frame to
// frame, as the frames of a night mostly share one).
static std::vector<DARK_ENTRY> library;
struct LIBDARK {
    std::string path;
    REFFRAME ref;
};
static LIBDARK libdark = {"", {nullptr, "dark", nullptr, nullptr, {0, 0}}};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: rawprep [opts] [-d dark] [-f flat] [-s subtract] [-r defects] "
           "[-w writeprefix] inputfiles\n");
    fprintf(to, "-B\tRun backwards, i.e. produce uncal images from final\n");
    fprintf(to, "-C RGGB\tSuperpixel debayer using stated pixel arrangement\n");
    fprintf(to, "-b n\tbin output image by n\n");
    fprintf(to, "-F\twrite image in float rather than int16\n");
    fprintf(to, "-I\tInvert image\n");
    fprintf(to, "-M\tFlip (mirror) the output image\n");
    fprintf(to, "-m n\tMedian of radius n subtracted from image\n");
    fprintf(to, "-n n\tDenoise\n");
    fprintf(to, "-p n\tAdd pedestal of n\n");
    fprintf(to, "-s\tfile\tSubtract file\n");
    fprintf(to, "-S\tSubtract median sky level\n");
    fprintf(to, "-Z\tUse CENTAZ tag to autorotate\n");
    fprintf(to, "All images must be the same size\n");
}

// --help: the usage, then the options it does not list.
static void print_help(FILE *to)
{
    print_usage(to);
    fprintf(to, "-k\tKeep going: a frame that fails does not end the run\n");
    fprintf(to, "-z bias\tSubtract this bias frame first (from the dark too, unless it has ZEROCOR)\n");
    fprintf(to, "-E\tScale the dark by EXPTIME of the frame / EXPTIME of the dark (needs -z)\n");
    fprintf(to, "-D dir\tDark library: the master dark of each frame's EXPTIME and temperature\n");
    fprintf(to, "-T deg\tTemperature tolerance of the dark library (1)\n");
    fprintf(to, "-O mode\tSubtract the overscan: median per row, or a polynomial of degree 0..5\n");
    fprintf(to, "-V sec\tOverscan section [x1:x2,y1:y2] in place of BIASSEC\n");
    fprintf(to, "-t sec\tTrim to this section in place of TRIMSEC\n");
    fprintf(to, "-r map\tReplace the pixels a defect map flags by their good neighbours' median\n");
    fprintf(to, "-c\tClean cosmic-ray hits after calibration (gain GAIN or EGAIN, read noise RDNOISE)\n");
    fprintf(to, "-x\tWith -c: write the hits' mask as <writeprefix>crmask_<inputfile>\n");
}

static void usage_exit()
{
    print_usage(stdout);
    exit(1);
}

static void fail(const char *message)
{
    fprintf(stderr, "%s\n", message);
    exit(1);
}

static void fail(const std::string &message)
{
    fail(message.c_str());
}

// Seconds and degrees as the messages show them.
static std::string seconds_text(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", s);
    return text;
}

static std::string temperature_text(double t)
{
    if (t == NO_TEMPERATURE)
        return "unknown temperature";
    char text[32];
    snprintf(text, sizeof text, "%.1f C", t);
    return text;
}

static std::string number_text(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Exactly four letters, each one of R, G and B, such as RGGB.
static bool is_bayer_pattern(const char *pattern)
{
    return strlen(pattern) == 4 && strspn(pattern, "RGB") == 4;
}

// -O's value: "median", or a polynomial degree 0 .. 5.
static int overscan_mode(const char *text)
{
    int mode = parse_overscan_mode(text);
    if (mode < OVERSCAN_MEDIAN)
        fail("Overscan mode must be median or a polynomial degree of 0 to 5");
    return mode;
}

static double tolerance_value(const char *text)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0)
        fail("Temperature tolerance must be a number of degrees, 0 or more");
    return v;
}

static void require_section_text(const char *text, const char *what)
{
    SECTION s{};
    if (text != nullptr && parse_section(text, &s) != 0)
        fail(std::string(what) + " must read [x1:x2,y1:y2]");
}

// The new steps only calibrate forwards, and some need one another.
static void check_calibration_options(bool tolerance_given)
{
    bool forward_only = biasframe || scale_dark || darklib || defects || trimsec ||
                        overscan_degree != OVERSCAN_OFF || clean_cosmic_rays;
    if (backwards && forward_only)
        fail("Running backwards (-B) takes no bias, dark scaling, dark library, overscan, trim, "
             "defect map or cosmic-ray cleaning");
    if (write_cosmic_mask && !clean_cosmic_rays)
        fail("The cosmic-ray mask (-x) needs the cleaning (-c)");
    if (darklib && darkframe)
        fail("A dark frame (-d) and a dark library (-D) exclude each other");
    if (scale_dark && !darkframe && !darklib)
        fail("Dark scaling (-E) needs a dark frame (-d) or a dark library (-D)");
    if (scale_dark && !biasframe)
        fail("Dark scaling (-E) needs a bias frame (-z)");
    if (tolerance_given && !darklib)
        fail("The temperature tolerance (-T) is for a dark library (-D)");
    require_section_text(biassec, "Overscan section");
    require_section_text(trimsec, "Trim section");
}

// Walks the options; returns the index of the first input file.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "rawprep", print_help))
        exit(0);
    int c;
    bool tolerance_given = false;
    while ((c = getopt(argc, argv, "C:SBb:MHFd:f:r:w:s:m:p:gInZkz:ED:T:O:V:t:cx")) != -1) {
        switch (c) {
        case 'C': superpix = optarg; break;
        case 'S': offset_sky = 1; break;
        case 'B': backwards = 1; break;
        case 'b': bin = (int)strtol(optarg, nullptr, 10); break;
        case 'M': mirror_output = 1; break;
        case 'F': floatformat = 1; break;
        case 'd': darkframe = optarg; break;
        case 'f': flatfield = optarg; break;
        case 'r': defects = optarg; break;
        case 'w': writepfx = optarg; break;
        case 's': subtract = optarg; break;
        case 'm': mediansubtract = (int)strtol(optarg, nullptr, 10); break;
        case 'p': pedestal = (int)strtol(optarg, nullptr, 10); break;
        case 'g': fitgradient = 1; break;
        case 'I': invert = 1; break;
        case 'n': img_denoise = 1; break;
        case 'Z': centaz = 1; break;
        case 'k': keep_going = 1; break;
        case 'c': clean_cosmic_rays = 1; break;
        case 'x': write_cosmic_mask = 1; break;
        case 'z': biasframe = optarg; break;
        case 'E': scale_dark = 1; break;
        case 'D': darklib = optarg; break;
        case 'T':
            temp_tolerance = tolerance_value(optarg);
            tolerance_given = true;
            break;
        case 'O': overscan_degree = overscan_mode(optarg); break;
        case 'V': biassec = optarg; break;
        case 't': trimsec = optarg; break;
        default: usage_exit();
        }
    }
    if (optind >= argc)
        usage_exit();
    if (bin < 1)
        fail("Binning factor must be at least 1");
    if (superpix != nullptr && !is_bayer_pattern(superpix))
        fail("Superpixel pattern must be four letters of R, G and B");
    // An overscan section asks for the overscan.
    if (biassec != nullptr && overscan_degree == OVERSCAN_OFF)
        overscan_degree = OVERSCAN_MEDIAN;
    check_calibration_options(tolerance_given);
    return optind;
}

// Opens and reads one reference frame; the flat is normalised to mean 1.
static void read_reference(REFFRAME &ref, const char *name, int *status)
{
    if (name == nullptr)
        return;
    ref.name = name;
    ref.file = open_fits_readonly(name, status);
    ref.plane = read_first_plane(ref.file, name, ref.naxes, status);
    handle_status(status, 0, "Read buffer");
    ref.exposure = read_exposure(ref.file, &ref.exptime);
}

// The frame and the reference must have one size; the message's second
// line names both files with their sizes.
static void require_same_size(const char *frame, long naxes[2], REFFRAME &ref)
{
    if (ref.plane != nullptr && checksize(naxes, ref.naxes) != 0) {
        fprintf(stderr, "Incorrect dimensions of %s frame\n", ref.label);
        fprintf(stderr, "%s is %ld x %ld, %s frame %s is %ld x %ld\n", frame, naxes[0], naxes[1],
                ref.label, ref.name, ref.naxes[0], ref.naxes[1]);
        exit(1);
    }
}

// Reads an optional string keyword; a missing one leaves text empty and
// leaves nothing on CFITSIO's message stack.
static void read_text_key(fitsfile *f, const char *key, char *text, int *status)
{
    ffpmrk();
    ffgky(f, TSTRING, key, text, nullptr, status);
    ffcmrk();
}

// HISTORY stamp and the TPOINT comment that later carries the mount's
// pointing (RA, Dec, sidereal time) to the pointing-model tools.
static void stamp_header(fitsfile *out, int *status)
{
    ffpky(out, TSTRING, "HISTORY", (void *)"Generated by rawprep", nullptr, status);
    int keystatus = 0;
    char ra[FLEN_VALUE] = "", dec[FLEN_VALUE] = "", lst[FLEN_VALUE] = "";
    read_text_key(out, "OBJCTRA", ra, &keystatus);
    read_text_key(out, "OBJCTDEC", dec, &keystatus);
    read_text_key(out, "LST", lst, &keystatus);
    if (keystatus == 0) {
        std::string tpoint = std::string("TPOINT ") + ra + " " + dec + " " + lst;
        ffpcom(out, tpoint.c_str(), &keystatus);
    }
}

// ---- overscan and trim ---------------------------------------------------

// What was done to a frame's shape before anything else.
struct GEOMETRY {
    bool overscan = false;
    SECTION strip{};
    std::string strip_source;  // "BIASSEC" or "-V"
    double lowest = 0, highest = 0;  // of the overscan levels
    bool trimmed = false;
    SECTION trim{};
    std::string trim_source;   // "TRIMSEC", "DATASEC" or "-t"
};

// A section of the frame from an option, or else from the first of the
// header keywords that the frame has; false when there is none. A section
// that cannot be read, is reversed or reaches outside the frame ends the
// run with a message naming where it came from.
static bool frame_section(const char *name, fitsfile *in, const long naxes[2], const char *given,
                          const char *option, std::initializer_list<const char *> keys,
                          SECTION *s, std::string *source)
{
    std::string problem;
    int found = find_frame_section(in, name, naxes, given, option, keys.begin(), (int)keys.size(),
                                   s, source, &problem);
    if (found < 0)
        fail(problem);
    return found == 0;
}

// The overscan level of every row (or column) taken from the frame.
static void subtract_overscan(const char *name, float *plane, const long naxes[2], GEOMETRY *g)
{
    int by_row = overscan_by_row(&g->strip);
    std::vector<double> levels((size_t)(by_row ? naxes[1] : naxes[0]));
    int result = overscan_levels(plane, naxes, &g->strip, overscan_degree, levels.data());
    std::string where = "The overscan " + section_text(&g->strip) + " of " + name;
    if (result == -2)
        fail(where + " holds no valid pixel");
    if (result != 0)
        fail(where + " has too few lines for a polynomial of degree " +
             std::to_string(overscan_degree));
    subtract_levels(plane, naxes[0], 0, naxes[1], levels.data(), by_row);
    g->lowest = *std::min_element(levels.begin(), levels.end());
    g->highest = *std::max_element(levels.begin(), levels.end());
}

// Overscan and trim, before any other step: the frame has its final size
// afterwards.
static void shape_frame(const char *name, fitsfile *in, float *plane, long naxes[2], GEOMETRY *g)
{
    if (overscan_degree != OVERSCAN_OFF) {
        if (!frame_section(name, in, naxes, biassec, "-V", {"BIASSEC"}, &g->strip,
                           &g->strip_source))
            fail(std::string(name) + " has no BIASSEC, and no overscan section was given (-V)");
        g->overscan = true;
        subtract_overscan(name, plane, naxes, g);
    }
    // The header's trim section is taken with the overscan; -t alone trims.
    if (trimsec != nullptr || overscan_degree != OVERSCAN_OFF)
        g->trimmed = frame_section(name, in, naxes, trimsec, "-t", {"TRIMSEC", "DATASEC"},
                                   &g->trim, &g->trim_source);
    if (g->trimmed)
        trim_plane(plane, naxes, &g->trim);
}

static std::string overscan_history(const GEOMETRY &g)
{
    std::string line = overscan_by_row(&g.strip) ? "row" : "column";
    std::string how = overscan_degree == OVERSCAN_MEDIAN
                          ? "median per " + line
                          : "degree " + std::to_string(overscan_degree) + " fit per " + line;
    return "rawprep overscan: " + g.strip_source + " " + section_text(&g.strip) + ", " + how +
           ", " + number_text(g.lowest) + " to " + number_text(g.highest);
}

// Whether any step beyond the dark, flat and subtract frames is asked for.
static bool new_steps()
{
    return biasframe || darklib || defects || trimsec || overscan_degree != OVERSCAN_OFF;
}

// A float output inherits a 16-bit frame's BZERO 32768 and BSCALE, and
// would store every value less 32768 in a float, losing the fractions that
// overscans, scaled darks and repairs give. The outputs of those steps
// store their floats as they are, as masterframe's masters do.
static void store_floats_plainly(fitsfile *out)
{
    if (!floatformat || !new_steps())
        return;
    for (const char *key : {"BZERO", "BSCALE"}) {
        int status = 0;
        ffpmrk();
        ffdkey(out, key, &status);
        ffcmrk();
    }
}

// The header of a frame whose shape changed, and what was done.
static void record_geometry(fitsfile *out, const GEOMETRY &g, int *status)
{
    if (g.overscan)
        ffphis(out, overscan_history(g).c_str(), status);
    if (g.trimmed) {
        std::string trim = "rawprep trim: " + g.trim_source + " " + section_text(&g.trim);
        ffphis(out, trim.c_str(), status);
        update_trimmed_header(out, &g.trim);
    }
}

// ---- bias and dark ---------------------------------------------------------

// The dark a frame is calibrated with and how.
struct DARKPLAN {
    REFFRAME *ref = nullptr;  // null: no dark
    bool scaled = false;      // multiplied by factor before it is subtracted
    double factor = 1.0;
    std::vector<std::string> history;
};

// A dark that still holds the bias loses it once, on reading, when a bias
// is given: every dark is then dark current alone. A master made with its
// bias taken out says so (ZEROCOR).
static void take_bias_from_dark(REFFRAME &ref)
{
    if (bias.plane == nullptr || ref.plane == nullptr || is_bias_subtracted(ref.file))
        return;
    require_same_size(ref.name, ref.naxes, bias);
    image_sub(ref.plane, bias.plane, ref.naxes, 0);
}

// The frame's EXPTIME, which scaling needs above 0.
static double exposure_for_scaling(const char *name, fitsfile *in, const char *why)
{
    double seconds = 0.0;
    if (read_exposure(in, &seconds) != EXPOSURE_USABLE || !(seconds > 0.0))
        fail(std::string(name) + " has no EXPTIME above 0, which " + why + " needs");
    return seconds;
}

// One dark for every frame (-d): scaled with -E; without it a dark of
// another exposure is named, since it is subtracted as it is.
static DARKPLAN plan_single_dark(const char *name, fitsfile *in)
{
    DARKPLAN plan;
    plan.ref = &dark;
    double seconds = 0.0;
    if (scale_dark) {
        seconds = exposure_for_scaling(name, in, "scaling the dark (-E)");
        plan.scaled = true;
        plan.factor = seconds / dark.exptime;
        plan.history.push_back("rawprep dark: " + std::string(dark.name) + " scaled by " +
                               number_text(plan.factor) + " (EXPTIME " + seconds_text(seconds) +
                               " / " + seconds_text(dark.exptime) + ")");
    } else if (read_exposure(in, &seconds) == EXPOSURE_USABLE &&
               dark.exposure == EXPOSURE_USABLE && exposures_differ(seconds, dark.exptime)) {
        fprintf(stderr,
                "rawprep: warning: %s has EXPTIME %s, dark frame %s %s; the dark is subtracted "
                "unscaled (-E with -z scales it)\n",
                name, seconds_text(seconds).c_str(), dark.name, seconds_text(dark.exptime).c_str());
    }
    return plan;
}

// The library's master, read unless it is the one read last.
static REFFRAME *load_library_dark(const DARK_ENTRY &e, int *status)
{
    if (libdark.path == e.path && libdark.ref.plane != nullptr)
        return &libdark.ref;
    if (libdark.ref.file != nullptr) {
        ffclos(libdark.ref.file, status);
        free(libdark.ref.plane);
    }
    libdark.path = e.path;
    libdark.ref = REFFRAME{nullptr, "dark", nullptr, nullptr, {0, 0}};
    read_reference(libdark.ref, libdark.path.c_str(), status);
    take_bias_from_dark(libdark.ref);
    return &libdark.ref;
}

static std::string entry_text(const DARK_ENTRY &e)
{
    return e.path + " (" + seconds_text(e.exptime) + ", " + temperature_text(e.temperature) + ")";
}

// The library's dark for the frame's exposure and temperature, printed and
// recorded; a master of another exposure is scaled, which takes a bias.
static DARKPLAN plan_library_dark(const char *name, fitsfile *in, int *status)
{
    double seconds = exposure_for_scaling(name, in, "choosing a dark from the library (-D)");
    double temperature = frame_temperature(in);
    DARK_CHOICE c{};
    choose_dark(library.data(), (int)library.size(), seconds, temperature, temp_tolerance, &c);
    const DARK_ENTRY &e = library[(size_t)c.index];
    std::string frame = std::string(name) + " (" + seconds_text(seconds) + ", " +
                        temperature_text(temperature) + ")";
    std::string scaling = c.scaled || scale_dark ? ", scaled by " + number_text(c.scale) : "";
    if (c.scaled && bias.plane == nullptr)
        fail(frame + ": no dark in " + darklib + " within 1 % and " +
             number_text(temp_tolerance) + " C; the nearest, " + entry_text(e) +
             ", needs scaling by exposure, which needs a bias frame (-z)");
    if (c.matched)
        fprintf(stderr, "rawprep: %s: dark %s%s\n", frame.c_str(), entry_text(e).c_str(),
                scaling.c_str());
    else
        fprintf(stderr, "rawprep: warning: %s: no dark in %s within 1 %% and %s C; using %s%s\n",
                frame.c_str(), darklib, number_text(temp_tolerance).c_str(),
                entry_text(e).c_str(), scaling.c_str());
    DARKPLAN plan;
    plan.ref = load_library_dark(e, status);
    plan.scaled = c.scaled || scale_dark;
    plan.factor = c.scale;
    plan.history.push_back("rawprep dark: " + entry_text(e) + scaling);
    return plan;
}

static DARKPLAN plan_dark(const char *name, fitsfile *in, int *status)
{
    if (darklib != nullptr)
        return plan_library_dark(name, in, status);
    if (dark.plane != nullptr)
        return plan_single_dark(name, in);
    return DARKPLAN{};
}

static void record_calibration(fitsfile *out, const DARKPLAN &plan, int *status)
{
    if (bias.plane != nullptr)
        ffphis(out, (std::string("rawprep bias: ") + bias.name).c_str(), status);
    for (const std::string &line : plan.history)
        ffphis(out, line.c_str(), status);
}

// ---- defect map ----------------------------------------------------------

// The map's flags from its pixels, once at the start.
static void read_defect_map(int *status)
{
    read_reference(defectmap, defects, status);
    if (defectmap.plane == nullptr)
        return;
    defect_flags.resize((size_t)plane_size(defectmap.naxes));
    map_from_plane(defectmap.plane, (long)defect_flags.size(), defect_flags.data());
}

// A frame of a colour sensor is repaired from the neighbours behind the
// same filter, two pixels apart.
static int repair_step(fitsfile *in)
{
    std::string pattern;
    return superpix != nullptr || read_text_keyword(in, "BAYERPAT", &pattern) == 0 ? 2 : 1;
}

static void repair_frame(float *plane, long naxes[2], fitsfile *in, fitsfile *out, int *status)
{
    long left = 0;
    long repaired = repair_defects(plane, naxes, defect_flags.data(), repair_step(in), &left);
    std::string line = "rawprep defects: " + std::string(defects) + ", " +
                       std::to_string(repaired) + " pixels repaired";
    if (left > 0)
        line += ", " + std::to_string(left) + " without good neighbours kept";
    ffphis(out, line.c_str(), status);
}

// ---- calibration -----------------------------------------------------------

// Bias, dark, flat and subtract frame, forwards or backwards.
// True when no stage that needs the whole plane comes between the
// calibration and the pedestal and limit, which then join its pass.
static bool tail_joins_calibration()
{
    return !backwards && defectmap.plane == nullptr && !clean_cosmic_rays && !fitgradient &&
           mediansubtract == 0 && !img_denoise && !offset_sky;
}

// The median of the -s frame, which every frame has taken off with it; the
// frame never changes, so it is found once.
static float sub_level()
{
    static bool known = false;
    static float level = 0.0f;
    if (!known) {
        level = median(sub.plane, (int)plane_size(sub.naxes));
        known = true;
    }
    return level;
}

// Bias, dark, flat and the -s frame, and with_tail the pedestal and the
// limit of correct() too, as one pass takes them (imgcore/calibrate.h).
static PIXEL_STEPS pixel_steps(const DARKPLAN &plan, bool with_tail)
{
    PIXEL_STEPS steps;
    steps.bias = bias.plane;
    if (plan.ref != nullptr) {
        steps.dark = plan.ref->plane;
        steps.dark_scaled = plan.scaled;
        steps.dark_factor = plan.factor;
    }
    steps.flat = flat.plane;
    if (sub.plane) {
        steps.sub = sub.plane;
        steps.sub_level = sub_level();
    }
    if (with_tail) {
        steps.pedestal = pedestal != 0;
        steps.pedestal_value = (float)pedestal;
        steps.limit = !floatformat;
    }
    return steps;
}

// The pixel steps in one pass over the plane; running backwards, the flat
// and the dark put back, plane by plane.
static void calibrate(float *plane, long naxes[2], const DARKPLAN &plan, bool with_tail)
{
    if (backwards) {
        if (flat.plane)
            image_mult(plane, flat.plane, naxes);
        if (dark.plane)
            image_add(plane, dark.plane, naxes, 0);
        if (sub.plane)
            image_sub(plane, sub.plane, sub.naxes, 1);
        return;
    }
    PIXEL_STEPS steps = pixel_steps(plan, with_tail);
    apply_pixel_steps(plane, plane_size(naxes), &steps);
}

// A frame standing on the far side of the pier (CENTAZ above 183 degrees)
// is turned by 180 degrees.
static void rotate_on_pier(float *plane, long naxes[2], fitsfile *out)
{
    int keystatus = 0;
    double az = 0.0;
    ffpmrk();
    ffgky(out, TDOUBLE, "CENTAZ", &az, nullptr, &keystatus);
    ffcmrk();
    if (keystatus == 0 && az > 183.0) {
        image_invert(plane, naxes);
        ffpky(out, TSTRING, "HISTORY", (void *)"Image rotated on Pier CENTAZ", nullptr, &keystatus);
    }
}

// A working plane of a stage could not be allocated.
static void out_of_memory()
{
    fprintf(stderr, "Cannot allocate a working plane\n");
    exit(5);
}

// The frame less its median-filtered copy (less that copy's own median), so
// structure larger than the window goes and the level stays.
static void subtract_median_filtered(float *plane, long naxes[2])
{
    float *smooth = img_filt(plane, naxes, mediansubtract, FILT_MEDIAN);
    if (smooth == nullptr)
        out_of_memory();
    image_sub(plane, smooth, naxes, 1);
    free(smooth);
}

// Faint pixels strongly smoothed, intermediate ones lightly, bright ones kept;
// the thresholds come from the frame's median and its noise below it.
static void denoise_frame(float *plane, long naxes[2])
{
    float sky = median(plane, (int)plane_size(naxes));
    float rms = rms_sky(plane, naxes, sky, 10);
    if (denoise(plane, naxes, sky, rms, 1, 0.5f) == nullptr)
        out_of_memory();
}

// The optional corrections, always in this order; the pedestal and the
// limit only when the calibration's pass has not taken them (tail_done).
static float *correct(float *plane, long naxes[2], fitsfile *out, bool tail_done)
{
    int count = (int)plane_size(naxes);
    if (fitgradient && fit_gradient(plane, naxes, 2, 2) != 0)
        out_of_memory();
    if (mediansubtract != 0)
        subtract_median_filtered(plane, naxes);
    if (img_denoise)
        denoise_frame(plane, naxes);
    if (offset_sky)
        add_const(plane, -median(plane, count), naxes);
    if (pedestal != 0 && !tail_done)
        image_ped(plane, pedestal, naxes);
    if (!floatformat && !tail_done)
        image_limit(plane, 0.0f, 65535.0f, naxes);
    if (mirror_output)
        image_flip(plane, naxes);
    if (invert)
        image_invert(plane, naxes);
    if (centaz)
        rotate_on_pier(plane, naxes, out);
    if (bin > 1) {
        plane = binning(plane, naxes, bin);
        if (plane == nullptr)
            exit(5);
        change_bin_key(out, bin);
    }
    return plane;
}

// A blank (NaN) pixel goes into a 16-bit output as 0, like a pixel the flat
// could not calibrate; a float output keeps it blank. An output that cannot
// be written whole (a full disk) is deleted before the run ends, so no
// truncated frame stays under its name.
static void write_plane(fitsfile *out, float *plane, long naxes[2], int *status)
{
    bool written = write_image_plane(out, plane, naxes, status) == 0;
    close_new_fits(out, status);
    handle_status(status, 0, written ? "Output image close" : "Image frame");
}

// The four superpixel colour files prefix_L_input .. prefix_B_input. Each
// inherits the header of the main output, which only serves as their source.
static void write_superpixels(const char *name, fitsfile *out, float *plane, long naxes[2])
{
    long half[2] = {naxes[0] / 2, naxes[1] / 2};
    float **planes = debayer_superpix(plane, naxes, superpix);
    if (planes == nullptr)
        out_of_memory();
    change_bin_key(out, 2);
    int status = 0;
    const char letters[4] = {'L', 'R', 'G', 'B'};
    for (int i = 0; i < 4; i++) {
        std::string colourname = std::string("!") + writepfx + "_" + letters[i] + "_" +
                                 name_without_brackets(name);
        fitsfile *colour = nullptr;
        if (create_new_fits(&colour, colourname.c_str(), &status))
            handle_status(&status, 0, "File access");
        create_new_img_from_src(colour, out, half, floatformat ? FLOAT_IMG : USHORT_IMG);
        std::string comment = std::string("Superpixel debayer ") + letters[i];
        ffpcom(colour, comment.c_str(), &status);
        write_plane(colour, planes[i], half, &status);
        free(planes[i]);
    }
    free(planes);
}

// ---- cosmic rays ---------------------------------------------------------

// A positive number keyword of the frame, or 0.
static double positive_key(fitsfile *f, const char *key)
{
    double v = 0.0;
    int keystatus = 0;
    ffpmrk();
    ffgky(f, TDOUBLE, key, &v, nullptr, &keystatus);
    ffcmrk();
    return keystatus == 0 && std::isfinite(v) && v > 0 ? v : 0.0;
}

// The hits' mask, 8-bit, 1 for a hit, as <writeprefix>crmask_<input>.
static void write_cosmic_mask_file(const char *name, const std::vector<unsigned char> &mask,
                                   long naxes[2], long cleaned)
{
    std::string maskname = std::string("!") + writepfx + "crmask_" + name_without_brackets(name);
    int status = 0;
    fitsfile *f = nullptr;
    if (create_new_fits(&f, maskname.c_str(), &status))
        handle_status(&status, 0, "File access");
    create_image(f, BYTE_IMG, 2, naxes, &status);
    ffpky(f, TLONG, "NCOSMIC", &cleaned, "pixels flagged as cosmic-ray hits", &status);
    ffphis(f, "rawprep: cosmic-ray mask, 1 = hit", &status);
    ffppr(f, TBYTE, 1, (LONGLONG)mask.size(), const_cast<unsigned char *>(mask.data()), &status);
    close_new_fits(f, &status);
    handle_status(&status, 0, "Output image close");
}

// -c: the calibrated frame's cosmic-ray hits cleaned (imgcore/cosmics.h),
// with the noise of its header; the count on standard output and in HISTORY.
static void clean_frame(const char *name, float *plane, long naxes[2], fitsfile *in, fitsfile *out,
                        int *status)
{
    COSMICS p;
    cosmics_defaults(&p);
    double gain = positive_key(in, "GAIN");
    if (gain <= 0)
        gain = positive_key(in, "EGAIN");
    double rn = positive_key(in, "RDNOISE");
    if (gain > 0)
        p.gain = gain;
    if (rn > 0)
        p.readnoise = rn;
    if (gain <= 0 || rn <= 0)
        fprintf(stderr, "rawprep: %s lacks %s; cosmic rays found with gain %g e/ADU, read noise %g e\n",
                name, gain <= 0 && rn <= 0 ? "GAIN and RDNOISE" : gain <= 0 ? "GAIN" : "RDNOISE",
                p.gain, p.readnoise);
    std::vector<unsigned char> mask((size_t)plane_size(naxes));
    long cleaned = clean_cosmics(plane, naxes, &p, mask.data());
    if (cleaned < 0)
        out_of_memory();
    printf("%s: %ld cosmic-ray pixels cleaned\n", name, cleaned);
    std::string history = format_text("rawprep: %ld cosmic-ray pixels cleaned (gain %g, read noise %g)",
                                      cleaned, p.gain, p.readnoise);
    ffphis(out, history.c_str(), status);
    if (write_cosmic_mask)
        write_cosmic_mask_file(name, mask, naxes, cleaned);
}

// True when every stage of the run is local to a pixel: nothing needs the
// frame's whole plane, so it can go from the input to the output in blocks.
static bool run_is_local()
{
    return tail_joins_calibration() && overscan_degree == OVERSCAN_OFF && trimsec == nullptr &&
           !mirror_output && !invert && !centaz && bin == 1 && superpix == nullptr;
}

// CFITSIO's name of a frame's output: the prefix before the input's name
// without its specifiers, replacing a file of that name.
static std::string output_name(const char *name)
{
    return std::string("!") + writepfx + name_without_brackets(name);
}

// A tile-compressed image (a ".fz" input, or an output named so) is moved by
// CFITSIO a tile at a time, which blocks of pixels would cut across: such
// frames keep their whole plane, read before anything else as always.
static bool goes_in_blocks(const char *name, fitsfile *in)
{
    if (writepfx == nullptr || !run_is_local())
        return false;
    int own = 0;
    std::string out = output_name(name);
    bool fz_output = out.size() >= 3 && out.compare(out.size() - 3, 3, ".fz") == 0;
    return !fz_output && !fits_is_compressed_image(in, &own) && own == 0;
}

// The output and its header, made once every check has passed. With -C the
// main output is only the header source of the colour files, so it lives in
// memory and never reaches the disk.
static fitsfile *open_output(const char *name, fitsfile *in, long naxes[2],
                             const GEOMETRY &geometry, const DARKPLAN &darkplan, int *status)
{
    std::string outname = superpix ? std::string("mem://") : output_name(name);
    fitsfile *out = nullptr;
    if (create_new_fits(&out, outname.c_str(), status))
        handle_status(status, 0, "File access");
    long outsize[2] = {naxes[0] / bin, naxes[1] / bin};
    if (superpix) {
        outsize[0] = naxes[0] / 2;
        outsize[1] = naxes[1] / 2;
    }
    create_new_img_from_src(out, in, outsize, floatformat ? FLOAT_IMG : USHORT_IMG);
    stamp_header(out, status);
    store_floats_plainly(out);
    record_geometry(out, geometry, status);
    record_calibration(out, darkplan, status);
    return out;
}

// The calibration of a frame held as a whole plane, then every stage that
// needs the plane, and the output written from it.
static void finish_from_plane(const char *name, FRAMEBUF *buf, long naxes[2], fitsfile *in,
                              fitsfile *out, const DARKPLAN &darkplan, int *status)
{
    float *plane = buf->plane;
    bool tail = tail_joins_calibration();
    calibrate(plane, naxes, darkplan, tail);
    if (defectmap.plane != nullptr)
        repair_frame(plane, naxes, in, out, status);
    if (clean_cosmic_rays)
        clean_frame(name, plane, naxes, in, out, status);
    plane = correct(plane, naxes, out, tail);
    if (plane != buf->plane) {  // binning replaced it
        buf->plane = plane;
        buf->count = plane_size(naxes);
    }
    if (superpix) {
        write_superpixels(name, out, plane, naxes);
        ffclos(out, status);
    } else {
        write_plane(out, plane, naxes, status);
    }
}

// The frame calibrated on its way from the input to the output, block by
// block (imgcore/calibrate.h). A read that fails mid-way ends the run as a
// failed write does: the output deleted, CFITSIO's report and the status.
static void finish_in_blocks(fitsfile *in, fitsfile *out, long naxes[2], const DARKPLAN &darkplan,
                             int *status)
{
    PIXEL_STEPS steps = pixel_steps(darkplan, true);
    int failed = calibrate_blocks(in, out, plane_size(naxes), &steps, status);
    if (failed == BLOCKS_READ_FAILED) {
        int delstatus = 0;
        ffpmrk();
        delete_new_fits(out, &delstatus);
        ffcmrk();
        handle_status(status, 0, "Read buffer");
    }
    close_new_fits(out, status);
    handle_status(status, 0, failed == BLOCKS_WRITE_FAILED ? "Image frame" : "Output image close");
}

// One frame through every step of the run, in the order the messages and
// the refusals always came; a frame whose every stage is local to a pixel
// never holds its whole plane.
static void process_frame(const char *name, FRAMEBUF *buf, int *status)
{
    fitsfile *in = open_fits_readonly(name, status);
    long naxes[2] = {0, 0};
    bool blocks = goes_in_blocks(name, in);
    // In blocks the frame is only sized here, with the checks of its read.
    if (blocks)
        check_image_plane(in, name, naxes, 1, status);
    else
        buf->plane = read_image_plane_into(in, name, naxes, 1, buf->plane, &buf->count, status);
    handle_status(status, 0, "Read buffer");
    if (writepfx == nullptr) {
        fprintf(stderr, "Nothing written since no write prefix given\n");
        ffclos(in, status);
        return;
    }
    GEOMETRY geometry;
    if (!blocks)
        shape_frame(name, in, buf->plane, naxes, &geometry);
    DARKPLAN darkplan = plan_dark(name, in, status);
    // Sizes are checked before the output exists, so a mismatch leaves no
    // half-made file behind.
    require_same_size(name, naxes, bias);
    require_same_size(name, naxes, darkplan.ref != nullptr ? *darkplan.ref : dark);
    require_same_size(name, naxes, flat);
    require_same_size(name, naxes, sub);
    require_same_size(name, naxes, defectmap);
    fitsfile *out = open_output(name, in, naxes, geometry, darkplan, status);
    if (blocks)
        finish_in_blocks(in, out, naxes, darkplan, status);
    else
        finish_from_plane(name, buf, naxes, in, out, darkplan, status);
    ffclos(in, status);
}

static void close_reference(REFFRAME &ref, int *status)
{
    if (ref.file == nullptr)
        return;
    ffclos(ref.file, status);
    free(ref.plane);
}

// The masters of the dark library, the files not taken named.
static void read_library()
{
    std::vector<std::string> skipped;
    if (read_dark_library(darklib, &library, &skipped) != 0)
        fail(std::string("Dark library ") + darklib + " cannot be read: " + strerror(errno));
    for (const std::string &line : skipped)
        fprintf(stderr, "rawprep: dark library: %s, not used\n", line.c_str());
    if (library.empty())
        fail(std::string("Dark library ") + darklib + " holds no master dark with an EXPTIME above 0");
}

// The new references, after the dark, flat and subtract frames: the bias
// (taken from the dark too), the defect map and the dark library. Without
// a write prefix nothing is calibrated, and -r names a map that a run
// reading its inputs only never opens, as it always did.
static void read_calibration_references(int *status)
{
    read_reference(bias, biasframe, status);
    if (writepfx != nullptr)
        read_defect_map(status);
    take_bias_from_dark(dark);
    if (scale_dark && dark.plane != nullptr &&
        !(dark.exposure == EXPOSURE_USABLE && dark.exptime > 0.0))
        fail(std::string("Dark frame ") + dark.name +
             " has no EXPTIME above 0, which scaling it (-E) needs");
    if (darklib != nullptr)
        read_library();
}

// With -k every frame runs in a process of its own, which forgets what it
// read: the library dark a frame needs is read here first, in the run's
// own process, so that the frames of one dark read it once. A frame whose
// header cannot be read here, and a dark that has to lose the bias (whose
// size may not fit it), are left to the frame's own process to report.
static void preload_library_dark(const char *name, int *status)
{
    if (darklib == nullptr)
        return;
    int own = 0;
    ffpmrk();
    fitsfile *in = open_image_readonly(name, &own);
    double seconds = 0.0;
    DARK_CHOICE c{};
    if (in != nullptr && read_exposure(in, &seconds) == EXPOSURE_USABLE &&
        choose_dark(library.data(), (int)library.size(), seconds, frame_temperature(in),
                    temp_tolerance, &c) == 0 &&
        !(c.scaled && bias.plane == nullptr) &&
        (bias.plane == nullptr || library[(size_t)c.index].bias_subtracted))
        load_library_dark(library[(size_t)c.index], status);
    if (in != nullptr)
        ffclos(in, &own);
    ffcmrk();
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    int status = 0;
    ffcmsg();
    read_reference(dark, darkframe, &status);
    read_reference(flat, flatfield, &status);
    if (flat.plane)
        normalize(flat.plane, flat.naxes);
    read_reference(sub, subtract, &status);
    read_calibration_references(&status);

    FRAMEBUF frame = {nullptr, 0};
    BATCH batch = {"rawprep", "calibrated", 0, 0, 0};
    for (int i = first; i < argc; i++) {
        if (!keep_going) {
            process_frame(argv[i], &frame, &status);
            continue;
        }
        preload_library_dark(argv[i], &status);
        int code = run_apart([&] {
            process_frame(argv[i], &frame, &status);
            return 0;
        });
        batch_note(&batch, argv[i], code);
    }
    free(frame.plane);

    close_reference(dark, &status);
    close_reference(flat, &status);
    close_reference(sub, &status);
    close_reference(bias, &status);
    close_reference(defectmap, &status);
    close_reference(libdark.ref, &status);
    handle_status(&status, 0, "Image close");
    return batch_status(&batch);
}
