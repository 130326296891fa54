// platemark: renders FITS images as stretched, oriented and labelled JPEG
// pictures: optional demosaicing, filtering, binning, background removal and
// stretches, black and white levels, caption lines from the header, a file
// or the command line, target markers placed through the image's WCS and an
// optional pointer.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "astro/astro.h"
#include "astro/parser.h"
#include "bayer/bayer.h"
#include "autostretch.h"
#include "caption_file.h"
#include "fits/caption.h"
#include "fits/wcs.h"
#include "imgcore/arith.h"
#include "imgcore/batch.h"
#include "imgcore/cli.h"
#include "imgcore/filters.h"
#include "imgcore/fitsio.h"
#include "imgcore/geometry.h"
#include "imgcore/plane.h"
#include "imgcore/stats.h"
#include "imgcore/stretch.h"
#include "imgcore/text.h"
#include "jpegimg/jpeg.h"

// Settings, with their defaults.
static int quality = 95;              // JPEG quality 0..100 (-Q)
static int jfs = FONT_GIANT;          // caption font; no option changes it
static int imagenum = 1;              // plane of a cube to read, from 1 (-X)
static int multi_image = 0;           // HDU number to open, 0 = as named (-i)
static float cmdmin = -1.0f;          // fixed levels, used when cmdmin >= 0 (-r)
static float cmdmax = -1.0f;
static float limits = 0.01f;          // quantile fraction of the automatic levels (-L)
static int stretchtype = 0;           // cliplimits type (-S)
static const char *asinh_str = nullptr;  // "Q[,m]" of -a
static int autostretch = 0;           // -A: levels and curve from the image (the later of -a, -A counts)
static const char *logst = nullptr;   // "offset[,scale]" of -l
static double gaussfilt = 0.0;        // Gaussian filter sigma, 0 = off (-G)
static int mediansubtract = 0;        // median background radius, 0 = off (-m)
static int img_denoise = 0;           // -n
static int bin = 0;                   // binning factor, 0 = off (-b)
static int debayer = 0;               // number of -d given, 0 = grey
static int skytrack = 0;              // -s: median sky removed, levels from its noise
static int negative = 0;              // -N
static int invert = 0;                // -I: turned by 180 degrees
static int mirror = 0;                // -M: mirrored left-right
static int header = 0;                // read EXPTIME and DATE-OBS (-h, -F, -t)
static int autocaption = 0;           // -C: caption from the header
static FILE *captfile = nullptr;      // -c: caption lines from a file
static int textlabel = 0;             // -T given
static std::string label;             // text of -T, cut to 999 characters
static int filelabel = 0;             // -F: file name, time and exposure line
static int radec = 0;                 // -R: OBJCTRA / OBJCTDEC line
static std::string targetlist;        // -t: target list file, empty = none
static const char *pointer = nullptr; // "a,b,r1,r2" of -p or -P
static int relative = 0;              // -P: the pointer is in pixels
static const char *prefix = nullptr;  // -w: output name prefix
static int verbose = 0;               // number of -v
static int keep_going = 0;            // -k: a file that fails does not end the run

static const char *version_line = "platemark 1.60 2023-01-04";
static const size_t label_max = 999;
static const int max_axes = 3;
// Factors of the demosaiced red, green and blue planes.
static const float red_scale = 0.78f, green_scale = 0.71f, blue_scale = 1.0f;

// Exit statuses besides the CFITSIO status of a fatal caption keyword.
enum {
    EXIT_USAGE = 1,        // also: a file that cannot be opened or read
    EXIT_TOO_MANY_AXES = 3,
    EXIT_NOT_WRITTEN = 4,  // a picture could not be written
};

// A picture too large for JPEG, or whose canvas could not be allocated:
// the run goes on with the next file, which may be smaller, but does not
// end as a success.
static bool picture_lost = false;

