// crclean: finds the cosmic-ray hits of one calibrated frame and writes the
// frame with them cleaned (imgcore/cosmics.h), and optionally their mask.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imgcore/cli.h"
#include "imgcore/cosmics.h"
#include "imgcore/fitsio.h"
#include "imgcore/text.h"

// Settings, set from the command line; a gain or read noise left at 0 is
// taken from the header.
static COSMICS params;
// The number() check rejects 0 for either option, so 0 here means the option was not given and
// noise_model looks in the header.
static double gain_option = 0.0;
static double readnoise_option = 0.0;
static const char *maskname = nullptr;

// EXIT_NO_MEMORY is returned only when clean_cosmics cannot allocate its working planes.
enum {
    EXIT_USAGE = 1,
    EXIT_NO_MEMORY = 5,
};

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: crclean [opts] in.fit out.fit\n");
    fprintf(to, "-g e/ADU\tgain (default: GAIN or EGAIN of the header, else 1)\n");
    fprintf(to, "-r e\tread noise (default: RDNOISE of the header, else 6.5)\n");
    fprintf(to, "-c n\tsigma clip: detection limit in sigmas (4.5)\n");
    fprintf(to, "-f n\tsigma fraction: limit for the neighbours of hits (0.3)\n");
    fprintf(to, "-l n\tobject limit: contrast against fine structure (5)\n");
    fprintf(to, "-n n\titerations (4)\n");
    fprintf(to, "-s ADU\tsaturation level (65535; 0: none)\n");
    fprintf(to, "-m mask.fit\twrite the mask of the hits (8-bit, 1 = hit)\n");
    fprintf(to, "An output name starting with ! replaces an existing file\n");
}

[[noreturn]] static void usage_exit(const char *message)
{
    if (message != nullptr)
        fprintf(stderr, "%s\n", message);
    print_usage(stderr);
    exit(EXIT_USAGE);
}

// A number as a whole, at least `least` (above it when `strict`).
static double number(const char *text, double least, bool strict, const char *what)
{
    // The whole text must parse as a finite number. Trailing characters, overflow, NaN and
    // infinity are usage errors, as are values below least. With strict, a value equal to least is
    // an error too, so "-c 0" fails while "-s 0" is accepted.
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < least ||
        (strict && v == least)) {
        // The limit is printed truncated to an int, which gives "above 0" or "of at least 1" for
        // every caller here.
        std::string message = std::string("crclean: ") + what + " must be a number " +
                              (strict ? "above " : "of at least ") + std::to_string((int)least);
        usage_exit(message.c_str());
    }
    return v;
}

// Walks the options; returns the index of the first operand.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "crclean", print_usage))
        exit(0);
    // The defaults are filled in before the options are read, so each option overrides its
    // default.
    cosmics_defaults(&params);
    int c;
    while ((c = getopt(argc, argv, "g:r:c:f:l:n:s:m:")) != -1) {
        switch (c) {
        case 'g': gain_option = number(optarg, 0, true, "the gain"); break;
        case 'r': readnoise_option = number(optarg, 0, true, "the read noise"); break;
        case 'c': params.sigclip = number(optarg, 0, true, "the sigma clip"); break;
        case 'f': params.sigfrac = number(optarg, 0, true, "the sigma fraction"); break;
        case 'l': params.objlim = number(optarg, 0, true, "the object limit"); break;
        // The count is truncated toward zero, so "-n 2.7" runs 2 iterations, and 1 is the smallest
        // count accepted.
        case 'n': params.niter = (int)number(optarg, 1, false, "the number of iterations"); break;
        case 's': params.satlevel = number(optarg, 0, false, "the saturation level"); break;
        case 'm': maskname = optarg; break;
        default: usage_exit(nullptr);
        }
    }
    if (argc - optind != 2)
        usage_exit(nullptr);
    return optind;
}

// A positive number keyword of the header, or 0.
static double header_number(fitsfile *f, const char *key)
{
    double v = 0.0;
    int status = 0;
    // The error mark and its clearing drop any CFITSIO message a missing keyword would push, so a
    // later error report does not show it.
    ffpmrk();
    ffgky(f, TDOUBLE, key, &v, nullptr, &status);
    ffcmrk();
    // A keyword that is missing, not numeric, NaN or not positive all read as 0, so the caller
    // falls back to the next source.
    return status == 0 && std::isfinite(v) && v > 0 ? v : 0.0;
}

