#include "jpegimg/jpeg.h"

#include <gd.h>
#include <gdfontg.h>
#include <gdfontl.h>
#include <gdfontmb.h>
#include <gdfonts.h>
#include <gdfontt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imgcore/output.h"
#include "jpegimg/jpegfile.h"
#include "jpegimg/markers.h"

namespace {

// JPEG holds at most this many rows and columns; libgd silently writes an
// empty file for anything larger.
const long jpeg_max_side = 65500;
// Caption lines are this many rows apart whatever the font.
const int caption_pitch = 16;

using CANVAS = std::unique_ptr<gdImage, decltype(&gdImageDestroy)>;

gdFontPtr fontsize(JPEGFONTSIZE font)
{
    switch (font) {
    case FONT_TINY:
        return gdFontGetTiny();
    case FONT_SMALL:
        return gdFontGetSmall();
    case FONT_LARGE:
        return gdFontGetLarge();
    case FONT_GIANT:
        return gdFontGetGiant();
    default:
        return gdFontGetMediumBold();
    }
}

// The caption cut into its newline-terminated lines; text after the last
// newline is not a line.
std::vector<std::string> caption_lines(const char *caption)
{
    std::vector<std::string> lines;
    if (caption == nullptr)
        return lines;
    const char *p = caption;
    while (const char *nl = strchr(p, '\n')) {
        lines.emplace_back(p, nl);
        p = nl + 1;
    }
    return lines;
}

// v + extra rounded up to an even number; v is held below 2^40 first so
// that no plane size can overflow the sum (anything that big is refused).
long canvas_side(long v, long extra)
{
    const long limit = 1L << 40;
    long s = (v < limit ? v : limit) + extra;
    return s + (s & 1);
}

// floor((value - min) x scale) clamped to 0..255, NaN giving 0. Within the
// clamp the truncating conversion equals floor, which keeps the loop free of
// library calls.
inline int level(float value, float min, float scale)
{
    float t = (value - min) * scale;
    t = t > 0.0f ? t : 0.0f;
    t = t < 255.0f ? t : 255.0f;
    return (int)t;
}

struct MAPPING {
    float min, scale;
    int flip;  // 0xFFFFFF for a negative
};

template <bool GREY, bool REVERSED>
void map_row(int *dst, const float *r, const float *g, const float *b, long w, MAPPING m)
{
    if constexpr (REVERSED)
        dst += w - 1;
    for (long i = 0; i < w; i++) {
        int pixel;
        if constexpr (GREY)
            pixel = level(r[i], m.min, m.scale) * 0x010101;
        else
            pixel = level(r[i], m.min, m.scale) << 16 | level(g[i], m.min, m.scale) << 8 |
                    level(b[i], m.min, m.scale);
        if constexpr (REVERSED)
            dst[-i] = pixel ^ m.flip;
        else
            dst[i] = pixel ^ m.flip;
    }
}

// Plane row j goes to canvas row h - 1 - j when inverted; columns run
// backwards when exactly one of invert and mirror is set.
void map_pixels(gdImagePtr canvas, const float *r, const float *g, const float *b,
                const long naxes[2], const JPEGINFO *info)
{
    long w = naxes[0], h = naxes[1];
    MAPPING m = {info->min, 256.0f / (info->max - info->min), info->negative ? 0xFFFFFF : 0};
    bool grey = r == g && g == b;
    bool reversed = (info->invert != 0) != (info->mirror != 0);
    auto row = grey ? (reversed ? map_row<true, true> : map_row<true, false>)
                    : (reversed ? map_row<false, true> : map_row<false, false>);
    for (long j = 0; j < h; j++) {
        long off = j * w;
        row(canvas->tpixels[info->invert ? h - 1 - j : j], r + off, g + off, b + off, w, m);
    }
}

// The whole canvas starts in the background colour; only what the picture
// does not cover needs writing.
void fill_background(gdImagePtr canvas, const long naxes[2], int colour)
{
    for (int y = 0; y < canvas->sy; y++) {
        int *row = canvas->tpixels[y];
        int from = y < naxes[1] ? (int)naxes[0] : 0;
        for (int x = from; x < canvas->sx; x++)
            row[x] = colour;
    }
}

void draw_caption(gdImagePtr canvas, std::vector<std::string> &lines, const long naxes[2],
                  const JPEGINFO *info)
{
    if (lines.empty())
        return;
    gdFontPtr font = fontsize(info->font);
    long n = (long)lines.size();
    long top = info->caption_inside == 1 ? naxes[1] - caption_pitch * n : naxes[1];
    for (long k = 0; k < n; k++) {
        int row = marker_pixel((double)(top + caption_pitch * k));
        gdImageString(canvas, font, 5, row, reinterpret_cast<unsigned char *>(lines[k].data()),
                      info->text_colour);
    }
}

void draw_label(gdImagePtr canvas, const int centre[2], const JPEGANNOT &a, const JPEGINFO *info)
{
    plot_circle_RGB(canvas, centre, a.size[0], a.red, a.green, a.blue);
    std::string text(a.text, strnlen(a.text, sizeof a.text));
    gdImageString(canvas, fontsize(info->font), marker_pixel(centre[0] + a.size[0]), centre[1],
                  reinterpret_cast<unsigned char *>(text.data()), info->text_colour);
}

void draw_annotation(gdImagePtr canvas, const JPEGANNOT &a, const long naxes[2],
                     const JPEGINFO *info)
{
    int centre[2];
    if (info->invert) {
        centre[0] = marker_pixel((double)naxes[0] - a.x - 1.0);
        centre[1] = marker_pixel((double)naxes[1] - a.y - 1.0);
    } else {
        centre[0] = marker_pixel(a.x);
        centre[1] = marker_pixel(a.y);
    }
    if (info->mirror)
        centre[0] = (int)(naxes[0] - 1 - centre[0]);
    switch (a.type) {
    case ANNOT_TARGET:
        if (a.size[1] > 0) {
            for (double r : a.size)
                if (r > 0)
                    plot_circle_RGB(canvas, centre, r, a.red, a.green, a.blue);
        } else {
            plot_Astrometrica_RGB(canvas, centre, a.size[0], a.red, a.green, a.blue);
        }
        break;
    case ANNOT_POINTER:
        fputs("ANNOT_POINTER not yet implemented!\n", stderr);
        break;
    case ANNOT_CROSS:
        plot_cross_RGB(canvas, centre, a.size[0], a.size[1], a.red, a.green, a.blue);
        break;
    case ANNOT_LABEL:
        draw_label(canvas, centre, a, info);
        break;
    case ANNOT_CIRCLE:
        plot_circle_RGB(canvas, centre, a.size[0], a.red, a.green, a.blue);
        break;
    default:
        break;
    }
}

}  // namespace

