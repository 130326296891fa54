// rawprep: calibrates raw FITS frames with dark, flat and subtract frames and
// a chain of optional corrections, or (-B) undoes the calibration.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bayer/bayer.h"
#include "imgcore/cli.h"
#include "imgcore/imgcore.h"

// Settings, set from the command line.
static const char *darkframe = nullptr;
static const char *flatfield = nullptr;
static const char *subtract = nullptr;
static const char *defects = nullptr;  // accepted, not applied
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

// A reference frame: read once, kept open until the end of the run.
struct REFFRAME {
    const char *name;
    const char *label;  // as in "Incorrect dimensions of <label> frame"
    fitsfile *file;
    float *plane;
    long naxes[2];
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

// Exactly four letters, each one of R, G and B, such as RGGB.
static bool is_bayer_pattern(const char *pattern)
{
    return strlen(pattern) == 4 && strspn(pattern, "RGB") == 4;
}

// Walks the options; returns the index of the first input file.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "rawprep", print_usage))
        exit(0);
    int c;
    while ((c = getopt(argc, argv, "C:SBb:MHFd:f:r:w:s:m:p:gInZk")) != -1) {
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
        default: usage_exit();
        }
    }
    if (optind >= argc)
        usage_exit();
    if (bin < 1)
        fail("Binning factor must be at least 1");
    if (superpix != nullptr && !is_bayer_pattern(superpix))
        fail("Superpixel pattern must be four letters of R, G and B");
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

// Dark, flat and subtract frame, forwards or backwards.
static void calibrate(float *plane, long naxes[2])
{
    if (!backwards) {
        if (dark.plane)
            image_sub(plane, dark.plane, naxes, 0);
        if (flat.plane)
            image_div(plane, flat.plane, naxes);
    } else {
        if (flat.plane)
            image_mult(plane, flat.plane, naxes);
        if (dark.plane)
            image_add(plane, dark.plane, naxes, 0);
    }
    if (sub.plane)
        image_sub(plane, sub.plane, sub.naxes, 1);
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

// The optional corrections, always in this order.
static float *correct(float *plane, long naxes[2], fitsfile *out)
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
    if (pedestal != 0)
        image_ped(plane, pedestal, naxes);
    if (!floatformat)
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

static void process_frame(const char *name, FRAMEBUF *buf, int *status)
{
    fitsfile *in = open_fits_readonly(name, status);
    long naxes[2] = {0, 0};
    buf->plane = read_image_plane_into(in, name, naxes, 1, buf->plane, &buf->count, status);
    handle_status(status, 0, "Read buffer");
    float *plane = buf->plane;
    if (writepfx == nullptr) {
        fprintf(stderr, "Nothing written since no write prefix given\n");
        ffclos(in, status);
        return;
    }
    // Sizes are checked before the output exists, so a mismatch leaves no
    // half-made file behind.
    require_same_size(name, naxes, dark);
    require_same_size(name, naxes, flat);
    require_same_size(name, naxes, sub);

    // With -C the main output is only the header source of the colour
    // files, so it lives in memory and never reaches the disk.
    std::string outname =
        superpix ? std::string("mem://") : "!" + std::string(writepfx) + name_without_brackets(name);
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

    calibrate(plane, naxes);
    plane = correct(plane, naxes, out);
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
    ffclos(in, status);
}

static void close_reference(REFFRAME &ref, int *status)
{
    if (ref.file == nullptr)
        return;
    ffclos(ref.file, status);
    free(ref.plane);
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

    FRAMEBUF frame = {nullptr, 0};
    BATCH batch = {"rawprep", "calibrated", 0, 0, 0};
    for (int i = first; i < argc; i++) {
        if (!keep_going) {
            process_frame(argv[i], &frame, &status);
            continue;
        }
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
    handle_status(&status, 0, "Image close");
    return batch_status(&batch);
}