static void print_usage(FILE *to)
{
    static const char *lines[] = {
        "platemark [opts] infiles",
        "Stretches and annotates FITS image",
        "-a Q,m\tasinh stretch",
        "-v\tVerbose",
        "-V\tVersion",
        "-d\tdebayer",
        "-f img\tUse normalized image as flat",
        "-h\tUse FITS header for label",
        "-L n\tStretch between n and (1-n) pixel limits",
        "-r n,m\tStretch between level range n .. m",
        "-l n\tLog stretch (n = offset)",
        "-H\tPrint usage",
        "-G n\tGaussian filter of radius n on the input image",
        "-R\tInclude RA/Dec line from FITS file",
        "-T s\tInclude text string s",
        "-t file\tAnnotate with target list from file",
        "-c file\tLabel using text from file",
        "-C \tAutogenerate caption from FITS",
        "-F\tLabel containing filename and date",
        "-I\tInvert image",
        "-i n\tUse image n of multi-image FITS",
        "-M\tMirror image",
        "-m n\tMedian subtract with radius n",
        "-N\tNegative image",
        "-O\tNormal FITS orientation, i.e. 0,0=>bottom left",
        "-p ra,dec,r1,r2\tAdd a pointer to the image",
        "-P x,y,r1,r2\tAdd a pointer to the image",
        "-n\tDenoise",
        "-b n\tBin image nxn",
        "-s\tSkytrack",
        "-S n\tStretch type n",
        "-Q n\tJPEG quality (0 .. 100 default 95%)",
        "-w pfx\tFilename prefix",
        "-X n\tExtract image n in multidimensional image",
    };
    for (const char *line : lines)
        fprintf(to, "%s\n", line);
}

// --help: the usage text and the options it does not list.
static void print_help(FILE *to)
{
    print_usage(to);
    fprintf(to, "-A\tAutomatic stretch: midtones transfer function, sky at a quarter of full scale\n");
    fprintf(to, "-k\tKeep going: a file that fails does not end the run\n");
}

[[noreturn]] static void usage_exit()
{
    print_usage(stdout);
    exit(EXIT_USAGE);
}

// ---- Numbers of the options ---------------------------------------------
// A value must be a number as a whole; "abc" or "1,x" is a usage error
// instead of a silent 0 or a kept default.

static bool parse_long(const char *text, long *value)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

static int int_option(const char *text)
{
    long v = 0;
    if (!parse_long(text, &v) || v < INT_MIN || v > INT_MAX)
        usage_exit();
    return (int)v;
}

// Between min_count and max_count finite numbers separated by commas, into
// values; the rest of values is left as it is.
static int number_list(const char *text, double *values, int min_count, int max_count)
{
    int count = 0;
    const char *p = text;
    while (count < max_count) {
        char *end = nullptr;
        errno = 0;
        double v = strtod(p, &end);
        if (end == p || errno == ERANGE || !std::isfinite(v))
            usage_exit();
        values[count++] = v;
        p = end;
        if (*p == '\0')
            break;
        if (*p != ',')
            usage_exit();
        p++;
    }
    if (*p != '\0' || count < min_count)
        usage_exit();
    return count;
}

static double double_option(const char *text)
{
    double v = 0.0;
    number_list(text, &v, 1, 1);
    return v;
}

// -r n,m: the two fixed levels.
static void set_levels(const char *text)
{
    double v[2];
    number_list(text, v, 2, 2);
    cmdmin = (float)v[0];
    cmdmax = (float)v[1];
}

// -a, -l, -p and -P keep their text, read per file; checked here once.
static const char *checked_list(const char *text, int min_count, int max_count)
{
    double v[4];
    number_list(text, v, min_count, max_count);
    return text;
}

static void open_caption_file(const char *name)
{
    if (captfile != nullptr)
        fclose(captfile);
    captfile = fopen(name, "r");
    if (captfile == nullptr)
        fprintf(stderr, "Could not open file %s\n", name);
}

[[noreturn]] static void unknown_option()
{
    fprintf(stderr, "For full help type platemark -H\n");
    exit(EXIT_USAGE);
}

