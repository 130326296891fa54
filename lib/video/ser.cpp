#include "video/ser.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "imgcore/plane.h"

namespace {

int32_t le32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

int64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int k = 7; k >= 0; k--)
        v = v << 8 | p[k];
    return (int64_t)v;
}

// Copies a fixed-width text field up to its first NUL; dst is already zero.
void copy_text(char *dst, const unsigned char *src, size_t width)
{
    for (size_t k = 0; k < width && src[k] != 0; k++)
        dst[k] = (char)src[k];
}

int bytes_per_sample(const SERHDR *hdr)
{
    return hdr->pixel_depth > 8 ? 2 : 1;
}

// Offset of the trailer (178 + frame_count frames); false on overflow.
bool trailer_offset(const SERHDR *hdr, int64_t *offset)
{
    int64_t frames = 0;
    return !__builtin_mul_overflow(SER_frame_bytes(hdr), (int64_t)hdr->frame_count, &frames) &&
           !__builtin_add_overflow(frames, (int64_t)SER_HEADER_BYTES, offset);
}

// Length of the stream in bytes, or -1.
int64_t stream_length(FILE *stream)
{
    if (fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    return (int64_t)ftello(stream);
}

// Positions the stream at offset when offset + bytes lies inside it.
bool seek_inside(FILE *stream, int64_t offset, int64_t bytes)
{
    int64_t length = stream_length(stream);
    return length >= 0 && offset <= length && bytes <= length - offset &&
           fseeko(stream, (off_t)offset, SEEK_SET) == 0;
}

// The raw samples were read into the end of the plane's own buffer. They are
// taken a block at a time into a local copy before the block's floats are
// stored, and the floats of a block never reach the samples of a later one,
// so the conversion runs in place from the front (and, from the copy, with
// no aliasing to keep it from vectorising).
void convert_in_place(float *plane, int64_t n, int bytes)
{
    const unsigned char *raw = (const unsigned char *)plane + n * (4 - bytes);
    const int64_t BLOCK = 4096;
    unsigned char copy[2 * BLOCK];
    for (int64_t k0 = 0; k0 < n; k0 += BLOCK) {
        int64_t count = n - k0 < BLOCK ? n - k0 : BLOCK;
        memcpy(copy, raw + k0 * bytes, (size_t)(count * bytes));
        float *out = plane + k0;
        if (bytes == 1) {
            for (int64_t k = 0; k < count; k++)
                out[k] = (float)copy[k];
        } else {
            for (int64_t k = 0; k < count; k++)
                out[k] = (float)(copy[2 * k] | copy[2 * k + 1] << 8);
        }
    }
}

}  // namespace

int read_SER_header(SERHDR *hdr, FILE *stream)
{
    unsigned char raw[SER_HEADER_BYTES];
    if (fseeko(stream, 0, SEEK_SET) != 0 || fread(raw, 1, sizeof raw, stream) != sizeof raw)
        return -1;
    memset(hdr, 0, sizeof *hdr);
    copy_text(hdr->file_id, raw, 14);
    hdr->lu_id = le32(raw + 14);
    hdr->colour_id = le32(raw + 18);
    hdr->little_endian = le32(raw + 22);
    hdr->width = le32(raw + 26);
    hdr->height = le32(raw + 30);
    hdr->pixel_depth = le32(raw + 34);
    hdr->frame_count = le32(raw + 38);
    copy_text(hdr->observer, raw + 42, 40);
    copy_text(hdr->instrument, raw + 82, 40);
    copy_text(hdr->telescope, raw + 122, 40);
    hdr->date_time = le64(raw + 162);
    hdr->date_time_utc = le64(raw + 170);
    return 0;
}

int SER_header_valid(const SERHDR *hdr)
{
    if (hdr->width < 1 || hdr->height < 1 || hdr->pixel_depth < 1 || hdr->pixel_depth > 16 ||
        hdr->frame_count < 0)
        return 0;
    // width x height x 2 stays below 2^63 for 31-bit sizes; the products
    // with the frame count are the ones that can overflow.
    int64_t offset = 0, trailer = 0, end = 0;
    return trailer_offset(hdr, &offset) &&
           !__builtin_mul_overflow((int64_t)hdr->frame_count, (int64_t)8, &trailer) &&
           !__builtin_add_overflow(offset, trailer, &end);
}