// The noise model: options first, then the header, then the defaults,
// which are named on standard error.
static void noise_model(fitsfile *in, const char *name)
{
    // Gain comes from the option, then GAIN, then EGAIN. EGAIN is read only when no gain has been
    // found yet.
    double gain = gain_option > 0 ? gain_option : header_number(in, "GAIN");
    if (gain <= 0)
        gain = header_number(in, "EGAIN");
    double rn = readnoise_option > 0 ? readnoise_option : header_number(in, "RDNOISE");
    // With no gain found, params.gain keeps its value from cosmics_defaults, and the message names
    // that value.
    if (gain <= 0)
        fprintf(stderr, "crclean: %s has no GAIN or EGAIN; taking a gain of %g e/ADU\n", name, params.gain);
    else
        params.gain = gain;
    if (rn <= 0)
        fprintf(stderr, "crclean: %s has no RDNOISE; taking a read noise of %g e\n", name, params.readnoise);
    else
        params.readnoise = rn;
}

// 16-bit unsigned inputs stay 16-bit (the cleaned values rounded as
// CFITSIO rounds); everything else is written as floats.
static int output_bitpix(fitsfile *in)
{
    int bitpix = 0, status = 0;
    // The equivalent type takes BZERO and BSCALE into account, so a 16-bit signed image with an
    // unsigned offset counts as USHORT_IMG.
    fits_get_img_equivtype(in, &bitpix, &status);
    return bitpix == USHORT_IMG ? USHORT_IMG : FLOAT_IMG;
}

// The output is created before any work, so that a refusal (an existing
// file without "!") costs nothing.
static fitsfile *create_output(const char *name)
{
    int status = 0;
    fitsfile *out = nullptr;
    if (create_new_fits(&out, name, &status))
        handle_status(&status, 0, "File access");
    return out;
}

static void write_image(fitsfile *in, fitsfile *out, float *plane, long naxes[2], long cleaned)
{
    int status = 0;
    create_new_img_from_src(out, in, naxes, output_bitpix(in));
    std::string history = format_text("crclean: %ld pixels cleaned, gain %g, read noise %g",
                                      cleaned, params.gain, params.readnoise);
    // Written after noise_model has run, so the history records the gain and read noise actually
    // used, whether they came from an option, the header or the defaults.
    ffphis(out, history.c_str(), &status);
    history = format_text("crclean: sigclip %g, sigfrac %g, objlim %g, %d iterations",
                          params.sigclip, params.sigfrac, params.objlim, params.niter);
    ffphis(out, history.c_str(), &status);
    // A write failure and a close failure are reported under different names.
    bool written = write_image_plane(out, plane, naxes, &status) == 0;
    close_new_fits(out, &status);
    handle_status(&status, 0, written ? "Output image close" : "Image frame");
}

static void write_mask(const char *name, const std::vector<unsigned char> &mask, long naxes[2],
                       long cleaned)
{
    int status = 0;
    fitsfile *out = nullptr;
    if (create_new_fits(&out, name, &status))
        handle_status(&status, 0, "File access");
    // The mask holds one byte per pixel. ffppr writes mask.size() values starting at pixel 1,
    // which is the whole plane.
    create_image(out, BYTE_IMG, 2, naxes, &status);
    ffpky(out, TLONG, "NCOSMIC", &cleaned, "pixels flagged as cosmic-ray hits", &status);
    ffphis(out, "crclean: cosmic-ray mask, 1 = hit", &status);
    // The cast only fits ffppr's non-const parameter; the values are read, not changed.
    ffppr(out, TBYTE, 1, (LONGLONG)mask.size(), const_cast<unsigned char *>(mask.data()), &status);
    close_new_fits(out, &status);
    handle_status(&status, 0, "Output image close");
}

int main(int argc, char **argv)
{
    int first = process_args(argc, argv);
    const char *inname = argv[first], *outname = argv[first + 1];
    int status = 0;
    fitsfile *in = open_fits_readonly(inname, &status);
    long naxes[2] = {0, 0};
    float *plane = read_first_plane(in, inname, naxes, &status);
    handle_status(&status, 0, "Read buffer");
    // The output is created after the input has been read but before any cleaning.
    fitsfile *out = create_output(outname);
    noise_model(in, inname);

    // The mask is sized to the whole plane, and clean_cosmics marks hits in it while it cleans the
    // plane in place.
    std::vector<unsigned char> mask((size_t)plane_size(naxes));
    long cleaned = clean_cosmics(plane, naxes, &params, mask.data());
    // A negative count returns before the image or the mask is written.
    if (cleaned < 0) {
        fprintf(stderr, "Cannot allocate the working planes\n");
        return EXIT_NO_MEMORY;
    }
    write_image(in, out, plane, naxes, cleaned);
    if (maskname != nullptr)
        write_mask(maskname, mask, naxes, cleaned);
    printf("%s: %ld pixels cleaned\n", inname, cleaned);
    // The plane is freed only after write_image has used it.
    free(plane);
    ffclos(in, &status);
    return 0;
}