int save_jpeg(const float *plane_r, const float *plane_g, const float *plane_b,
              const long naxes[2], const JPEGINFO *info, const char *path)
{
    std::vector<std::string> lines = caption_lines(info->caption);
    long band = info->caption_inside == 1 ? 0 : caption_pitch * (long)lines.size();
    long width = canvas_side(naxes[0], 0), height = canvas_side(naxes[1], band);
    if (width > jpeg_max_side || height > jpeg_max_side) {
        fprintf(stderr, "Picture too large for JPEG: %ld x %ld\n", width, height);
        return -2;
    }
    CANVAS canvas(naxes[0] > 0 && naxes[1] >= 0 && height > 0
                      ? gdImageCreateTrueColor((int)width, (int)height)
                      : nullptr,
                  gdImageDestroy);
    if (canvas == nullptr) {
        fprintf(stderr, "Could not allocate JPEG canvas of %ld x %ld\n", width, height);
        return -2;
    }
    fill_background(canvas.get(), naxes, info->background);
    map_pixels(canvas.get(), plane_r, plane_g, plane_b, naxes, info);
    draw_caption(canvas.get(), lines, naxes, info);
    for (int k = 0; k < info->n_annot && info->annot != nullptr; k++)
        draw_annotation(canvas.get(), info->annot[k], naxes, info);
    if (write_jpeg_file(canvas.get(), path, info->quality) != 0) {
        fprintf(stderr, "Could not create JPEG file %s\n", path);
        // The system's reason when one stands in the way (a full disk has
        // had libgd's report already).
        std::string why = why_output_fails(path, true);
        if (!why.empty())
            fprintf(stderr, "%s: %s\n", path, why.c_str());
        return -1;
    }
    return 0;
}
