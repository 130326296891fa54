// framewatch: watches a stream of greyscale PGM video frames for short
// events (a meteor, a flash) and keeps the evidence. A sliding window holds
// the latest 2n + 1 frames; when the frame in its middle stands out from the
// window mean somewhere by more than a threshold, the per-pixel maximum of
// the window is written as a JPEG with a caption line (and, on request, the
// maximum and the window sum as FITS files).
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "astro/astro.h"
#include "imgcore/cli.h"
#include "imgcore/fitsio.h"
#include "imgcore/memory.h"
#include "imgcore/progress.h"
#include "imgcore/stats.h"
#include "imgcore/text.h"
#include "jpegimg/jpeg.h"
#include "stream.h"
#include "video/samplewindow.h"

// Settings, with their defaults.
static double basejd = 0.0;             // Julian Date of the first frame (-t)
static double framerate = 25.0;         // frames per second (-f)
static int dumpallframes = 0;           // -d: every window frame at each dump too
static double detect_threshold = 100.0; // difference above the window mean (-l)
static int use_stdin = 0;               // -I: frames on standard input
static int make_fits = 0;               // -F: FITS files of maximum and sum
static int detect_window = 15;          // half window n: 2n + 1 frames (-n)
static int detect = 1;                  // -x clears it: dump at regular intervals
static const char *frame_prefix = nullptr;  // the operand; null with -I

// Largest half window accepted: the window holds 2n + 1 whole frames.
static const long max_half_window = 10000;
static const int jpeg_quality = 95;
static const int caption_background = 0xC0C0C0;
static const float debug_white = 110.0f;

// Exit statuses besides CFITSIO's own (a FITS file that cannot be written).
enum {
    EXIT_USAGE = 1,
    EXIT_BAD_FRAME = 2,   // a frame of another size, or one that cannot be read
    EXIT_NO_EVIDENCE = 3, // an evidence file or plane could not be made
};

static void print_usage(FILE *to)
{
    fprintf(to, "-t time\tTime of first frame in ISO format\n");
    fprintf(to, "-f n\tFrame rate (default 25 fps)\n");
    fprintf(to, "-d\tDump all frames at each detection (default just dump stacks)\n");
    fprintf(to, "-l n\tDetection threshold (default 100)\n");
    fprintf(to, "-I\tTake frames on stdin\n");
    fprintf(to, "-F\tGenerate FITS files\n");
    fprintf(to, "-n n\tDetection window = 2*n+1 (default n = 15)\n");
    fprintf(to, "-x\tDon't attempt to detect, only regular image dump\n");
}

[[noreturn]] static void usage_exit()
{
    print_usage(stdout);
    exit(EXIT_USAGE);
}

// A number that fills the whole text and is finite; anything else is a
// usage error rather than a silent 0.
static bool parse_number(const char *text, double *value)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

static bool parse_half_window(const char *text, int *value)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < 0 || v > max_half_window)
        return false;
    *value = (int)v;
    return true;
}

// A -t text without a date leaves the frame times unknown ("Not available").
static void set_base_time(const char *text)
{
    basejd = jd_from_ISO8601(text);
    if (std::isnan(basejd))
        fprintf(stderr, "Time %s not understood: frame times not available\n", text);
}

static void process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "framewatch", print_usage))
        exit(0);
    int opt;
    while ((opt = getopt(argc, argv, "t:f:dl:IFn:xH")) != -1) {
        switch (opt) {
        case 't': set_base_time(optarg); break;
        case 'f':
            if (!parse_number(optarg, &framerate) || framerate <= 0.0)
                usage_exit();
            break;
        case 'd': dumpallframes = 1; break;
        case 'l':
            if (!parse_number(optarg, &detect_threshold))
                usage_exit();
            break;
        case 'I': use_stdin = 1; break;
        case 'F': make_fits = 1; break;
        case 'n':
            if (!parse_half_window(optarg, &detect_window))
                usage_exit();
            break;
        case 'x': detect = 0; break;
        case 'H': usage_exit();
        default: break;  // getopt has said what it did not know; go on
        }
    }
    if (!use_stdin) {
        if (optind >= argc)
            usage_exit();
        frame_prefix = argv[optind];
    }
}

