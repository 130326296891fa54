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

// One caption line with the font it is drawn in and the rows it takes.
struct CAPTIONLINE {
    std::string text;
    gdFontPtr font;
    long pitch;
};

// The caption cut into its newline-terminated lines; text after the last
// newline is not a line.
std::vector<CAPTIONLINE> caption_lines(const char *caption, gdFontPtr font)
{
    std::vector<CAPTIONLINE> lines;
    if (caption == nullptr)
        return lines;
    const char *p = caption;
    while (const char *nl = strchr(p, '\n')) {
        lines.push_back({std::string(p, nl), font, caption_pitch});
        p = nl + 1;
    }
    return lines;
}

// Caption text starts this many columns from the left edge.
const int caption_left = 5;

// Whether the line's glyphs end within the canvas; trailing blanks draw
// nothing, so they may run past the edge.
bool line_fits(const std::string &text, gdFontPtr font, long canvas_width)
{
    size_t shown = text.find_last_not_of(' ');
    long glyphs = shown == std::string::npos ? 0 : (long)shown + 1;
    return caption_left + glyphs * (long)font->w <= canvas_width;
}

// A line too wide for the canvas in the requested font takes the first of
// the smaller fonts (narrowest last) that fits, or the narrowest. Lines
// keep the 16-row pitch of every font unless theirs needs more: Large is
// narrower than Giant but a row taller.
void fit_lines(std::vector<CAPTIONLINE> &lines, JPEGFONTSIZE requested, long canvas_width)
{
    // Unknown values draw in MediumBold, so they step down from there.
    int from = requested >= FONT_TINY && requested <= FONT_GIANT ? (int)requested : FONT_MEDIUM;
    for (CAPTIONLINE &line : lines) {
        if (line_fits(line.text, line.font, canvas_width))
            continue;
        for (int f = from - 1; f >= FONT_TINY; f--) {
            line.font = fontsize((JPEGFONTSIZE)f);
            if (line_fits(line.text, line.font, canvas_width))
                break;
        }
        if (line.font != fontsize(requested) && line.font->h + 1 > caption_pitch)
            line.pitch = line.font->h + 1;
    }
}

long caption_rows(const std::vector<CAPTIONLINE> &lines)
{
    long rows = 0;
    for (const CAPTIONLINE &line : lines)
        rows += line.pitch;
    return rows;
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

void draw_caption(gdImagePtr canvas, std::vector<CAPTIONLINE> &lines, const long naxes[2],
                  const JPEGINFO *info)
{
    if (lines.empty())
        return;
    long row = info->caption_inside == 1 ? naxes[1] - caption_rows(lines) : naxes[1];
    for (CAPTIONLINE &line : lines) {
        gdImageString(canvas, line.font, caption_left, marker_pixel((double)row),
                      reinterpret_cast<unsigned char *>(line.text.data()), info->text_colour);
        row += line.pitch;
    }
}

// The text once in the opposite colour shifted by one pixel each way, then
// in its own colour on top: it reads on dark sky and on light.
void outlined_string(gdImagePtr canvas, gdFontPtr font, int x, int y, std::string &text,
                     int colour)
{
    auto *glyphs = reinterpret_cast<unsigned char *>(text.data());
    int opposite = colour ^ 0xFFFFFF;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            if (dx != 0 || dy != 0)
                gdImageString(canvas, font, x + dx, y + dy, glyphs, opposite);
    gdImageString(canvas, font, x, y, glyphs, colour);
}

void draw_label(gdImagePtr canvas, const int centre[2], const JPEGANNOT &a, const JPEGINFO *info)
{
    plot_circle_RGB(canvas, centre, a.size[0], a.red, a.green, a.blue);
    std::string text(a.text, strnlen(a.text, sizeof a.text));
    gdFontPtr font = fontsize(info->font);
    int x = marker_pixel(centre[0] + a.size[0]);
    if (info->outline_labels)
        outlined_string(canvas, font, x, centre[1], text, info->text_colour);
    else
        gdImageString(canvas, font, x, centre[1], reinterpret_cast<unsigned char *>(text.data()),
                      info->text_colour);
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
    std::vector<CAPTIONLINE> lines = caption_lines(info->caption, fontsize(info->font));
    long width = canvas_side(naxes[0], 0);
    if (info->fit_caption)
        fit_lines(lines, info->font, width);
    long band = info->caption_inside == 1 ? 0 : caption_rows(lines);
    long height = canvas_side(naxes[1], band);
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
