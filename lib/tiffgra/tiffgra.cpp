#include "tiffgra/tiffgra.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imgcore/output.h"

RGB8_IMAGE *create_TIFF(int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    RGB8_IMAGE *image = static_cast<RGB8_IMAGE *>(calloc(1, sizeof(RGB8_IMAGE)));
    if (image == nullptr)
        return nullptr;
    image->pixels = static_cast<unsigned char *>(calloc((size_t)width * (size_t)height, 3));
    if (image->pixels == nullptr) {
        free(image);
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->bits = 8;
    return image;
}

void destroy_TIFF8(RGB8_IMAGE *image)
{
    if (image == nullptr)
        return;
    free(image->pixels);
    free(image);
}

void destroy_TIFF(RGB_IMAGE *image)
{
    if (image == nullptr)
        return;
    free(image->pixels);
    free(image);
}

// ---- reading ----

// The readers report failure with a null result; libtiff's complaints about
// a damaged file are not shown.
static int quiet_handler(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

// max_alloc bounds every single allocation libtiff makes for this file
// (0: no bound).
static TIFF *open_quietly(const char *name, uint64_t max_alloc)
{
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet_handler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet_handler, nullptr);
    if (max_alloc > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts, (tmsize_t)std::min<uint64_t>(max_alloc, INT64_MAX));
    TIFF *tif = TIFFOpenExt(name, "r", opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

static uint64_t machine_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return UINT64_MAX;
    return (uint64_t)pages * (uint64_t)page_size;
}

// Bytes of the whole picture as stored uncompressed, saturating.
static uint64_t stored_bytes(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits)
{
    uint64_t pixel_bytes = (uint64_t)samples * ((std::max<uint64_t>(bits, 8) + 7) / 8), bytes = 0;
    if (__builtin_mul_overflow((uint64_t)width * height, pixel_bytes, &bytes))
        return UINT64_MAX;
    return bytes;
}

// The RGBA raster (4 bytes a pixel), the RGB buffer (3 bytes) and libtiff's
// decoding buffers (up to the picture as stored) live side by side; a
// header that asks for more than the machine has is refused before
// anything is allocated.
static bool raster_size_usable(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits)
{
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX)
        return false;
    uint64_t pixels = (uint64_t)width * height;
    if (pixels > UINT32_MAX)
        return false;
    uint64_t stored = stored_bytes(width, height, samples, bits), memory = machine_memory();
    return stored <= memory && pixels * 7 <= memory - stored;
}

// What one read produced; the callers wrap it in their own record type.
struct RASTER {
    int width = 0, height = 0;
    uint16_t bits = 0;
    unsigned char *pixels = nullptr;
};

static unsigned char *decode_rgb(TIFF *tif, int width, int height)
{
    size_t n = (size_t)width * (size_t)height;
    uint32_t *raster = static_cast<uint32_t *>(_TIFFmalloc((tmsize_t)(n * sizeof(uint32_t))));
    unsigned char *pixels = static_cast<unsigned char *>(calloc(n, 3));
    // Stop at the first undecodable strip: going on would present a partly
    // blank raster as a good picture.
    if (raster == nullptr || pixels == nullptr ||
        !TIFFReadRGBAImage(tif, (uint32_t)width, (uint32_t)height, raster, 1)) {
        _TIFFfree(raster);
        free(pixels);
        return nullptr;
    }
    for (size_t k = 0; k < n; k++) {
        pixels[3 * k] = (unsigned char)TIFFGetR(raster[k]);
        pixels[3 * k + 1] = (unsigned char)TIFFGetG(raster[k]);
        pixels[3 * k + 2] = (unsigned char)TIFFGetB(raster[k]);
    }
    _TIFFfree(raster);
    return pixels;
}

// No strip or tile buffer of a sound file is much larger than the whole
// picture as stored; a damaged header can make libtiff ask for far more
// (gigabytes for a picture of a few rows), so its allocations are bounded by
// twice that size, and at least 64 MB.
static uint64_t decoder_memory_bound(const char *name)
{
    TIFF *tif = open_quietly(name, 0);
    if (tif == nullptr)
        return 0;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFClose(tif);
    uint64_t bytes = stored_bytes(width, height, samples, bits);
    bytes = bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * bytes;
    return std::max<uint64_t>(bytes, (uint64_t)64 << 20);
}

static bool read_raster(const char *name, bool allow16, RASTER &out)
{
    uint64_t bound = decoder_memory_bound(name);
    if (bound == 0)
        return false;
    TIFF *tif = open_quietly(name, bound);
    if (tif == nullptr)
        return false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (!(bits == 8 || (allow16 && bits == 16))) {
        fprintf(stderr, "Error: BPS = %u\n", (unsigned)bits);
        TIFFClose(tif);
        return false;
    }
    if (!raster_size_usable(width, height, samples, bits)) {
        TIFFClose(tif);
        return false;
    }
    out.width = (int)width;
    out.height = (int)height;
    out.bits = bits;
    out.pixels = decode_rgb(tif, out.width, out.height);
    TIFFClose(tif);
    return out.pixels != nullptr;
}

template <typename IMAGE>
static IMAGE *wrap_raster(const RASTER &raster)
{
    IMAGE *image = static_cast<IMAGE *>(calloc(1, sizeof(IMAGE)));
    if (image == nullptr) {
        free(raster.pixels);
        return nullptr;
    }
    image->width = raster.width;
    image->height = raster.height;
    image->bits = raster.bits;
    image->pixels = raster.pixels;
    return image;
}

RGB_IMAGE *read_TIFF(const char *name)
{
    RASTER raster;
    if (!read_raster(name, true, raster))
        return nullptr;
    return wrap_raster<RGB_IMAGE>(raster);
}

RGB8_IMAGE *read_TIFF8(const char *name)
{
    RASTER raster;
    if (!read_raster(name, false, raster))
        return nullptr;
    return wrap_raster<RGB8_IMAGE>(raster);
}

// ---- writing ----

static void set_rgb_tags(TIFF *tif, int width, int height, int bits)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
}