// What the watch keeps from frame to frame.
struct WATCH {
    SAMPLEWINDOW *fa = nullptr;  // the window, created with the first frame
    uint16_t *spare = nullptr;   // the frame that left the window last, to read the next into
    long naxes[2] = {0, 0};      // the first frame's size, which every frame must have
    int last_dump = 0;           // frame number of the last dump
    int capture = 0;             // dumps so far: the number of the next out_%08d.jpg
    int debug_pictures = 0;      // dbg_%08d.jpg written so far
};

// The caption goes in a band below the picture, black on grey; everything
// else is left at zero: no negation, turn or mirror, no markers.
static JPEGINFO caption_request(const char *caption, float min, float max)
{
    JPEGINFO info{};
    info.quality = jpeg_quality;
    info.max = max;
    info.min = min;
    info.caption = caption;
    info.text_colour = 0x000000;
    info.background = caption_background;
    info.font = FONT_TINY;
    return info;
}

// A picture that could not be written ends the watch: every picture has
// the stream's frame size, and a full disk stays full. The pictures and
// files written before stay.
static void save_or_stop(float *r, float *g, float *b, long naxes[2], const JPEGINFO *info,
                         const std::string &name)
{
    if (save_jpeg(r, g, b, naxes, info, name.c_str()) == 0)
        return;
    end_progress_line();
    fflush(stdout);
    exit(EXIT_NO_EVIDENCE);
}

// Writes an RGB picture dbg_<number>.jpg from 0 to 110 with the caption
// below it.
static void dump_JPEG(float *r, float *g, float *b, long naxes[2], const char *caption,
                      int number)
{
    std::string name = format_text("dbg_%08d.jpg", number);
    JPEGINFO info = caption_request(caption, 0.0f, debug_white);
    save_or_stop(r, g, b, naxes, &info, name);
}

// The window's frames, oldest first, each as a grey debug picture numbered
// by a counter of its own.
static void dump_window(WATCH *watch, long naxes[2], const std::string &caption)
{
    SAMPLEWINDOW *fa = watch->fa;
    for (int slot = fa->window - 1; slot >= 0; slot--) {
        if (fa->frames[slot] == nullptr)
            continue;
        float *frame = samples_plane(fa, slot);
        if (frame == nullptr) {
            end_progress_line();
            fprintf(stderr, "Could not allocate a debug frame\n");
            exit(EXIT_NO_EVIDENCE);
        }
        dump_JPEG(frame, frame, frame, naxes, caption.c_str(), watch->debug_pictures++);
        free(frame);
    }
}

// The window sum goes to the file from a copy: the writer limits the plane
// it is given to 0..65535, and the running sum must keep its own values.
static void write_fits_pair(float *maximum, SAMPLEWINDOW *fa, long naxes[2], int i,
                            const std::string &line)
{
    // A FITS card holds printable text only: the line without its newline.
    std::string comment = line.substr(0, line.find('\n'));
    FITSDESC desc = {USHORT_IMG, comment.c_str()};
    std::vector<float> sum(fa->sum, fa->sum + plane_size(naxes));
    std::string max_name = format_text("max_%08d.fit", i);
    std::string sum_name = format_text("sum_%08d.fit", i);
    if (write_as_new_fits(maximum, naxes, max_name.c_str(), &desc) != 0 ||
        write_as_new_fits(sum.data(), naxes, sum_name.c_str(), &desc) != 0) {
        end_progress_line();
        fprintf(stderr, "Could not create FITS image at frame %d\n", i);
        exit(EXIT_NO_EVIDENCE);
    }
}

// The evidence of frame i: caption line, maximum-hold JPEG, optional FITS
// pair and debug frames.
static void dump(WATCH *watch, int i, long naxes[2], double t)
{
    float *maximum = samples_maxhold(watch->fa);
    if (maximum == nullptr) {
        end_progress_line();
        fprintf(stderr, "Could not allocate the maximum frame at frame %d\n", i);
        exit(EXIT_NO_EVIDENCE);
    }
    float q[10];
    stats(maximum, naxes, q, 10);
    std::string line = frame_line(i, watch->fa->window, t, q);
    end_progress_line();
    printf("Dump %s", line.c_str());

    JPEGINFO info = caption_request(line.c_str(), 0.5f * q[1], 2.0f * q[8]);
    std::string name = format_text("out_%08d.jpg", watch->capture++);
    save_or_stop(maximum, maximum, maximum, naxes, &info, name);
    if (make_fits)
        write_fits_pair(maximum, watch->fa, naxes, i, line);
    if (dumpallframes)
        dump_window(watch, naxes, line);
    free(maximum);
}