int SER_colour_planes(const SERHDR *hdr)
{
    return hdr->colour_id == SER_COLOUR_RGB || hdr->colour_id == SER_COLOUR_BGR;
}

int64_t SER_frame_bytes(const SERHDR *hdr)
{
    return (int64_t)hdr->width * hdr->height * bytes_per_sample(hdr);
}

int64_t *read_SER_timestamps(SERHDR *hdr, FILE *stream)
{
    int64_t offset = 0;
    if (!SER_header_valid(hdr) || !trailer_offset(hdr, &offset))
        return nullptr;
    int64_t count = hdr->frame_count;
    if (!seek_inside(stream, offset, count * 8))
        return nullptr;
    // One element more than needed, so that a file of 0 frames still gives
    // an array rather than a null that reads as failure.
    unsigned char *raw = (unsigned char *)malloc((size_t)count * 8 + 8);
    int64_t *stamps = (int64_t *)malloc((size_t)count * 8 + 8);
    bool ok = raw != nullptr && stamps != nullptr &&
              fread(raw, 8, (size_t)count, stream) == (size_t)count;
    if (ok) {
        for (int64_t k = 0; k < count; k++)
            stamps[k] = le64(raw + 8 * k);
    } else {
        free(stamps);
        stamps = nullptr;
    }
    free(raw);
    return stamps;
}

float *read_SER_frame(SERHDR *hdr, int index, FILE *stream)
{
    if (!SER_header_valid(hdr) || index < 0 || index >= hdr->frame_count)
        return nullptr;
    int64_t bytes = SER_frame_bytes(hdr);
    int64_t n = (int64_t)hdr->width * hdr->height;
    // Cannot overflow: the trailer offset of a valid header is larger.
    int64_t offset = SER_HEADER_BYTES + index * bytes;
    if (!seek_inside(stream, offset, bytes))
        return nullptr;
    float *plane = new_plane(n);
    if (plane == nullptr)
        return nullptr;
    unsigned char *raw = (unsigned char *)plane + (n * (int64_t)sizeof(float) - bytes);
    if (fread(raw, 1, (size_t)bytes, stream) != (size_t)bytes) {
        free(plane);
        return nullptr;
    }
    convert_in_place(plane, n, bytes_per_sample(hdr));
    return plane;
}

char *SER_timestamp(char *text, int64_t ticks)
{
    time_t seconds = (time_t)(ticks / SER_TICKS_PER_SECOND - SER_EPOCH_TO_UNIX);
    struct tm t;
    if (gmtime_r(&seconds, &t) == nullptr)
        memset(&t, 0, sizeof t);
    double fraction = (double)(ticks % SER_TICKS_PER_SECOND) / 1e7;
    // Formatted in full first; only a year beyond 9999 makes it longer than
    // the caller's buffer, and such a text is cut.
    char full[512];
    snprintf(full, sizeof full, "%4d-%02d-%02dT%02d:%02d:%09.6f", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec + fraction);
    size_t len = strnlen(full, SER_TIMESTAMP_LEN - 1);
    memcpy(text, full, len);
    text[len] = '\0';
    return text;
}

// The refusal that ends a SER tool: closes the stream and says why.
static FILE *refuse_video(FILE *video, int code, int *failure)
{
    if (video != nullptr)
        fclose(video);
    *failure = code;
    return nullptr;
}

FILE *open_SER_video(const char *name, SERHDR *hdr, int64_t **stamps, int *failure)
{
    FILE *video = fopen(name, "r");
    if (video == nullptr) {
        fprintf(stderr, "Could not open input filename %s\n", name);
        return refuse_video(nullptr, 1, failure);
    }
    // A file too short for its header has no time stamps either.
    if (read_SER_header(hdr, video) != 0) {
        fprintf(stderr, "No timestamps in file!\n");
        return refuse_video(video, 2, failure);
    }
    if (!SER_header_valid(hdr)) {
        fprintf(stderr, "Invalid SER header in %s\n", name);
        return refuse_video(video, 2, failure);
    }
    if (SER_colour_planes(hdr)) {
        fprintf(stderr, "Unsupported SER colour format %d in %s\n", hdr->colour_id, name);
        return refuse_video(video, 2, failure);
    }
    *stamps = hdr->date_time > 0 ? read_SER_timestamps(hdr, video) : nullptr;
    if (*stamps == nullptr) {
        fprintf(stderr, "No timestamps in file!\n");
        return refuse_video(video, 2, failure);
    }
    return video;
}
