// reelview: renders a SER video as running-difference JPEG frames, each frame
// against the mean of the 31 frames around it, so that whatever moves or
// changes stands out against the steady background.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "imgcore/cli.h"
#include "imgcore/fitsio.h"
#include "imgcore/progress.h"
#include "imgcore/memory.h"
#include "jpegimg/jpeg.h"
#include "video/ser.h"
#include "video/video.h"

// Settings. The tool takes no options: the window is 2 x half_window + 1
// frames, and the image of frame k - half_window is written when frame k
// has been read.
static const int half_window = 15;
static const int jpeg_quality = 95;
static const int background_colour = 0xC0C0C0;

enum {
    EXIT_NO_VIDEO = 1,        // no operand, or a file that cannot be opened
    EXIT_UNUSABLE_VIDEO = 2,  // no time stamps, impossible sizes, colour frames
    EXIT_NO_WINDOW = 3,
    EXIT_NOT_WRITTEN = 4,  // a picture could not be written: the run stops there
};

// Room for an output name.
enum { NAME_LEN = 1000 };

// The darkest and brightest pixel in the library's float order (NaN below
// every number): the first and last of the order statistics that stats
// gives, found in one pass instead of by selection on a copy of the plane,
// which took most of each frame's time.
static void extremes(const float *plane, long n, float *darkest, float *brightest)
{
    float lo = INFINITY, hi = -INFINITY;
    bool any_nan = false, any_number = false;
    for (long p = 0; p < n; p++) {
        float v = plane[p];
        if (std::isnan(v)) {
            any_nan = true;
            continue;
        }
        any_number = true;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    *darkest = any_nan || !any_number ? NAN : lo;
    *brightest = any_number ? hi : NAN;
}

// Writes the difference plane as out_<image>.jpg: grey, stretched linearly
// from its darkest to its brightest pixel, plane row 0 at the top. A frame
// whose pixels are all equal goes to the renderer with min equal to max.
// Returns save_jpeg's result, 0 when the picture was written.
static int proc_frame(int image, float *plane, SERHDR *hdr)
{
    long naxes[2] = {hdr->width, hdr->height};
    float darkest, brightest;
    extremes(plane, plane_size(naxes), &darkest, &brightest);

    // Everything else is left at zero: no negation, turn or mirror, no
    // caption, no markers.
    JPEGINFO info{};
    info.quality = jpeg_quality;
    info.max = brightest;
    info.min = darkest;
    info.background = background_colour;

    char name[NAME_LEN];
    snprintf(name, sizeof name, "out_%08d.jpg", image);
    // save_jpeg reports its own failures.
    return save_jpeg(plane, plane, plane, naxes, &info, name);
}

// The open video and the window its frames go through.
struct REEL {
    FILE *video = nullptr;
    SERHDR hdr{};
    int64_t *stamps = nullptr;  // checked on opening, not shown
    FRAMEAVERAGE *fa = nullptr;
};

// Returns 0, or open_SER_video's failure (EXIT_NO_VIDEO or
// EXIT_UNUSABLE_VIDEO) after its message.
static int open_reel(const char *name, REEL *reel)
{
    int failure = 0;
    reel->video = open_SER_video(name, &reel->hdr, &reel->stamps, &failure);
    return reel->video != nullptr ? 0 : failure;
}

// A video of no frames renders nothing; its header sizes, which no frame
// backs, must not size a window that would be allocated for nothing.
static bool has_frames(const REEL *reel)
{
    return reel->hdr.frame_count > 0;
}

static int open_window(REEL *reel)
{
    reel->fa = init_frameaverage(half_window, reel->hdr.width, reel->hdr.height);
    if (reel->fa != nullptr)
        return 0;
    fprintf(stderr, "Could not allocate a window of %d frames of %dx%d\n", 2 * half_window + 1,
            reel->hdr.width, reel->hdr.height);
    return EXIT_NO_WINDOW;
}

// Every frame through the window, and the picture of the frame half a window
// back. Every picture has the size of the video, and a full disk stays
// full: a picture that cannot be written ends the run, the earlier ones
// stay. Returns 0 or EXIT_NOT_WRITTEN.
static int render_frames(REEL *reel)
{
    int result = 0;
    for (int i = 0; i < reel->hdr.frame_count && result == 0; i++) {
        show_progress(i, reel->hdr.frame_count);
        float *frame = read_SER_frame(&reel->hdr, i, reel->video);
        if (frame == nullptr) {
            end_progress_line();
            fprintf(stderr, "Error reading frame %d\n", i);
            continue;
        }
        next_frame(reel->fa, frame);
        float *diff = difference_frame(reel->fa, half_window);
        if (diff != nullptr) {
            if (proc_frame(i, diff, &reel->hdr) != 0)
                result = EXIT_NOT_WRITTEN;
            free(diff);
        }
    }
    end_progress_line();
    return result;
}

static void close_reel(REEL *reel)
{
    free_frameaverage(reel->fa);
    free(reel->stamps);
    fclose(reel->video);
}

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: reelview video.ser\n");
}

int main(int argc, char **argv)
{
    int early = start_single_operand(argc, argv, "reelview", print_usage, EXIT_NO_VIDEO);
    if (early >= 0)
        return early;
    keep_freed_planes();  // every frame reuses the previous frame's memory
    REEL reel;
    int status = open_reel(argv[1], &reel);
    if (status != 0)
        return status;
    if (has_frames(&reel)) {
        status = open_window(&reel);
        if (status == 0)
            status = render_frames(&reel);
    }
    close_reel(&reel);
    return status;
}