// True while frame i is within a whole window of the last dump (or of the
// start): it is neither examined nor dumped.
static bool is_resting(const WATCH *watch, int i)
{
    return i < watch->last_dump + watch->fa->window;
}

// True when frame i is examined: detection is on and the window has been
// full for a whole window since the last dump.
static bool is_examined(const WATCH *watch, int i)
{
    return detect && !is_resting(watch, i);
}

// Frame i of the stream, or null at its normal end; a frame that cannot be
// read ends the watch, with the reason on the line after the message. The
// frame goes into the window's spare frame when it has the window's size.
static uint16_t *read_or_stop(WATCH *watch, int i, long naxes[2])
{
    bool end = false;
    std::string why;
    long pixels = watch->naxes[0] * watch->naxes[1];
    uint16_t *frame =
        read_frame_samples(frame_prefix, i, naxes, &end, &why, watch->spare, pixels);
    if (frame != nullptr && frame == watch->spare)
        watch->spare = nullptr;
    if (frame != nullptr || end)
        return frame;
    end_progress_line();
    fflush(stdout);
    fprintf(stderr, "Could not read frame %d\n%s\n", i, why.c_str());
    exit(EXIT_BAD_FRAME);
}

// The first frame sets the window's size; every later frame must have it
// (the window holds only one).
static void fit_window(WATCH *watch, const long naxes[2])
{
    if (watch->fa == nullptr) {
        int n = detect_window;
        watch->fa = init_samplewindow(n, (int)naxes[0], (int)naxes[1]);
        if (watch->fa == nullptr) {
            fprintf(stderr, "Could not allocate a window of %d frames of %ldx%ld\n", 2 * n + 1,
                    naxes[0], naxes[1]);
            exit(EXIT_NO_EVIDENCE);
        }
        watch->naxes[0] = naxes[0];
        watch->naxes[1] = naxes[1];
        return;
    }
    if (naxes[0] == watch->naxes[0] && naxes[1] == watch->naxes[1])
        return;
    end_progress_line();
    fprintf(stderr, "Images not the same size %ldx%ld != %ldx%ld\n", naxes[0], naxes[1],
            watch->naxes[0], watch->naxes[1]);
    exit(EXIT_BAD_FRAME);
}

// Hands frame i to the window. Returns the maximum of its difference frame
// when frame i is examined, NaN otherwise: the maximum that maxpix_pos would
// find in difference_frame(fa, n), taken in the same pass that adds the
// frame to the running sum, since every frame of a stream is examined. The
// frame that leaves is kept to read the next one into.
static float enter_window(WATCH *watch, int i, uint16_t *frame)
{
    float difference_max = NAN;
    uint16_t *leaving = is_examined(watch, i)
                            ? next_samples_max_difference(watch->fa, frame, detect_window,
                                                          &difference_max)
                            : next_samples(watch->fa, frame);
    free(watch->spare);
    watch->spare = leaving;
    return difference_max;
}

// Julian Date of frame i; 0 while the window first fills, where no dump
// happens.
static double frame_time(int i)
{
    if (i < 2 * detect_window + 1)
        return 0.0;
    return basejd + i / (86400.0 * framerate);
}

// Handles frame i after it entered the window: dumps when it is examined and
// the frame n back stands out (its difference maximum, taken as the frame
// entered, is above the threshold), or at every window with -x.
static void proc_frame(WATCH *watch, int i, long naxes[2], double t, float difference_max)
{
    if (is_resting(watch, i))
        return;
    if (detect && !(difference_max > detect_threshold))
        return;
    watch->last_dump = i;
    dump(watch, i, naxes, t);
}

int main(int argc, char **argv)
{
    process_args(argc, argv);
    keep_freed_planes();  // every frame reuses the memory of the frame that left
    basejd += (detect_window + 1) / (86400.0 * framerate);
    WATCH watch;
    for (int i = 0; i < INT_MAX; i++) {
        long naxes[2] = {0, 0};
        uint16_t *frame = read_or_stop(&watch, i, naxes);
        if (frame == nullptr)
            break;
        fit_window(&watch, naxes);
        float difference_max = enter_window(&watch, i, frame);
        proc_frame(&watch, i, naxes, frame_time(i), difference_max);
        if (i % clock_rate == 0)
            show_stream_progress(i, watch.capture);
    }
    end_progress_line();
    fflush(stdout);
    free_samplewindow(watch.fa);
    free(watch.spare);
    return 0;
}