// A new TIFF file for name: a plain name is written under a temporary name
// beside it (out), which finish moves onto name once the file is complete;
// any other name is opened as it is.
static TIFF *open_output(const char *name, OUTFILE *out)
{
    int fd = is_plain_output(name) ? begin_output(out, name, true) : -1;
    if (fd < 0)
        return TIFFOpen(name, "w");
    TIFF *tif = TIFFFdOpen(fd, out->temp.c_str(), "w");
    if (tif == nullptr) {
        close(fd);
        abandon_output(out);
    }
    return tif;
}

// Closes the file; a failure to flush the last strips or to give the file
// its name counts as a row that could not be written. A file that failed
// does not reach its name.
static int finish(TIFF *tif, OUTFILE *out, int result)
{
    if (result == 0 && TIFFFlush(tif) != 1)
        result = -2;
    TIFFClose(tif);
    if (result != 0)
        abandon_output(out);
    else if (!out->temp.empty() && commit_output(out) != 0)
        result = -2;
    return result;
}

int write_TIFF(const char *name, RGB8_IMAGE *image)
{
    if (image == nullptr || image->pixels == nullptr || image->width <= 0 || image->height <= 0)
        return -1;
    OUTFILE out;
    TIFF *tif = open_output(name, &out);
    if (tif == nullptr)
        return -1;
    int width = image->width, height = image->height;
    set_rgb_tags(tif, width, height, 8);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, (uint32_t)(3 * (int64_t)width)));
    std::vector<unsigned char> scanline((size_t)std::max<tmsize_t>(TIFFScanlineSize(tif), 3 * (tmsize_t)width));
    size_t rowbytes = 3 * (size_t)width;
    // Memory rows are bottom-up, file rows top-down.
    for (int i = 0; i < height; i++) {
        memcpy(scanline.data(), image->pixels + (size_t)(height - 1 - i) * rowbytes, rowbytes);
        if (TIFFWriteScanline(tif, scanline.data(), (uint32_t)i, 0) < 0)
            return finish(tif, &out, -2);
    }
    return finish(tif, &out, 0);
}

