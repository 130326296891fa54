#include "jpegimg/pgm.h"

#include <netpbm/pgm.h>
#include <setjmp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imgcore/plane.h"

namespace {

struct PGMHEAD {
    int cols;
    int rows;
    gray maxval;
    int format;
};

// netpbm reports a malformed image through these before giving up; the
// callers of load_pgm print their own message, and the error text is kept
// as the reason load_pgm_explained gives.
std::string netpbm_error;

void keep_error(const char *text)
{
    netpbm_error = text != nullptr ? text : "";
}

void discard_message(const char *) {}

void silence_netpbm()
{
    netpbm_error.clear();
    pm_setusererrormsgfn(keep_error);
    pm_setusermessagefn(discard_message);
}


// netpbm ends a failing call with a longjmp to the buffer set here rather
// than exiting. The jump leaves netpbm's C frames and this one, none of which
// holds an object with a destructor, so nothing is skipped. The previous
// buffer is saved before setjmp so that it is not changed after it.
int read_head_guarded(FILE *in, PGMHEAD *head)
{
    jmp_buf jump;
    jmp_buf *previous = nullptr;
    pm_setjmpbufsave(&jump, &previous);
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(previous);
        return -1;
    }
    pgm_readpgminit(in, &head->cols, &head->rows, &head->maxval, &head->format);
    pm_setjmpbuf(previous);
    return 0;
}

// Reads the raster row by row into plane (floats, or 16-bit samples: a PGM
// sample is at most 65535), through the caller's row buffer of head->cols
// gray values. Same error catching as read_head_guarded.
template <typename SAMPLE>
int read_rows_guarded(FILE *in, const PGMHEAD *head, gray *row, SAMPLE *plane)
{
    jmp_buf jump;
    jmp_buf *previous = nullptr;
    pm_setjmpbufsave(&jump, &previous);
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(previous);
        return -1;
    }
    long cols = head->cols;
    for (int r = 0; r < head->rows; r++) {
        pgm_readpgmrow(in, row, head->cols, head->maxval, head->format);
        SAMPLE *out = plane + r * cols;
        for (long c = 0; c < cols; c++)
            out[c] = (SAMPLE)row[c];
    }
    pm_setjmpbuf(previous);
    return 0;
}

// True when nothing is left before the magic number: the normal end of a
// stream of frames.
bool at_clean_end(FILE *in)
{
    int c = getc(in);
    if (c == EOF)
        return true;
    ungetc(c, in);
    return false;
}

// The fewest bytes a raster of this header can take in its format.
long long min_raster_bytes(const PGMHEAD &head)
{
    long long cols = head.cols, rows = head.rows;
    long long bytes_per_sample = head.maxval < 256 ? 1 : 2;
    switch (head.format) {
    case RPBM_FORMAT: return rows * ((cols + 7) / 8);
    case PBM_FORMAT:
    case PGM_FORMAT: return rows * cols;  // at least one character a sample
    default: return rows * cols * bytes_per_sample;
    }
}

// Bytes from the current position to the end of a regular file, or -1 for a
// stream of unknown length.
long long bytes_left(FILE *in)
{
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    long long pos = ftello(in);
    return pos < 0 ? -1 : (long long)st.st_size - pos;
}

// A header is believed only when the raster it declares can be there, so a
// few bytes can never make us allocate gigabytes.
bool plausible_size(FILE *in, const PGMHEAD &head)
{
    if (head.cols < 1 || head.rows < 1)
        return false;
    long long left = bytes_left(in);
    if (left < 0)
        return (long long)head.cols * head.rows <= PGM_STREAM_MAX_PIXELS;
    return min_raster_bytes(head) <= left;
}

// The reason a header with this size was not believed.
std::string implausible_reason(FILE *in, const PGMHEAD &head)
{
    std::string size = std::to_string(head.cols) + " x " + std::to_string(head.rows);
    if (head.cols < 1 || head.rows < 1)
        return "the header declares a size of " + size;
    long long left = bytes_left(in);
    if (left < 0)
        return "the header declares " + size + " pixels, more than the " +
               std::to_string(PGM_STREAM_MAX_PIXELS) + " accepted from a stream";
    return "the header declares " + size + " pixels, more than the " + std::to_string(left) +
           " bytes left in the file hold";
}

