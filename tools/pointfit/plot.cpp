/*
 * Draws a fit as one 1200 by 640 PNG. On the left is a polar chart centred on the visible pole,
 * with each point's error before and after the model drawn as vectors. On the right are two panels
 * of the residuals after the model, against hour angle and against declination. write_fit_plot
 * allocates the palette once, paints the ground, and then calls polar_panel and residual_panels,
 * which read set.obs and the fit's arrays by the same index. The file is committed only after the
 * PNG has been flushed and closed without error; otherwise it is abandoned.
 */
#include "pointfit/plot.h"

#include <gd.h>
#include <gdfonts.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "imgcore/output.h"

namespace {

const double pi = 3.14159265358979323846;
const int width = 1200, height = 640;
const int polar_cx = 310, polar_cy = 330, polar_r = 270;  // the polar plot
const double polar_reach = 120;  // degrees from the visible pole at the rim

// The colours are allocated once by make_inks and passed to every drawing helper. after and x_res
// are the same blue, so the after vectors match the x residuals.
struct INK {
    int white, black, grid, before, after, x_res, y_res, rejected;
};

INK make_inks(gdImagePtr im)
{
    INK ink;
    ink.white = gdImageColorAllocate(im, 255, 255, 255);
    ink.black = gdImageColorAllocate(im, 0, 0, 0);
    ink.grid = gdImageColorAllocate(im, 200, 200, 200);
    ink.before = gdImageColorAllocate(im, 220, 40, 40);
    ink.after = gdImageColorAllocate(im, 30, 60, 220);
    ink.x_res = gdImageColorAllocate(im, 30, 60, 220);
    ink.y_res = gdImageColorAllocate(im, 20, 150, 60);
    ink.rejected = gdImageColorAllocate(im, 140, 140, 140);
    return ink;
}

void text(gdImagePtr im, int x, int y, const std::string &s, int colour)
{
    // gdImageString takes a non-const unsigned char pointer, hence the casts; (x, y) is the
    // top-left corner of the text.
    gdImageString(im, gdFontGetSmall(), x, y,
                  reinterpret_cast<unsigned char *>(const_cast<char *>(s.c_str())), colour);
}

// The place of (ha, dec) in the polar plot: the visible pole at the centre,
// distance from it along the radius, hour angle 0 straight down, west to
// the right (as the sky is seen facing the pole from the other side of it).
void polar_place(double pole_sign, double ha, double dec, double *x, double *y)
{
    // Example: at a northern site (pole_sign 1), dec 60 degrees lies 30 degrees from the pole, so
    // r = 30 / 120 * 270 = 67.5 pixels. At a southern site, dec -60 gives the same 67.5.
    double distance = 90 - pole_sign * dec * 180 / pi;
    double r = distance / polar_reach * polar_r;
    *x = polar_cx + r * sin(ha) * pole_sign;
    *y = polar_cy + r * cos(ha);
}

void polar_grid(gdImagePtr im, const INK &ink, double pole_sign)
{
    // The rings are 30 degrees apart, out to the rim. Each is labelled pole_sign * (90 - d), so a
    // northern chart reads +60, +30, +0 and -30.
    for (int d = 30; d <= 120; d += 30) {
        int r = (int)lround(d / polar_reach * polar_r);
        gdImageArc(im, polar_cx, polar_cy, 2 * r, 2 * r, 0, 360, ink.grid);
        char label[32];
        snprintf(label, sizeof label, "%+d", (int)(pole_sign * (90 - d)));
        text(im, polar_cx + 3, polar_cy - r + 2, label, ink.grid);
    }
    for (int h = 0; h < 24; h += 2) {
        double x, y;
        // Each spoke ends at the rim, found by placing the declination that lies polar_reach
        // degrees from the pole.
        polar_place(pole_sign, h * pi / 12, pole_sign * (90 - polar_reach) * pi / 180, &x, &y);
        gdImageLine(im, polar_cx, polar_cy, (int)lround(x), (int)lround(y), ink.grid);
        char label[16];
        // Hours past 12 are labelled negative, giving 0 to 12 and then -10 to -2. Each label sits
        // 6 per cent beyond the rim.
        snprintf(label, sizeof label, "%dh", h <= 12 ? h : h - 24);
        double lx = polar_cx + (x - polar_cx) * 1.06, ly = polar_cy + (y - polar_cy) * 1.06;
        text(im, (int)lround(lx) - 8, (int)lround(ly) - 6, label, ink.black);
    }
}

// An error vector from (x, y): east-west on the sky (along hour angle) and
// north-south, arcseconds, at scale pixels per arcsecond.
void vector_at(gdImagePtr im, double pole_sign, double ha, double x, double y, double ex,
               double ey, double scale, int colour)
{
    // Unit vectors of increasing hour angle and of increasing declination
    // in the picture, from the polar mapping.
    double hx = cos(ha) * pole_sign, hy = -sin(ha);
    // These are the derivatives of polar_place. r changes by -pole_sign per unit of declination,
    // hence that factor; pole_sign * pole_sign is just 1.
    double dx = -sin(ha) * pole_sign * pole_sign, dy = -cos(ha) * pole_sign;
    // The tip is the error in arcseconds, projected onto both directions and scaled to pixels. The
    // 3 by 3 square marks the point, so a zero error still shows.
    double tx = x + (ex * hx + ey * dx) * scale, ty = y + (ex * hy + ey * dy) * scale;
    gdImageLine(im, (int)lround(x), (int)lround(y), (int)lround(tx), (int)lround(ty), colour);
    gdImageFilledRectangle(im, (int)lround(x) - 1, (int)lround(y) - 1, (int)lround(x) + 1,
                           (int)lround(y) + 1, colour);
}

void polar_panel(gdImagePtr im, const INK &ink, const RECORDSET &set, const POINTFIT &fit)
{
    // Zero latitude counts as north.
    double pole_sign = set.latitude < 0 ? -1 : 1;
    polar_grid(im, ink, pole_sign);
    // Each set of vectors has its own scale, the largest drawn 40 pixels
    // long: after a good fit the residuals are too small to see at the
    // scale of the errors before it.
    double largest_before = 1e-3, largest_after = 1e-3;
    // Both maxima start at 1e-3, so 40 / largest stays finite when every error is zero. Rejected
    // points count toward the before scale only, so a rejected point's grey after vector may run
    // past 40 pixels.
    for (size_t i = 0; i < set.obs.size(); i++) {
        largest_before = std::max(largest_before, std::hypot(fit.before_x[i], fit.before_y[i]));
        if (!fit.rejected[i])
            largest_after = std::max(largest_after, std::hypot(fit.after_x[i], fit.after_y[i]));
    }
    for (size_t i = 0; i < set.obs.size(); i++) {
        const POINTOBS &o = set.obs[i];
        double x, y;
        polar_place(pole_sign, o.ha, o.dec, &x, &y);
        vector_at(im, pole_sign, o.ha, x, y, fit.before_x[i], fit.before_y[i],
                  40 / largest_before, ink.before);
        vector_at(im, pole_sign, o.ha, x, y, fit.after_x[i], fit.after_y[i], 40 / largest_after,
                  fit.rejected[i] ? ink.rejected : ink.after);
    }
    char label[160];
    snprintf(label, sizeof label,
             "error on the sky before the model (red, %.1f\" = 40 px), after (blue, %.1f\" = 40 px)",
             largest_before, largest_after);
    text(im, 20, 8, label, ink.black);
    text(im, 20, 22, pole_sign > 0 ? "north pole at the centre" : "south pole at the centre",
         ink.black);
}

struct AXES {
    int left, top, w, h;
    double x0, x1, y0, y1;
};

void place(const AXES &a, double x, double y, int *px, int *py)
{
    *px = a.left + (int)lround((x - a.x0) / (a.x1 - a.x0) * a.w);
    // Only y is clamped, so a residual beyond y0..y1 sits on the top or bottom edge. Example: y0
    // -5, y1 5, h 230 and y 2.5 give t 0.75 and py = top + 57.
    double t = std::min(std::max((y - a.y0) / (a.y1 - a.y0), 0.0), 1.0);
    *py = a.top + a.h - (int)lround(t * a.h);
}

void frame_axes(gdImagePtr im, const INK &ink, const AXES &a, const char *title,
                double x_step, const char *x_unit)
{
    gdImageRectangle(im, a.left, a.top, a.left + a.w, a.top + a.h, ink.black);
    int px, py;
    place(a, a.x0, 0, &px, &py);
    gdImageLine(im, a.left, py, a.left + a.w, py, ink.grid);
    // The 1e-9 slack keeps the last tick when the repeated additions land just above x1. -12 to 12
    // by 3 gives nine ticks.
    for (double x = a.x0; x <= a.x1 + 1e-9; x += x_step) {
        place(a, x, 0, &px, &py);
        gdImageLine(im, px, a.top + a.h, px, a.top + a.h + 4, ink.black);
        char label[16];
        snprintf(label, sizeof label, "%g", x);
        text(im, px - 6, a.top + a.h + 6, label, ink.black);
    }
    char label[64];
    snprintf(label, sizeof label, "%+.1f\"", a.y1);
    text(im, a.left - 48, a.top - 6, label, ink.black);
    snprintf(label, sizeof label, "%+.1f\"", a.y0);
    text(im, a.left - 48, a.top + a.h - 6, label, ink.black);
    text(im, a.left, a.top - 16, title, ink.black);
    // The unit text is right-aligned to the frame at 6 pixels a character.
    text(im, a.left + a.w - 6 * (int)strlen(x_unit), a.top + a.h + 20, x_unit, ink.black);
}

void cross(gdImagePtr im, int x, int y, int colour)
{
    gdImageLine(im, x - 2, y - 2, x + 2, y + 2, colour);
    gdImageLine(im, x - 2, y + 2, x + 2, y - 2, colour);
}

// Residuals after the fit against hour angle (hours) or declination.
void residual_panel(gdImagePtr im, const INK &ink, const RECORDSET &set, const POINTFIT &fit,
                    const AXES &a, bool against_dec)
{
    for (size_t i = 0; i < set.obs.size(); i++) {
        // remainder folds the hour angle into -pi..pi before it is turned to hours, so 18 h (1.5
        // pi) is drawn at -6.
        double x = against_dec ? set.obs[i].dec * 180 / pi : remainder(set.obs[i].ha, 2 * pi) * 12 / pi;
        int px, py;
        // A rejected point shows both residuals as grey crosses. Kept points are squares, blue for
        // x and green for y.
        if (fit.rejected[i]) {
            place(a, x, fit.after_x[i], &px, &py);
            cross(im, px, py, ink.rejected);
            place(a, x, fit.after_y[i], &px, &py);
            cross(im, px, py, ink.rejected);
            continue;
        }
        place(a, x, fit.after_x[i], &px, &py);
        gdImageFilledRectangle(im, px - 1, py - 1, px + 1, py + 1, ink.x_res);
        place(a, x, fit.after_y[i], &px, &py);
        gdImageFilledRectangle(im, px - 1, py - 1, px + 1, py + 1, ink.y_res);
    }
}

void residual_panels(gdImagePtr im, const INK &ink, const RECORDSET &set, const POINTFIT &fit)
{
    // The half-height of both panels is the largest kept residual, at least 1 arcsecond, plus 10
    // per cent. Rejected points are left out of this and are clamped to the edge by place.
    double span = 1;
    for (size_t i = 0; i < set.obs.size(); i++)
        if (!fit.rejected[i])
            span = std::max({span, fabs(fit.after_x[i]), fabs(fit.after_y[i])});
    span *= 1.1;
    AXES ha = {680, 50, 490, 230, -12, 12, -span, span};
    AXES dec = {680, 360, 490, 230, -90, 90, -span, span};
    frame_axes(im, ink, ha, "residuals after: hour angle x cos dec (blue), declination (green)", 3,
               "hour angle, h");
    frame_axes(im, ink, dec, "residuals after against declination (rejected: grey x)", 30,
               "declination, deg");
    residual_panel(im, ink, set, fit, ha, false);
    residual_panel(im, ink, set, fit, dec, true);
}

}  // namespace