static void process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "platemark", print_help))
        exit(0);
    int opt;
    while ((opt = getopt(argc, argv, "Odm:a:Q:FMf:Vvl:L:hHRT:Ib:S:st:Nr:c:nG:Cp:P:i:w:X:kA")) != -1) {
        switch (opt) {
        case 'A': autostretch = 1; asinh_str = nullptr; break;
        case 'a': asinh_str = checked_list(optarg, 1, 2); autostretch = 0; break;
        case 'b':
            bin = int_option(optarg);
            if (bin < 0)
                usage_exit();
            break;
        case 'C': autocaption = 1; break;
        case 'c': open_caption_file(optarg); break;
        case 'd': debayer++; break;
        case 'F': filelabel = 1; header = 1; break;
        case 'G': gaussfilt = double_option(optarg); break;
        case 'H': usage_exit();
        case 'h': header = 1; break;
        case 'I': invert = 1; break;
        case 'k': keep_going = 1; break;
        case 'i': multi_image = int_option(optarg); break;
        case 'L': limits = (float)double_option(optarg); break;
        case 'l': logst = checked_list(optarg, 1, 2); break;
        case 'M': mirror = 1; break;
        case 'm': mediansubtract = int_option(optarg); break;
        case 'N': negative = 1; break;
        case 'n': img_denoise = 1; break;
        case 'O': invert = 1; mirror = 1; break;
        case 'P': relative = 1; pointer = checked_list(optarg, 4, 4); break;
        case 'p': pointer = checked_list(optarg, 4, 4); break;
        case 'Q':
            quality = int_option(optarg);
            quality = quality < 0 ? 0 : (quality > 100 ? 100 : quality);
            break;
        case 'R': radec = 1; break;
        case 'r': set_levels(optarg); break;
        case 'S': stretchtype = int_option(optarg); break;
        case 's': skytrack = 1; break;
        case 'T':
            textlabel = 1;
            label = optarg;
            if (label.size() > label_max)
                label.resize(label_max);
            break;
        case 't': targetlist = optarg; header = 1; break;
        case 'V': printf("%s\n", version_line); break;
        case 'v': verbose++; break;
        case 'w': prefix = optarg; break;
        case 'X': imagenum = int_option(optarg); break;
        default: unknown_option();  // also -f: there is no flat-field step
        }
    }
}

// ---- One input file --------------------------------------------------------

// Everything known about the file being rendered.
struct PICTURE {
    std::string arg;       // the operand as given
    std::string base;      // its last path component
    fitsfile *fptr = nullptr;
    long naxes[2] = {0, 0};
    float *grey = nullptr;
    float *red = nullptr, *green = nullptr, *blue = nullptr;  // with -d
    double exposure = 0.0;
    std::string start_time;
    std::string objctra, objctdec;
    float lo = 0.0f, hi = 0.0f;
    std::vector<JPEGANNOT> annot;
};

static void free_planes(PICTURE *pic)
{
    for (float **plane : {&pic->grey, &pic->red, &pic->green, &pic->blue}) {
        free(*plane);
        *plane = nullptr;
    }
}

static long pixel_count(const PICTURE *pic)
{
    return plane_size(pic->naxes);
}

// The colour planes that exist, for the steps that treat each alike.
static std::vector<float **> colour_planes(PICTURE *pic)
{
    if (pic->red == nullptr)
        return {};
    return {&pic->red, &pic->green, &pic->blue};
}

static std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opening the image: the file as named, or HDU n of it with -i.
static void open_picture(PICTURE *pic)
{
    std::string name = pic->arg;
    if (multi_image != 0)
        name = format_text("%s[%d]", pic->arg.c_str(), multi_image);
    int status = 0;
    pic->fptr = open_image_readonly(name.c_str(), &status);
    if (pic->fptr == nullptr) {
        ffcmsg();
        fprintf(stderr, "Could not open image %s\n", name.c_str());
        exit(EXIT_USAGE);
    }
}