// The header of one image from an open stream, believed only when its
// raster can be there; status and why as load_pgm_explained.
bool read_believed_head(FILE *in, PGMHEAD *head, int *status, std::string &why)
{
    if (at_clean_end(in)) {
        why = "nothing is left before the image";
        *status = 2;
        return false;
    }
    if (read_head_guarded(in, head) != 0) {
        why = "not a PGM image: " + netpbm_error;
        *status = 2;
        return false;
    }
    if (!plausible_size(in, *head)) {
        why = implausible_reason(in, *head);
        *status = 2;
        return false;
    }
    return true;
}

// A new plane of n samples: floats through new_plane, so that a tool that
// keeps freed planes reuses their memory.
template <typename SAMPLE>
SAMPLE *new_samples(long n);
template <>
float *new_samples<float>(long n)
{
    return new_plane(n);
}
template <>
uint16_t *new_samples<uint16_t>(long n)
{
    return (uint16_t *)malloc((size_t)n * sizeof(uint16_t));
}

// Header and raster of one image from an open stream into a plane of
// SAMPLEs: reuse when it is given for the image's pixel count, else a new
// one (left to the caller on failure too, and never freed here).
template <typename SAMPLE>
SAMPLE *read_image(FILE *in, long naxes[2], int *status, std::string &why, SAMPLE *reuse,
                   long reuse_pixels)
{
    PGMHEAD head = {0, 0, 0, 0};
    if (!read_believed_head(in, &head, status, why))
        return nullptr;
    naxes[0] = head.cols;
    naxes[1] = head.rows;
    long pixels = (long)head.cols * (long)head.rows;
    SAMPLE *plane = reuse != nullptr && reuse_pixels == pixels ? reuse : new_samples<SAMPLE>(pixels);
    gray *row = (gray *)malloc((size_t)head.cols * sizeof(gray));
    if (plane == nullptr || row == nullptr) {
        why = "no memory for its " + std::to_string(head.cols) + " x " +
              std::to_string(head.rows) + " pixels";
        *status = 3;
    } else if (read_rows_guarded(in, &head, row, plane) != 0) {
        why = "its pixels cannot be read: " + netpbm_error;
        *status = 2;
    }
    free(row);
    if (*status != 0) {
        if (plane != reuse)
            free(plane);
        return nullptr;
    }
    return plane;
}

// Opens path (or takes standard input for null) and reads one image of
// SAMPLEs; status and why as load_pgm_explained.
template <typename SAMPLE>
SAMPLE *load_image(const char *path, long naxes[2], int *status, std::string *why, SAMPLE *reuse,
                   long reuse_pixels)
{
    int local_status = 0;
    if (status == nullptr)
        status = &local_status;
    *status = 0;
    std::string reason;
    if (why == nullptr)
        why = &reason;
    why->clear();
    silence_netpbm();
    FILE *in = stdin;
    if (path != nullptr) {
        in = fopen(path, "r");
        if (in == nullptr) {
            *why = std::string("cannot open it: ") + strerror(errno);
            *status = 1;
            return nullptr;
        }
    }
    SAMPLE *plane = read_image(in, naxes, status, *why, reuse, reuse_pixels);
    if (path != nullptr)
        fclose(in);
    return plane;
}

}  // namespace

float *load_pgm(const char *path, long naxes[2], int *status)
{
    return load_pgm_explained(path, naxes, status, nullptr);
}

float *load_pgm_explained(const char *path, long naxes[2], int *status, std::string *why)
{
    return load_image<float>(path, naxes, status, why, nullptr, 0);
}

uint16_t *load_pgm_samples(const char *path, long naxes[2], int *status, std::string *why,
                           uint16_t *reuse, long reuse_pixels)
{
    return load_image<uint16_t>(path, naxes, status, why, reuse, reuse_pixels);
}
