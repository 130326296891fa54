// reelview: renders a SER video as running-difference JPEG frames, each frame
// against the mean of the 31 frames around it, so that whatever moves or
// changes stands out against the steady background.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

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

// Exit statuses besides open_SER_video's failures (1 no file, 2 not a
// usable video).
enum {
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

    JPEGINFO info{};
    info.quality = jpeg_quality;
    info.negative = 0;
    info.invert = 0;
    info.mirror = 0;
    info.max = brightest;
    info.min = darkest;
    info.caption = nullptr;
    info.text_colour = 0x000000;
    info.background = background_colour;
    info.n_annot = 0;

    char name[NAME_LEN];
    snprintf(name, sizeof name, "out_%08d.jpg", image);
    // save_jpeg reports its own failures.
    return save_jpeg(plane, plane, plane, naxes, &info, name);
}

int main(int argc, char **argv)
{
    keep_freed_planes();  // every frame reuses the previous frame's memory
    SERHDR hdr;
    int64_t *stamps = nullptr;
    int failure = 0;
    FILE *video = open_SER_video(argc > 1 ? argv[1] : "", &hdr, &stamps, &failure);
    if (video == nullptr)
        return failure;
    // A video of no frames renders nothing; its header sizes, which no frame
    // backs, must not size a window that would be allocated for nothing.
    if (hdr.frame_count == 0) {
        free(stamps);
        fclose(video);
        return 0;
    }
    FRAMEAVERAGE *fa = init_frameaverage(half_window, hdr.width, hdr.height);
    if (fa == nullptr) {
        fprintf(stderr, "Could not allocate a window of %d frames of %dx%d\n", 2 * half_window + 1,
                hdr.width, hdr.height);
        free(stamps);
        fclose(video);
        return EXIT_NO_WINDOW;
    }

    // Every picture has the size of the video, and a full disk stays full:
    // a picture that cannot be written ends the run, the earlier ones stay.
    int result = 0;
    for (int i = 0; i < hdr.frame_count && result == 0; i++) {
        show_progress(i, hdr.frame_count);
        float *frame = read_SER_frame(&hdr, i, video);
        if (frame == nullptr) {
            end_progress_line();
            fprintf(stderr, "Error reading frame %d\n", i);
            continue;
        }
        next_frame(fa, frame);
        float *diff = difference_frame(fa, half_window);
        if (diff != nullptr) {
            if (proc_frame(i, diff, &hdr) != 0)
                result = EXIT_NOT_WRITTEN;
            free(diff);
        }
    }
    end_progress_line();
    free_frameaverage(fa);
    free(stamps);
    fclose(video);
    return result;
}
