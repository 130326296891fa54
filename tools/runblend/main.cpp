// runblend: smooths a sequence of colour TIFF frames in time. For every
// input it writes the trailing running mean of that frame and the 2n frames
// before it, or with -d the frame's difference from that mean lifted by 64.
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "blend.h"
#include "imgcore/cli.h"
#include "imgcore/plane.h"
#include "tiffgra/tiffgra.h"
#include "video/video.h"

// Settings.
static int average_window = 12;  // half window n: the mean covers 2n + 1 frames
static int difference = 0;       // write frame - mean + 64 instead of the mean

// Exit statuses.
enum {
    EXIT_USAGE = 1,
    EXIT_SIZE_CHANGED = 2,
    EXIT_NO_INPUT = 5,
    EXIT_NO_MEMORY = 6,
    EXIT_NO_OUTPUT = 8,
};

// The largest half window whose 2n + 1 slots still count in an int.
static const long max_average_window = (INT_MAX - 1) / 2;

static void print_usage(FILE *to)
{
    fprintf(to, "-n n\tAverage window = 2*n+1 (default n = 12)\n");
}

// Returns the index of the first operand. A half window that is negative or
// too large for the frame window gives the usage line as well.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "runblend", print_usage))
        exit(0);
    opterr = 0;  // unknown options are passed over silently
    int c;
    while ((c = getopt(argc, argv, "n:dH")) != -1) {
        switch (c) {
        case 'n': {
            errno = 0;
            long n = strtol(optarg, nullptr, 10);
            if (n < 0 || n > max_average_window || errno == ERANGE) {
                print_usage(stdout);
                exit(EXIT_USAGE);
            }
            average_window = (int)n;
            break;
        }
        case 'd':
            difference = 1;
            break;
        case 'H':
            print_usage(stdout);
            exit(EXIT_USAGE);
        default:
            break;
        }
    }
    if (optind >= argc) {
        print_usage(stdout);
        exit(EXIT_USAGE);
    }
    return optind;
}

// Running statistics per channel (red, green, blue) and the size of the
// first frame, which every later frame must have.
static FRAMEAVERAGE *channels[3];
static int first_width, first_height;

// Creates the three windows for frames of the first input's size; false
// when one cannot be allocated (those made are freed at the end).
static bool create_windows(const RGB_IMAGE *frame)
{
    first_width = frame->width;
    first_height = frame->height;
    for (FRAMEAVERAGE *&fa : channels) {
        fa = init_frameaverage(average_window, first_width, first_height);
        if (fa == nullptr)
            return false;
    }
    return true;
}

static bool same_size(const RGB_IMAGE *frame)
{
    return frame->width == first_width && frame->height == first_height;
}

// Channel c of every pixel as a new float plane of 0..255, or null when it
// cannot be allocated.
static float *channel_plane(const RGB_IMAGE *frame, int c)
{
    size_t n = (size_t)frame->width * (size_t)frame->height;
    float *plane = new_plane((long)n);
    if (plane == nullptr)
        return nullptr;
    const unsigned char *src = frame->pixels + c;
    for (size_t p = 0; p < n; p++)
        plane[p] = (float)src[3 * p];
    return plane;
}

// Each channel's running mean as output bytes: sum / (2n + 1) in single
// precision, whatever number of frames the sum holds so far.
static void fill_mean(RGB8_IMAGE *out)
{
    size_t n = (size_t)out->width * (size_t)out->height;
    for (int c = 0; c < 3; c++) {
        const float *sum = channels[c]->sum;
        float window = (float)channels[c]->window;
        unsigned char *dst = out->pixels + c;
        for (size_t p = 0; p < n; p++)
            dst[3 * p] = blend_byte(sum[p] / window);
    }
}

// Replaces each output byte o by (input byte - o + 64) modulo 256, channel
// by channel. Works in place; returns out.
static RGB8_IMAGE *tiff_difference(RGB8_IMAGE *out, const RGB_IMAGE *in)
{
    size_t bytes = 3 * (size_t)out->width * (size_t)out->height;
    for (size_t k = 0; k < bytes; k++)
        out->pixels[k] = difference_byte(in->pixels[k], out->pixels[k]);
    return out;
}

// "W%04d_" with the half window, then the operand as given.
static std::string output_name(const char *input)
{
    char prefix[32];
    snprintf(prefix, sizeof prefix, "W%04d_", average_window);
    return prefix + std::string(input);
}

// Hands the frame's three channels to their windows, checking its size
// first. Returns 0 or the exit status of the failure it reported.
static int add_frame(const char *input, const RGB_IMAGE *frame)
{
    if (!same_size(frame)) {
        fprintf(stderr, "Images not the same size %s %ux%u != %ldx%ld\n", input,
                (unsigned)frame->width, (unsigned)frame->height, (long)first_width,
                (long)first_height);
        return EXIT_SIZE_CHANGED;
    }
    for (int c = 0; c < 3; c++) {
        float *plane = channel_plane(frame, c);
        if (plane == nullptr) {
            fprintf(stderr, "Cannot allocate image buffer %dx%d\n", frame->width, frame->height);
            return EXIT_NO_MEMORY;
        }
        next_frame(channels[c], plane);
    }
    return 0;
}

// The output raster of the frame just added: the running means, or their
// differences from the frame. Returns 0 or the exit status of the failure
// it reported.
static int write_output(const char *input, const RGB_IMAGE *frame)
{
    RGB8_IMAGE *out = create_TIFF(first_width, first_height);
    if (out == nullptr) {
        fprintf(stderr, "Could not create TIFF\n");
        return EXIT_NO_OUTPUT;
    }
    fill_mean(out);
    if (difference)
        tiff_difference(out, frame);
    std::string name = output_name(input);
    int status = 0;
    if (write_TIFF(name.c_str(), out) != 0) {
        fprintf(stderr, "Could not write TIFF %s\n", name.c_str());
        status = EXIT_NO_OUTPUT;
    }
    destroy_TIFF8(out);
    return status;
}

// Reads one input, adds it to the windows and writes its output. Returns 0
// or the exit status of the failure it reported.
static int blend_file(const char *input)
{
    RGB_IMAGE *frame = read_TIFF(input);
    if (frame == nullptr) {
        fprintf(stderr, "Cannot open TIFF input %s\n", input);
        return EXIT_NO_INPUT;
    }
    int status = 0;
    if (channels[0] == nullptr && !create_windows(frame)) {
        fprintf(stderr, "Cannot allocate image buffer %dx%d\n", frame->width, frame->height);
        status = EXIT_NO_MEMORY;
    }
    if (status == 0)
        status = add_frame(input, frame);
    if (status == 0)
        status = write_output(input, frame);
    destroy_TIFF(frame);
    return status;
}

static void free_windows()
{
    for (FRAMEAVERAGE *fa : channels)
        free_frameaverage(fa);
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    int status = 0;
    for (int k = first; k < argc && status == 0; k++)
        status = blend_file(argv[k]);
    free_windows();
    return status;
}