// Opening the image: at most three axes, and the plane of -X among them.
static void check_dimensions(PICTURE *pic)
{
    int status = 0, naxis = 0;
    ffgidm(pic->fptr, &naxis, &status);
    if (naxis > max_axes) {
        fprintf(stderr, "Image exceeds maximum number of dimensions (%d > %d)\n", naxis, max_axes);
        exit(EXIT_TOO_MANY_AXES);
    }
    long axes[3] = {0, 0, 1};
    ffgisz(pic->fptr, max_axes, axes, &status);
    if (status == 0 && naxis >= 2 && (imagenum < 1 || imagenum > (naxis == 3 ? axes[2] : 1))) {
        fprintf(stderr, "Image %s has no plane %d\n", pic->arg.c_str(), imagenum);
        exit(EXIT_USAGE);
    }
}

// A text keyword, or the empty text with CFITSIO's report when it is missing.
static std::string text_keyword(fitsfile *fptr, const char *key)
{
    char value[FLEN_VALUE] = "";
    int status = 0;
    if (ffgky(fptr, TSTRING, key, value, nullptr, &status)) {
        ffrprt(stderr, status);
        return "";
    }
    return value;
}

// The header values that the caption lines and the target positions use.
static void read_header_values(PICTURE *pic)
{
    if (header) {
        int status = 0;
        if (ffgky(pic->fptr, TDOUBLE, "EXPTIME", &pic->exposure, nullptr, &status)) {
            ffrprt(stderr, status);
            pic->exposure = 0.0;
        }
        pic->start_time = text_keyword(pic->fptr, "DATE-OBS");
        if (verbose)
            printf("Exposure %f start time %s\n", pic->exposure, pic->start_time.c_str());
    }
    if (radec) {
        pic->objctra = text_keyword(pic->fptr, "OBJCTRA");
        pic->objctdec = text_keyword(pic->fptr, "OBJCTDEC");
    }
}

// Reading the plane: plane `imagenum`, its size and data checked against the
// file before anything is allocated.
static void read_grey_plane(PICTURE *pic)
{
    int status = 0;
    pic->grey = read_image_plane(pic->fptr, pic->arg.c_str(), pic->naxes, imagenum, &status);
    if (pic->grey != nullptr)
        return;
    if (status == MEMORY_ALLOCATION) {
        ffcmsg();
        fprintf(stderr, "Could not allocate image buffer for %s\n", pic->arg.c_str());
    } else {
        handle_status(&status, 1, "Read buffer");
    }
    exit(EXIT_USAGE);
}

// A plane of the picture's size; memory running out ends the run.
static float *picture_plane(const PICTURE *pic)
{
    float *plane = new_plane(pixel_count(pic));
    if (plane == nullptr) {
        fprintf(stderr, "Could not allocate image buffer for %s\n", pic->arg.c_str());
        exit(EXIT_USAGE);
    }
    return plane;
}

static void add_to_plane(float *plane, long n, float value)
{
    for (long p = 0; p < n; p++)
        plane[p] += value;
}

static CAMERA chosen_camera(PICTURE *pic)
{
    switch (debayer) {
    case 1: return camera_type(pic->naxes);
    case 2: return CAMERA_RGGB;
    case 3: return CAMERA_BGGR;
    default: return CAMERA_GBRG;
    }
}

// Demosaicing: colour planes sharing the green median; the grey plane
// becomes the green one.
static void demosaic(PICTURE *pic)
{
    long n = pixel_count(pic);
    pic->red = picture_plane(pic);
    pic->green = picture_plane(pic);
    pic->blue = picture_plane(pic);
    CAMERA camera = chosen_camera(pic);
    printf("debayer %d %d\n", debayer, (int)camera);
    debayer_all(pic->grey, pic->naxes, camera, pic->red, pic->green, pic->blue, nullptr,
                red_scale, green_scale, blue_scale);
    // Green already has the reference median: only red and blue move.
    float ref = median(pic->green, (int)n);
    add_to_plane(pic->red, n, ref - median(pic->red, (int)n));
    add_to_plane(pic->blue, n, ref - median(pic->blue, (int)n));
    memcpy(pic->grey, pic->green, sizeof(float) * (size_t)n);
}

