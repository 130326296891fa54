// tristim: converts CIE XYZ tristimulus planes into linear sRGB planes,
// written as R.fit, G.fit and B.fit with the headers of X, Y and Z.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "imgcore/cli.h"
#include "imgcore/imgcore.h"

static const char *const output_names[3] = {"R.fit", "G.fit", "B.fit"};

// One input plane and what becomes of it.
struct CHANNEL {
    const char *name;
    fitsfile *in;
    float *plane;
    long naxes[2];
    fitsfile *out;
    float *result;
    bool closed;   // out has been closed: on a failure it is removed by name
};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: tristim xfile yfile zfile\n");
}

// Returns the index of the X file; Y and Z follow it.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "tristim", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "H")) != -1) {
        print_usage(stdout);  // -H and every unknown letter
        exit(1);
    }
    if (argc - optind < 3) {
        print_usage(stdout);
        exit(1);
    }
    return optind;
}

// Every value above the 16-bit range becomes 65535, every negative one 0;
// NaN stays, and the writer stores such a blank pixel as 0.
static void clip(float *plane, long naxes[2])
{
    long n = plane_size(naxes);
    for (long i = 0; i < n; i++) {
        if (plane[i] > 65535.0f)
            plane[i] = 65535.0f;
        else if (plane[i] < 0.0f)
            plane[i] = 0.0f;
    }
}

static void read_input(CHANNEL &ch, int *status)
{
    ch.in = open_fits_readonly(ch.name, status);
    ch.plane = read_first_plane(ch.in, ch.name, ch.naxes, status);
    handle_status(status, 0, "Read buffer");
}

static bool same_size(const CHANNEL &a, const CHANNEL &b)
{
    return a.naxes[0] == b.naxes[0] && a.naxes[1] == b.naxes[1];
}

static void allocate_results(CHANNEL ch[3])
{
    for (int c = 0; c < 3; c++) {
        ch[c].result = new_plane(plane_size(ch[c].naxes));
        if (ch[c].result == nullptr) {
            fprintf(stderr, "Cannot allocate image buffer %ldx%ld\n", ch[c].naxes[0], ch[c].naxes[1]);
            exit(6);
        }
    }
}

// Outputs made by this run are removed before a fatal report, so a failed
// run leaves no incomplete R, G or B file behind: the three are one result,
// and stand or fall together. Files already closed are removed by name.
static void fail_and_remove_outputs(CHANNEL ch[3], int *status, const char *context)
{
    // Deleting flushes what is still buffered, which fails again on a full
    // disk; only the first failure is reported.
    ffpmrk();
    for (int c = 0; c < 3; c++) {
        int delstatus = 0;
        if (ch[c].out != nullptr)
            delete_new_fits(ch[c].out, &delstatus);
        else if (ch[c].closed)
            remove(output_names[c]);
        ch[c].out = nullptr;
    }
    ffcmrk();
    handle_status(status, 0, context);
}

static void create_outputs(CHANNEL ch[3], int *status)
{
    for (int c = 0; c < 3; c++)
        if (create_new_fits(&ch[c].out, output_names[c], status))
            fail_and_remove_outputs(ch, status, "File access");
    for (int c = 0; c < 3; c++)
        create_new_img_from_src(ch[c].out, ch[c].in, ch[c].naxes, USHORT_IMG);
}

// Every file is flushed before the first is closed, so that a full disk
// shows while all three can still be deleted by CFITSIO.
static void write_outputs(CHANNEL ch[3], int *status)
{
    for (int c = 0; c < 3; c++)
        if (write_image_plane(ch[c].out, ch[c].result, ch[c].naxes, status))
            fail_and_remove_outputs(ch, status, "Image frame");
    for (int c = 0; c < 3; c++)
        if (ffflus(ch[c].out, status))
            fail_and_remove_outputs(ch, status, "Output image close");
    for (int c = 0; c < 3; c++) {
        bool failed = close_new_fits(ch[c].out, status) != 0;
        ch[c].out = nullptr;
        ch[c].closed = !failed;
        if (failed)
            fail_and_remove_outputs(ch, status, "Output image close");
    }
}

static void release(CHANNEL ch[3], int *status)
{
    for (int c = 0; c < 3; c++) {
        ffclos(ch[c].in, status);
        free(ch[c].plane);
        free(ch[c].result);
    }
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    CHANNEL ch[3] = {};
    for (int c = 0; c < 3; c++)
        ch[c].name = argv[first + c];
    int status = 0;
    ffcmsg();
    // Everything is read and checked before the first output exists.
    for (int c = 0; c < 3; c++)
        read_input(ch[c], &status);
    if (!same_size(ch[0], ch[1]) || !same_size(ch[0], ch[2])) {
        fprintf(stderr, "Input images are not the same size\n");
        release(ch, &status);
        return 1;
    }
    allocate_results(ch);
    XYZ_to_sRGB(ch[0].result, ch[1].result, ch[2].result, ch[0].plane, ch[1].plane, ch[2].plane,
                ch[0].naxes);
    for (int c = 0; c < 3; c++)
        clip(ch[c].result, ch[c].naxes);

    create_outputs(ch, &status);
    write_outputs(ch, &status);
    release(ch, &status);
    return 0;
}
