// grayingest: converts one greyscale PGM image into a new FITS file of
// unsigned 16-bit pixels.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "imgcore/cli.h"
#include "imgcore/imgcore.h"
#include "imgcore/output.h"
#include "jpegimg/pgm.h"

// Settings, set from the command line.
static int normal_orientation = 0;  // -O: flip so that 0,0 is bottom left

// Exit statuses.
enum {
    EXIT_USAGE = 1,
    EXIT_NO_PGM = 2,
    EXIT_NO_OUTPUT = 3,
    EXIT_WRITE_FAILED = 4,
};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: grayingest [opts] images\n");
    fprintf(to, "-O\tNormal FITS orientation, i.e. 0,0=>bottom left\n");
}

// Walks the options; returns the index of the first operand.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "grayingest", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "OH")) != -1) {
        switch (c) {
        case 'O': normal_orientation = 1; break;
        case 'H': print_usage(stderr); break;
        default:
            fprintf(stderr, "For full help type grayingest -H\n");
            exit(EXIT_USAGE);
        }
    }
    return optind;
}

// CFITSIO's report of a failure: its status and message stack.
static bool report_status(int status)
{
    if (status != 0)
        ffrprt(stderr, status);
    return status != 0;
}

// Creates the image, writes the pixels and closes; true when all went well.
// A failure in one step makes the later ones do nothing but delete the
// file, so no truncated image (a full disk) stays under the output name.
static bool write_plane(fitsfile *out, float *plane, long naxes[2])
{
    int status = 0;
    create_image(out, USHORT_IMG, 2, naxes, &status);
    write_image_plane(out, plane, naxes, &status);
    close_new_fits(out, &status);
    return !report_status(status);
}

// The system's reason a FITS output could not be created, on a line of its
// own after the message.
static void print_output_reason(const char *name)
{
    bool replace = name[0] == '!';
    const char *path = name + (replace ? 1 : 0);
    std::string why = is_plain_output(path) ? why_output_fails(path, replace) : "";
    if (!why.empty())
        fprintf(stderr, "%s: %s\n", path, why.c_str());
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    if (argc - first < 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    const char *pgmname = argv[first];
    const char *fitsname = argv[first + 1];

    long naxes[2] = {0, 0};
    float *plane = load_pgm(pgmname, naxes, nullptr);
    if (plane == nullptr) {
        fprintf(stderr, "Could not open %s\n", pgmname);
        return EXIT_NO_PGM;
    }
    fitsfile *out = nullptr;
    int status = 0;
    if (create_new_fits(&out, fitsname, &status) != 0) {
        fprintf(stderr, "Could not open image file %s\n", fitsname);
        print_output_reason(fitsname);
        free(plane);
        return EXIT_NO_OUTPUT;
    }
    if (normal_orientation)
        updownrev_image(plane, naxes);
    bool written = write_plane(out, plane, naxes);
    free(plane);
    return written ? 0 : EXIT_WRITE_FAILED;
}