// Smoothing: every plane with the same Gaussian.
static void gaussian_filter(PICTURE *pic)
{
    FILTER *kernel = gen_filter(FILTER_GAUSS, gaussfilt);
    if (kernel == nullptr) {
        fprintf(stderr, "Gaussian filter of radius %g not possible; not filtered\n", gaussfilt);
        return;
    }
    for (float **plane : colour_planes(pic))
        filter(*plane, pic->naxes, kernel, 1);
    filter(pic->grey, pic->naxes, kernel, 1);
    free(kernel->coeffs);
    free(kernel);
}

// Binning: each colour plane with a fresh copy of the unbinned size, then
// the grey plane, which sets the new size.
static void bin_planes(PICTURE *pic)
{
    for (float **plane : colour_planes(pic)) {
        long size[2] = {pic->naxes[0], pic->naxes[1]};
        float *binned = binning(*plane, size, bin);
        if (binned == nullptr)
            exit(EXIT_USAGE);
        *plane = binned;
    }
    float *binned = binning(pic->grey, pic->naxes, bin);
    if (binned == nullptr)
        exit(EXIT_USAGE);
    pic->grey = binned;
}

// Cleaning the grey plane: its median-filtered background removed.
static void subtract_background(PICTURE *pic)
{
    float *m = img_filt(pic->grey, pic->naxes, mediansubtract, FILT_MEDIAN);
    if (m == nullptr) {
        fprintf(stderr, "Could not allocate the background of %s; not removed\n",
                pic->arg.c_str());
        return;
    }
    image_sub(pic->grey, m, pic->naxes, 1);
    free(m);
}

// Cleaning the grey plane: denoised.
static void denoise_grey(PICTURE *pic)
{
    float sky = median(pic->grey, (int)pixel_count(pic));
    float noise = rms_sky(pic->grey, pic->naxes, sky, 10);
    if (denoise(pic->grey, pic->naxes, sky, noise, 1, 0.5f) == nullptr)
        fprintf(stderr, "Could not denoise %s\n", pic->arg.c_str());
}

// Subtracts the plane's median from every pixel; returns the median.
static float subtract_median(PICTURE *pic)
{
    float m = median(pic->grey, (int)pixel_count(pic));
    add_to_plane(pic->grey, pixel_count(pic), -m);
    return m;
}

// Cleaning the grey plane: the logarithmic stretch of -l offset[,scale]; a
// single number is the offset with scale 255.
static void log_stretch(PICTURE *pic)
{
    double v[2] = {0.0, 255.0};
    number_list(logst, v, 1, 2);
    logstretch(pic->grey, pic->naxes, (float)v[0], (float)v[1]);
}

// Black and white levels: fixed, sky-noise or quantile ones.
static void choose_levels(PICTURE *pic)
{
    if (cmdmin >= 0.0f) {
        pic->lo = cmdmin;
        pic->hi = cmdmax;
    } else if (skytrack) {
        float m = subtract_median(pic);
        float s = rms_sky(pic->grey, pic->naxes, 0.0f, 10);
        printf("Sky %f %f\n", m, s);
        pic->hi = 5.0f * s;
        pic->lo = -0.5f * s;
    } else {
        cliplimits(pic->grey, pic->naxes, limits, &pic->lo, &pic->hi, stretchtype);
    }
}

