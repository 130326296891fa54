// nightreport: the night at a glance. Measures every frame of a night's
// directory (sky, noise, stars, FWHM, elongation, pointing: lib/quality),
// marks the frames beyond the limits, and writes one static page with a
// contact sheet, the sortable table, SVG plots through the night and what
// framewatch, mapper and lightcurve left in the directory; or, with --csv,
// only the table as CSV on standard output.
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "astro/astro.h"
#include "imgcore/cli.h"
#include "imgcore/fitsio.h"
#include "imgcore/imagehdu.h"
#include "imgcore/output.h"
#include "imgcore/stretch.h"
#include "imgcore/text.h"
#include "jpegimg/jpeg.h"
#include "night.h"
#include "page.h"

namespace fs = std::filesystem;

// Settings, set from the command line; a limit of -1 is the night's default.
static const char *outdir = nullptr;  // -o: default <night>/report
static double max_fwhm = -1;          // -F pixels
static double max_elongation = -1;    // -E
static long min_stars = -1;           // -N
static bool csv_only = false;         // --csv
// The widths of the pictures the tool makes itself, in pixels.
static const long THUMB_WIDTH = 240;
static const long FULL_WIDTH = 1024;

enum {
    EXIT_USAGE = 1,
    EXIT_NO_FRAMES = 2,
    EXIT_UNREADABLE = 3,
    EXIT_OUTPUT = 4,
};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: nightreport [-o dir] [-F fwhm] [-E elongation] [-N stars] [--csv] night-directory\n");
    fprintf(to, "-o dir\twrite the page into dir (default: night-directory/report)\n");
    fprintf(to, "-F px\ta good frame's median FWHM is at most this (default: 1.5 x the night's median; 0: no limit)\n");
    fprintf(to, "-E ratio\tits elongation is at most this (default: 1.3, or 1.15 x the night's median if larger; 0: no limit)\n");
    fprintf(to, "-N n\tit has at least this many stars (default: half the night's median; 0: no limit)\n");
    fprintf(to, "--csv\tprint the table as CSV on standard output and write no page\n");
    fprintf(to, "The frames are night-directory/cal/*.fit (*.fits, *.fts), else those of night-directory\n");
}

[[noreturn]] static void usage_exit(const char *message)
{
    if (message != nullptr)
        fprintf(stderr, "nightreport: %s\n", message);
    print_usage(stderr);
    exit(EXIT_USAGE);
}

static double number(const char *text, const char *message)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0)
        usage_exit(message);
    return v;
}

// Walks the options; returns the index of the night directory.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "nightreport", print_usage))
        exit(0);
    static const option longs[] = {{"csv", no_argument, nullptr, 'c'}, {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "o:F:E:N:", longs, nullptr)) != -1) {
        switch (c) {
        case 'o': outdir = optarg; break;
        case 'F': max_fwhm = number(optarg, "-F takes a FWHM in pixels, 0 or more"); break;
        case 'E': {
            max_elongation = number(optarg, "-E takes an elongation of 1 or more, or 0");
            if (max_elongation > 0 && max_elongation < 1)
                usage_exit("-E takes an elongation of 1 or more, or 0");
            break;
        }
        case 'N': {
            double v = number(optarg, "-N takes a whole number of stars, 0 or more");
            if (v != std::floor(v) || v > 1e9)
                usage_exit("-N takes a whole number of stars, 0 or more");
            min_stars = (long)v;
            break;
        }
        case 'c': csv_only = true; break;
        default: usage_exit(nullptr);
        }
    }
    if (argc - optind != 1)
        usage_exit(argc - optind == 0 ? "no night directory given" : "one night directory only");
    return optind;
}

// ---- one frame -------------------------------------------------------------

static std::string text_key(fitsfile *f, const char *key)
{
    char value[FLEN_VALUE] = "";
    int status = 0;
    ffpmrk();
    ffgkys(f, key, value, nullptr, &status);
    ffcmrk();
    return status == 0 ? value : "";
}

static double number_key(fitsfile *f, const char *key)
{
    double v = 0;
    int status = 0;
    ffpmrk();
    ffgky(f, TDOUBLE, key, &v, nullptr, &status);
    ffcmrk();
    return status == 0 ? v : std::nan("");
}

static void read_header_facts(fitsfile *in, FRAME *f)
{
    f->date_obs = text_key(in, "DATE-OBS");
    f->exptime = number_key(in, "EXPTIME");
    f->filter = text_key(in, "FILTER");
    double start = f->date_obs.empty() ? std::nan("") : jd_from_ISO8601(f->date_obs.c_str());
    f->jd = start + (std::isfinite(f->exptime) ? 0.5 * f->exptime / 86400.0 : 0.0);
}

// CFITSIO's reason for status, its message stack emptied.
static std::string fits_reason(int status)
{
    char text[FLEN_ERRMSG] = "", first[FLEN_ERRMSG] = "";
    ffgerr(status, text);
    if (ffgmsg(first) > 0 && first[0] != '\0')
        snprintf(text, sizeof text, "%s", first);
    ffcmsg();
    return std::string(text) + format_text(" (CFITSIO status %d)", status);
}