int float_to_uint16(float value, int /*ignored*/)
{
    double v = floor((double)value + 0.5);
    if (std::isnan(v))
        return 0;
    if (v <= (double)INT_MIN)
        return INT_MIN;
    if (v >= (double)INT_MAX)
        return INT_MAX;
    return (int)v;
}

int write_TIFF_RGB16(long naxes[2], float *r, float *g, float *b, const char *name)
{
    if (naxes[0] <= 0 || naxes[1] <= 0 || naxes[0] > INT_MAX || naxes[1] > INT_MAX)
        return -1;
    size_t n = (size_t)naxes[0] * (size_t)naxes[1];
    std::vector<uint16_t> rs, gs, bs;
    try {
        rs.resize(n);
        gs.resize(n);
        bs.resize(n);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    // Kept to 16 bits without clamping: callers keep their planes in range.
    for (size_t k = 0; k < n; k++) {
        rs[k] = (uint16_t)(unsigned)float_to_uint16(r[k], 0);
        gs[k] = (uint16_t)(unsigned)float_to_uint16(g[k], 0);
        bs[k] = (uint16_t)(unsigned)float_to_uint16(b[k], 0);
    }
    return write_RGB16((int)naxes[0], (int)naxes[1], rs.data(), gs.data(), bs.data(), name);
}

int write_RGB16(int width, int height, uint16_t *r, uint16_t *g, uint16_t *b, const char *name)
{
    if (width <= 0 || height <= 0)
        return -1;
    OUTFILE out;
    TIFF *tif = open_output(name, &out);
    if (tif == nullptr)
        return -1;
    set_rgb_tags(tif, width, height, 16);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    std::vector<uint16_t> scanline(3 * (size_t)width);
    for (int i = 0; i < height; i++) {
        size_t row = (size_t)i * (size_t)width;
        for (int c = 0; c < width; c++) {
            scanline[3 * (size_t)c] = r[row + c];
            scanline[3 * (size_t)c + 1] = g[row + c];
            scanline[3 * (size_t)c + 2] = b[row + c];
        }
        if (TIFFWriteScanline(tif, scanline.data(), (uint32_t)i, 0) < 0)
            return finish(tif, &out, -2);
    }
    return finish(tif, &out, 0);
}

// ---- drawing ----

static void set_pixel(RGB8_IMAGE *image, RGB8_PIXEL pixel, int c, int r)
{
    unsigned char *p = image->pixels + 3 * ((size_t)r * (size_t)image->width + (size_t)c);
    p[0] = pixel.red;
    p[1] = pixel.green;
    p[2] = pixel.blue;
}

static void plot_nearest(RGB8_IMAGE *image, RGB8_PIXEL pixel, float x, float y)
{
    float c = floorf(x + 0.5f), r = floorf(y + 0.5f);
    if (c >= 0.0f && c < (float)image->width && r >= 0.0f && r < (float)image->height)
        set_pixel(image, pixel, (int)c, (int)r);
}

// Every pixel whose centre is within half of the thickness of (x, y).
static void plot_brush(RGB8_IMAGE *image, RGB8_PIXEL pixel, double x, double y, double half)
{
    double c0 = std::max(0.0, ceil(x - half)), c1 = std::min((double)image->width - 1, floor(x + half));
    double r0 = std::max(0.0, ceil(y - half)), r1 = std::min((double)image->height - 1, floor(y + half));
    for (double r = r0; r <= r1; r++)
        for (double c = c0; c <= c1; c++)
            if ((c - x) * (c - x) + (r - y) * (r - y) <= half * half)
                set_pixel(image, pixel, (int)c, (int)r);
}

// Liang-Barsky: narrows [t0, t1] of p + t d to the part inside lo..hi and
// remembers which bound ends each side, so that the clipped coordinate is
// taken as that bound exactly rather than from p + t d (which loses every
// digit when p is far away).
struct CLIP {
    double t0 = 0.0, t1 = 1.0;
    int axis0 = -1, axis1 = -1;  // axis that set t0 or t1, -1 for none
    double at0 = 0.0, at1 = 0.0; // that axis's bound
};

static bool clip_axis(int axis, double p, double d, double lo, double hi, CLIP &clip)
{
    if (d == 0.0)
        return p >= lo && p <= hi;
    double ta = (lo - p) / d, tb = (hi - p) / d, ba = lo, bb = hi;
    if (ta > tb) {
        std::swap(ta, tb);
        std::swap(ba, bb);
    }
    if (ta > clip.t0) {
        clip.t0 = ta;
        clip.axis0 = axis;
        clip.at0 = ba;
    }
    if (tb < clip.t1) {
        clip.t1 = tb;
        clip.axis1 = axis;
        clip.at1 = bb;
    }
    return clip.t0 <= clip.t1;
}

static void clipped_point(double x, double y, double dx, double dy, double t, int axis, double bound,
                          double &px, double &py)
{
    px = axis == 0 ? bound : t == 0.0 ? x : t == 1.0 ? x + dx : x + t * dx;
    py = axis == 1 ? bound : t == 0.0 ? y : t == 1.0 ? y + dy : y + t * dy;
}

void line(RGB8_IMAGE *image, RGB8_PIXEL pixel, float x1, float y1, float x2, float y2,
          float thickness)
{
    if (image == nullptr || image->pixels == nullptr)
        return;
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2))
        return;
    double half = std::isfinite(thickness) && thickness > 1.0f ? thickness / 2.0 : 0.0;
    // Only the part of the segment that can touch the raster is stepped, so
    // far-away end points cost nothing; a brush wider than the raster
    // covers it from any point within that margin.
    double margin = 1.0 + std::min(half, (double)image->width + image->height);
    double dx = (double)x2 - x1, dy = (double)y2 - y1;
    CLIP clip;
    if (!clip_axis(0, x1, dx, -margin, image->width - 1 + margin, clip) ||
        !clip_axis(1, y1, dy, -margin, image->height - 1 + margin, clip))
        return;
    double sx, sy, ex, ey;
    clipped_point(x1, y1, dx, dy, clip.t0, clip.axis0, clip.at0, sx, sy);
    clipped_point(x1, y1, dx, dy, clip.t1, clip.axis1, clip.at1, ex, ey);
    if (clip.t1 == 1.0 && clip.axis1 < 0) {
        ex = x2;
        ey = y2;
    }
    double steps = ceil(std::max(fabs(ex - sx), fabs(ey - sy)));
    for (double k = 0; k <= steps; k++) {
        double x = steps > 0 ? sx + (ex - sx) * (k / steps) : sx;
        double y = steps > 0 ? sy + (ey - sy) * (k / steps) : sy;
        plot_nearest(image, pixel, (float)x, (float)y);
        if (half > 0.0)
            plot_brush(image, pixel, x, y, half);
    }
}

void circle(RGB8_IMAGE *image, RGB8_PIXEL pixel, float x, float y, float radius)
{
    float cos_prev = 1.0f, sin_prev = 0.0f;
    for (int i = 1; i <= 360; i++) {
        float s = 0.0f, c = 0.0f;
        sincosf((float)i * 2.0f * (float)M_PI / 360.0f, &s, &c);
        line(image, pixel, x + radius * cos_prev, y + radius * sin_prev, x + radius * c,
             y + radius * s, 1.0f);
        cos_prev = c;
        sin_prev = s;
    }
}