// Asinh stretch: Q (5000 unless given) between the levels; the second
// number of -a is read but has no effect.
static void asinh_planes(PICTURE *pic)
{
    double v[2] = {5000.0, 0.3};
    number_list(asinh_str, v, 1, 2);
    double q = v[0];
    printf("asinh %f %f %f\n", pic->lo, pic->hi, q);
    std::vector<float **> planes = colour_planes(pic);
    if (planes.empty())
        planes.push_back(&pic->grey);
    for (float **plane : planes)
        asinh_stretch(*plane, pic->naxes, q, pic->lo, pic->hi);
}

// -A: the black point, midtones and white point from the plane shown (the
// green one of a colour picture, so that all three keep the balance of
// demosaicing), every rendered plane bent onto 0..1 with them.
static void auto_stretch_planes(PICTURE *pic)
{
    long n = pixel_count(pic);
    AUTOSTRETCH stretch;
    auto_stretch_of(pic->green != nullptr ? pic->green : pic->grey, n, &stretch);
    printf("autostretch %f %f %f\n", stretch.shadows, stretch.midtones, stretch.highlights);
    std::vector<float **> planes = colour_planes(pic);
    if (planes.empty())
        planes.push_back(&pic->grey);
    for (float **plane : planes)
        apply_auto_stretch(*plane, n, stretch);
    pic->lo = 0.0f;
    pic->hi = 1.0f;
}

// The caption, its lines in their order; with -i it goes over the picture
// in white.
static std::string build_caption(PICTURE *pic, JPEGINFO *info)
{
    std::string caption;
    if (autocaption)
        caption += caption_text(pic->fptr, invert, 0);
    if (captfile != nullptr)
        append_caption_file(captfile, &caption);
    if (textlabel)
        caption += format_text("%s\n", label.c_str());
    if (filelabel)
        caption += format_text("File: %s; Time: %s; Exp: %.3fs\n", pic->base.c_str(),
                          pic->start_time.c_str(), pic->exposure);
    if (multi_image != 0) {
        info->caption_inside = 1;
        info->text_colour = 0xFFFFFF;
        caption += format_text("%s\n", pic->base.c_str());
    }
    if (radec)
        caption += format_text("RA = %s   Dec. = %s\n", pic->objctra.c_str(),
                               pic->objctdec.c_str());
    return caption;
}

static JPEGANNOT annotation(ANNOTTYPE type, double x, double y, const double size[3], int red,
                            int green, int blue)
{
    JPEGANNOT a{};
    a.type = type;
    a.x = floor(x + 0.5);
    a.y = floor(y + 0.5);
    for (int k = 0; k < 3; k++)
        a.size[k] = size[k];
    a.red = red;
    a.green = green;
    a.blue = blue;
    a.text[0] = '\0';
    return a;
}

// The marker of a target-list entry by its kind.
static JPEGANNOT target_marker(const OBJECT &entry, const double pix[2])
{
    double size[3] = {entry.radius1, entry.radius2, entry.radius3};
    JPEGANNOT a;
    switch (entry.kind) {
    case 'L': a = annotation(ANNOT_LABEL, pix[0], pix[1], size, 0, 0, 255); break;
    case 'P': a = annotation(ANNOT_LABEL, pix[0], pix[1], size, 255, 0, 0); break;
    case 'R': a = annotation(ANNOT_TARGET, pix[0], pix[1], size, 255, 0, 0); break;
    case 'T': a = annotation(ANNOT_TARGET, pix[0], pix[1], size, 0, 0, 255); break;
    default: a = annotation(ANNOT_TARGET, pix[0], pix[1], size, 255, 255, 255); break;
    }
    if (a.type == ANNOT_LABEL) {
        // A label longer than the marker holds is cut.
        size_t len = strnlen(entry.label, sizeof a.text - 1);
        memcpy(a.text, entry.label, len);
        a.text[len] = '\0';
    }
    return a;
}

// True for a list that can be read twice (a regular file, not a pipe).
static bool rereadable(FILE *list)
{
    struct stat st;
    return fstat(fileno(list), &st) == 0 && S_ISREG(st.st_mode);
}