// The plane shrunk by whole factors to at most width pixels across: means
// of factor x factor blocks (partial blocks at the right and bottom left
// out), into a buffer of its own so that the frame's plane is kept for the
// next frame.
static std::vector<float> shrunk(const float *plane, const long naxes[2], long width, long out[2])
{
    long factor = std::max(1L, (naxes[0] + width - 1) / width);
    out[0] = naxes[0] / factor;
    out[1] = naxes[1] / factor;
    std::vector<double> sums((size_t)out[0]);
    std::vector<float> small((size_t)(out[0] * out[1]));
    for (long y = 0; y < out[1]; y++) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (long r = y * factor; r < (y + 1) * factor; r++) {
            const float *row = plane + r * naxes[0];
            for (long x = 0; x < out[0]; x++) {
                float block = 0;
                for (long k = 0; k < factor; k++)
                    block += row[x * factor + k];
                sums[(size_t)x] += block;
            }
        }
        for (long x = 0; x < out[0]; x++)
            small[(size_t)(x + y * out[0])] = (float)(sums[(size_t)x] / (double)(factor * factor));
    }
    return small;
}

// A preview at most width pixels across, stretched for a screen: black a
// little below the sky, white at the 99.9 % point, an asinh curve between.
static bool write_preview(const float *plane, const long naxes[2], long width, const std::string &path)
{
    long size[2] = {0, 0};
    std::vector<float> shown = shrunk(plane, naxes, width, size);
    float lo = 0, hi = 0, ignored = 0;
    cliplimits(shown.data(), size, 0.3f, &lo, &ignored, 1);
    cliplimits(shown.data(), size, 0.001f, &ignored, &hi, 0);
    if (!(hi > lo))
        hi = lo + 1;
    asinh_stretch(shown.data(), size, 10.0, lo, hi);
    JPEGINFO info{};
    info.quality = 85;
    info.max = hi;
    info.min = lo;
    info.font = FONT_TINY;
    return save_jpeg(shown.data(), shown.data(), shown.data(), size, &info, path.c_str()) == 0;
}

static std::string thumb_name(size_t k, const FRAME &f, const char *kind)
{
    return format_text("%s/%04zu_%s.jpg", kind, k + 1, f.name.c_str());
}

// The plane of the frame before, kept so that a night of frames of one
// size reads into one buffer.
struct PLANEBUFFER {
    float *plane = nullptr;
    long count = 0;
    ~PLANEBUFFER() { free(plane); }
};

static void measure_frame(size_t k, FRAME *f, const std::string &report, PLANEBUFFER *buf)
{
    int status = 0;
    fitsfile *in = open_image_readonly(f->path.c_str(), &status);
    if (in == nullptr) {
        f->why = "cannot be opened: " + fits_reason(status);
        return;
    }
    read_header_facts(in, f);
    long naxes[2] = {0, 0};
    float *plane = read_image_plane_into(in, f->path.c_str(), naxes, 1, buf->plane, &buf->count, &status);
    buf->plane = plane;  // null after a failure: the old plane was freed
    if (plane == nullptr) {
        f->why = "cannot be read: " + fits_reason(status);
        ffclos(in, &status);
        ffcmsg();
        return;
    }
    int r = frame_quality(plane, naxes, in, &f->q);
    ffclos(in, &status);
    ffcmsg();
    if (r != 0) {
        f->why = r == QUALITY_NO_MEMORY ? "out of memory" : "too small or without a finite pixel to measure";
        return;
    }
    f->read = true;
    if (report.empty())
        return;
    if (f->picture.empty()) {
        f->full = thumb_name(k, *f, "pictures");
        if (!write_preview(plane, naxes, FULL_WIDTH, report + "/" + f->full))
            f->full.clear();
    }
    f->thumb = thumb_name(k, *f, "thumbs");
    if (!write_preview(plane, naxes, THUMB_WIDTH, report + "/" + f->thumb))
        f->thumb.clear();
}

// ---- the night ---------------------------------------------------------------

static QUALITYLIMITS limits_of(const NIGHT &night)
{
    std::vector<FRAMEQUALITY> measured;
    for (const FRAME &f : night.frames)
        if (f.read)
            measured.push_back(f.q);
    QUALITYLIMITS lim = night_limits(measured.data(), (long)measured.size());
    if (max_fwhm >= 0)
        lim.max_fwhm = max_fwhm;
    if (max_elongation >= 0)
        lim.max_elongation = max_elongation;
    if (min_stars >= 0)
        lim.min_stars = min_stars;
    return lim;
}

// A copy of a file that appears whole or not at all; a hard link where the
// file system allows it.
static bool copy_whole(const std::string &from, const std::string &to)
{
    std::error_code ec;
    std::string temp = to + ".pktmp";
    fs::remove(temp, ec);
    fs::create_hard_link(from, temp, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
    }
    if (!ec)
        fs::rename(temp, to, ec);
    if (ec)
        fs::remove(temp, ec);
    return !ec;
}