int write_fit_plot(const char *path, const RECORDSET &set, const POINTFIT &fit)
{
    // A failed allocation is reported as ENOMEM.
    gdImagePtr im = gdImageCreateTrueColor(width, height);
    if (im == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    INK ink = make_inks(im);
    gdImageFilledRectangle(im, 0, 0, width - 1, height - 1, ink.white);
    polar_panel(im, ink, set, fit);
    residual_panels(im, ink, set, fit);

    OUTFILE out;
    int fd = begin_output(&out, path, true);
    if (fd < 0) {
        gdImageDestroy(im);
        return -1;
    }
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        // errno is saved before close and abandon_output, so the caller sees the fdopen failure.
        int saved = errno;
        close(fd);
        abandon_output(&out);
        gdImageDestroy(im);
        errno = saved;
        return -1;
    }
    gdImagePng(im, stream);
    gdImageDestroy(im);
    // gdImagePng returns nothing here, so a write failure is detected through fflush and the
    // stream's error flag.
    bool ok = fflush(stream) == 0 && ferror(stream) == 0;
    // errno is taken before fclose, so a flush error is the one reported; if errno is 0, EIO is
    // reported.
    int saved = errno;
    ok = fclose(stream) == 0 && ok;
    if (!ok) {
        abandon_output(&out);
        errno = saved != 0 ? saved : EIO;
        return -1;
    }
    // Only a file fully written and closed reaches commit_output, whose result is returned.
    return commit_output(&out);
}