// The marker of each entry that falls on the image; frame is the image's
// WCS parsed once (or null, when memory ran out, to parse it per entry).
static void mark_target(PICTURE *pic, WCSFRAME *frame, double jd, const OBJECT &entry)
{
    double pix[2];
    double ra = ap_ra(jd, &entry), dec = ap_dec(jd, &entry);
    int on_image = frame != nullptr ? wcs_frame_coord2pix(frame, ra, dec, pix)
                                    : wcs_coord2pix(pic->fptr, ra, dec, pix);
    if (on_image == 0)
        pic->annot.push_back(target_marker(entry, pix));
}

// Room for a marker per entry at once, rather than a copy of all the
// markers so far at every doubling. Only the part that is written takes
// memory; past a million entries, or where the room cannot be had, the
// markers grow as they come.
static void make_room(PICTURE *pic, long count)
{
    const long most = 1L << 20;
    if (count <= 0)
        return;
    try {
        pic->annot.reserve(pic->annot.size() + (size_t)std::min(count, most));
    } catch (const std::bad_alloc &) {
    }
}

// Every entry of a list placed as it is read; quiet leaves its skipped lines
// unreported.
static void place_listed(PICTURE *pic, FILE *list, bool quiet, WCSFRAME *frame, double jd)
{
    read_objects(list, quiet, [&](const OBJECT &entry) {
        mark_target(pic, frame, jd, entry);
        return true;
    });
}

// Targets: every entry of the target list that falls on the image, placed
// at the middle of the exposure. A catalogue may hold a hundred thousand
// entries, so a list is not held: where the image's WCS places targets
// without a word, each entry is placed as it is read, and only the lines
// the list skips are reported, in their order. Otherwise every placing
// reports the WCS's fault after all the skipped lines, as for a list read
// whole: a list in a file is read twice (once for its count and the lines
// it skips, once to place each entry), one from a pipe is held.
static void mark_targets(PICTURE *pic)
{
    FILE *list = fopen(targetlist.c_str(), "r");
    if (list == nullptr) {
        printf("Could not open target list %s\n", targetlist.c_str());
        return;
    }
    double jd = jd_from_ISO8601(pic->start_time.c_str()) + 0.5 * pic->exposure / 86400.0;
    WCSFRAME *frame = wcs_frame_open(pic->fptr);
    if (wcs_frame_quiet(frame)) {
        place_listed(pic, list, false, frame, jd);
    } else if (rereadable(list)) {
        long count = read_objects(list, false, [](const OBJECT &) { return true; });
        if (count > 0 && fseeko(list, 0, SEEK_SET) == 0) {
            make_room(pic, count);
            place_listed(pic, list, true, frame, jd);
        }
    } else {
        int count = 0;
        OBJECT *entries = parse_objectfile(list, &count);
        make_room(pic, count);
        for (int k = 0; k < count; k++)
            mark_target(pic, frame, jd, entries[k]);
        free(entries);
    }
    wcs_frame_close(frame);
    fclose(list);
}

// The pointer: a cross at a pixel position (-P) or at a sky position in
// degrees (-p), the latter only when it falls on the image.
static void mark_pointer(PICTURE *pic)
{
    double v[4];
    number_list(pointer, v, 4, 4);
    double x = v[0], y = v[1];
    if (!relative) {
        double pix[2];
        if (wcs_coord2pix(pic->fptr, v[0] * 0.0174532925199, v[1] * 0.0174532925199, pix) != 0)
            return;
        x = pix[0];
        y = pix[1];
    }
    printf("point %f %f %f %f\n", x, y, v[2], v[3]);
    double size[3] = {v[2], v[3], 0.0};
    int c = negative ? 0 : 255;
    pic->annot.push_back(annotation(ANNOT_CROSS, x, y, size, c, c, c));
}