// The side pictures brought beside the page, their paths made the page's.
static void bring_pictures(NIGHT *night, const std::string &report)
{
    for (size_t k = 0; k < night->frames.size(); k++) {
        FRAME &f = night->frames[k];
        if (f.picture.empty())
            continue;
        std::string rel = format_text("pictures/%04zu_%s", k + 1, fs::path(f.picture).filename().c_str());
        if (copy_whole(f.picture, report + "/" + rel))
            f.full = rel;
    }
    auto bring = [&report](std::string *path, const char *dir) {
        std::string rel = std::string(dir) + "/" + fs::path(*path).filename().string();
        *path = copy_whole(*path, report + "/" + rel) ? rel : "";
    };
    for (DUMP &d : night->dumps)
        bring(&d.picture, "framewatch");
    for (std::string &p : night->lightcurve_plots)
        bring(&p, "lightcurve");
    for (std::string &t : night->lightcurve_tables)
        bring(&t, "lightcurve");
    std::erase_if(night->dumps, [](const DUMP &d) { return d.picture.empty(); });
    std::erase_if(night->lightcurve_plots, [](const std::string &p) { return p.empty(); });
    std::erase_if(night->lightcurve_tables, [](const std::string &p) { return p.empty(); });
}

static bool make_dirs(const std::string &report)
{
    std::error_code ec;
    for (const char *sub : {"", "/thumbs", "/pictures", "/framewatch", "/lightcurve"}) {
        fs::create_directories(report + sub, ec);
        if (ec) {
            fprintf(stderr, "nightreport: cannot create %s%s: %s\n", report.c_str(), sub, ec.message().c_str());
            return false;
        }
    }
    return true;
}

static bool write_text_file(const std::string &path, const std::string &text)
{
    OUTFILE out;
    int fd = begin_output(&out, path.c_str(), true);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? (size_t)n : 0;
    }
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (ok && commit_output(&out) == 0)
        return true;
    int saved = errno;
    abandon_output(&out);
    fprintf(stderr, "nightreport: cannot write %s: %s\n", path.c_str(), strerror(saved));
    return false;
}

static long report_unreadable(const NIGHT &night)
{
    long n = 0;
    for (const FRAME &f : night.frames)
        if (!f.read) {
            fprintf(stderr, "nightreport: %s %s\n", f.path.c_str(), f.why.c_str());
            n++;
        }
    return n;
}

// Every frame allocates the same working planes again (the detector's
// copies and background maps): kept by the allocator instead of handed back
// to the system, they are not cleared page by page for each frame anew.
static void keep_freed_memory()
{
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    keep_freed_memory();
    NIGHT night;
    night.dir = argv[first];
    while (night.dir.size() > 1 && night.dir.back() == '/')
        night.dir.pop_back();
    std::string why;
    if (!find_frames(night.dir, &night.frames, &why)) {
        fprintf(stderr, "nightreport: %s %s\n", night.dir.c_str(), why.c_str());
        return EXIT_NO_FRAMES;
    }
    if (night.frames.empty()) {
        fprintf(stderr, "nightreport: no FITS frames in %s/cal or %s\n", night.dir.c_str(), night.dir.c_str());
        return EXIT_NO_FRAMES;
    }
    std::string report = csv_only ? "" : outdir != nullptr ? outdir : night.dir + "/report";
    if (!report.empty()) {
        if (!make_dirs(report))
            return EXIT_OUTPUT;
        read_side_files(&night);
    }
    PLANEBUFFER buf;
    for (size_t k = 0; k < night.frames.size(); k++)
        measure_frame(k, &night.frames[k], report, &buf);
    QUALITYLIMITS limits = limits_of(night);
    for (FRAME &f : night.frames)
        f.flags = f.read ? quality_exceeds(&f.q, &limits) : 0;
    long unreadable = report_unreadable(night);
    if (unreadable == (long)night.frames.size()) {
        fprintf(stderr, "nightreport: no frame of %s could be read\n", night.dir.c_str());
        return EXIT_NO_FRAMES;
    }
    if (csv_only) {
        fputs((csv_header() + night_csv(night)).c_str(), stdout);
        return unreadable > 0 ? EXIT_UNREADABLE : 0;
    }
    bring_pictures(&night, report);
    if (!write_text_file(report + "/frames.csv", csv_header() + night_csv(night)) ||
        !write_text_file(report + "/index.html", night_page(night, limits)))
        return EXIT_OUTPUT;
    for (const FRAME &f : night.frames)
        if (f.read && f.flags != 0)
            printf("%s: bad (%s)\n", f.path.c_str(), quality_flag_text(f.flags).c_str());
    printf("%s/index.html\n", report.c_str());
    return unreadable > 0 ? EXIT_UNREADABLE : 0;
}