// Writing the picture: the request, the caption, the targets, the pointer
// and the JPEG.
// Returns save_jpeg's result: 0, -1 when the file could not be written, -2
// when the picture could not be made.
static int render(PICTURE *pic)
{
    JPEGINFO info{};
    info.quality = quality;
    info.negative = negative;
    info.invert = invert;
    info.mirror = mirror;
    info.max = pic->hi;
    info.min = pic->lo;
    info.text_colour = 0x000000;
    info.background = 0xFFFFFF;
    info.caption_inside = 0;
    info.font = (JPEGFONTSIZE)jfs;
    // Lines too wide for the picture step down a font rather than lose
    // their ends; labels stay readable on dark sky and light alike.
    info.fit_caption = 1;
    info.outline_labels = 1;
    // Named after the file, without a bracketed HDU or section of the operand.
    std::string file = last_component(name_without_brackets(pic->arg));
    std::string name = format_text("%s%s.jpg", prefix != nullptr ? prefix : "", file.c_str());
    std::string caption = build_caption(pic, &info);
    info.caption = caption.c_str();
    if (!targetlist.empty())
        mark_targets(pic);
    if (pointer != nullptr)
        mark_pointer(pic);
    info.n_annot = (int)pic->annot.size();
    info.annot = pic->annot.data();
    int result;
    if (pic->red != nullptr)
        result = save_jpeg(pic->red, pic->green, pic->blue, pic->naxes, &info, name.c_str());
    else
        result = save_jpeg(pic->grey, pic->grey, pic->grey, pic->naxes, &info, name.c_str());
    if (result == -2)
        picture_lost = true;
    return result;
}

// Cleaning the grey plane, after smoothing and binning and before the
// levels: background, denoising, sky and logarithmic stretch.
static void clean_grey(PICTURE *pic)
{
    if (mediansubtract != 0)
        subtract_background(pic);
    if (img_denoise)
        denoise_grey(pic);
    if (skytrack)
        subtract_median(pic);
    if (logst != nullptr)
        log_stretch(pic);
}

// Returns false when the picture could not be written: a full disk stays
// full, so the run ends there.
static bool process_file(const char *arg)
{
    PICTURE pic;
    pic.arg = arg;
    pic.base = last_component(pic.arg);
    open_picture(&pic);
    check_dimensions(&pic);
    read_header_values(&pic);
    read_grey_plane(&pic);
    if (debayer >= 1)
        demosaic(&pic);
    if (gaussfilt > 0.0)
        gaussian_filter(&pic);
    if (bin != 0)
        bin_planes(&pic);
    clean_grey(&pic);
    if (autostretch) {
        auto_stretch_planes(&pic);
    } else {
        choose_levels(&pic);
        if (asinh_str != nullptr)
            asinh_planes(&pic);
    }
    if (verbose)
        printf("Clip limits %.1f -> %.1f\n", pic.lo, pic.hi);
    bool written = render(&pic) != -1;
    int status = 0;
    if (ffclos(pic.fptr, &status))
        ffrprt(stderr, status);
    free_planes(&pic);
    return written;
}

// -k: every file rendered in a process of its own, so that a file which
// ends its run (unreadable, too many axes, a picture not written) ends only
// its own; the run's status is the first such file's.
static int render_apart(int first, int argc, char **argv)
{
    BATCH batch = {"platemark", "rendered", 0, 0, 0};
    for (int k = first; k < argc; k++) {
        int code = run_apart([&] {
            bool written = process_file(argv[k]);
            return written && !picture_lost ? 0 : (int)EXIT_NOT_WRITTEN;
        });
        batch_note(&batch, argv[k], code);
    }
    if (captfile != nullptr)
        fclose(captfile);
    return batch_status(&batch);
}

int main(int argc, char **argv)
{
    process_args(argc, argv);
    if (optind >= argc)
        usage_exit();
    if (keep_going)
        return render_apart(optind, argc, argv);
    bool written = true;
    for (int k = optind; k < argc && written; k++)
        written = process_file(argv[k]);
    if (captfile != nullptr)
        fclose(captfile);
    return !written || picture_lost ? EXIT_NOT_WRITTEN : 0;
}
