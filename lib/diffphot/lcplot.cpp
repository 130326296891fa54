// The light curve's plot; see lcplot.h.
#include "diffphot/lcplot.h"

#include <gd.h>
#include <gdfontmb.h>
#include <gdfonts.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "imgcore/text.h"

namespace {

// Maps days and magnitudes to pixels: t_lo to t_hi spans left to right, and m_lo to m_hi spans top
// to bottom. For example, top 40, bottom 540, m_lo -0.1 and m_hi 0.5 put m = 0 at row 40 + 0.1 /
// 0.6 * 500 ≈ 123.
struct FRAMEBOX {
    int left, right, top, bottom;
    double t_lo, t_hi, m_lo, m_hi;  // m_lo at the top: brighter up
    int x(double t) const { return left + (int)std::lround((t - t_lo) / (t_hi - t_lo) * (right - left)); }
    int y(double m) const { return top + (int)std::lround((m - m_lo) / (m_hi - m_lo) * (bottom - top)); }
    bool inside(int px, int py) const { return px >= left && px <= right && py >= top && py <= bottom; }
};

// A tick step of 1, 2 or 5 times a power of ten giving about n ticks.
double tick_step(double range, int n)
{
    // For example, range 0.37 and n 8 give raw 0.04625 and p 0.01. Since 1p and 2p are too small,
    // the step is 0.05. A raw value above 5p takes 10p.
    double raw = range / n, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * p)
            return m * p;
    return 10 * p;
}

// Returns the 98th-percentile absolute magnitude of the finite points, so a few outliers do not
// widen the plot; with 100 points, k is 98. With no finite points it returns 0.
double robust_spread(const LCCURVE &c)
{
    std::vector<double> v;
    for (double m : c.mag)
        if (std::isfinite(m))
            v.push_back(std::fabs(m));
    if (v.empty())
        return 0;
    size_t k = std::min(v.size() - 1, (size_t)(0.98 * v.size()));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

void text(gdImagePtr im, gdFontPtr font, int x, int y, const std::string &s, int colour)
{
    gdImageString(im, font, x, y, (unsigned char *)const_cast<char *>(s.c_str()), colour);
}

void draw_axes(gdImagePtr im, const FRAMEBOX &b, const LCPLOT &p, double offset_step, int ink)
{
    gdImageRectangle(im, b.left, b.top, b.right, b.bottom, ink);
    gdFontPtr small = gdFontGetSmall();
    double ts = tick_step(b.t_hi - b.t_lo, 8);
    for (double t = std::ceil(b.t_lo / ts) * ts; t <= b.t_hi; t += ts) {
        int x = b.x(t);
        gdImageLine(im, x, b.bottom, x, b.bottom - 5, ink);
        // Labels get 3, 2 or 1 decimals as the tick step is below 0.01, below 0.1, or larger.
        std::string label = format_text("%.*f", ts < 0.01 ? 3 : (ts < 0.1 ? 2 : 1), t);
        text(im, small, x - (int)label.size() * small->w / 2, b.bottom + 4, label, ink);
    }
    // Magnitude ticks span at most three offset steps and stop at 0.75 of a step, so only the
    // target's band around 0 is labelled.
    double ms = tick_step(std::min(b.m_hi - b.m_lo, 3 * offset_step), 6);
    for (double m = std::ceil(b.m_lo / ms) * ms; m <= std::min(b.m_hi, 0.75 * offset_step); m += ms) {
        int y = b.y(m);
        gdImageLine(im, b.left, y, b.left + 5, y, ink);
        std::string label = format_text("%+.3f", m);
        text(im, small, b.left - 4 - (int)label.size() * small->w, y - small->h / 2, label, ink);
    }
    gdFontPtr big = gdFontGetMediumBold();
    std::string xlabel = p.time_label + " (days)";
    text(im, big, (b.left + b.right) / 2 - (int)xlabel.size() * big->w / 2, b.bottom + 22, xlabel, ink);
    std::string ylabel = "differential magnitude (brighter up)";
    gdImageStringUp(im, big, 8, (b.top + b.bottom) / 2 + (int)ylabel.size() * big->w / 2,
                    (unsigned char *)ylabel.data(), ink);
    text(im, big, b.left, 10, p.title, ink);
}

// Points with a NaN time or magnitude, or outside the box, are skipped. Error bars are clipped to
// the box and drawn first, so the 3x3 point covers their middle.
void draw_curve(gdImagePtr im, const FRAMEBOX &b, const std::vector<double> &t, const LCCURVE &c,
                double offset, int colour, int bar_colour)
{
    for (size_t f = 0; f < t.size() && f < c.mag.size(); f++) {
        if (!std::isfinite(c.mag[f]) || !std::isfinite(t[f]))
            continue;
        int x = b.x(t[f]), y = b.y(c.mag[f] + offset);
        if (!b.inside(x, y))
            continue;
        if (f < c.err.size() && std::isfinite(c.err[f])) {
            int y0 = std::max(b.top, b.y(c.mag[f] + offset - c.err[f]));
            int y1 = std::min(b.bottom, b.y(c.mag[f] + offset + c.err[f]));
            gdImageLine(im, x, y0, x, y1, bar_colour);
        }
        gdImageFilledRectangle(im, x - 1, y - 1, x + 1, y + 1, colour);
    }
}

}  // namespace

std::vector<unsigned char> render_lightcurve(const LCPLOT &p, int width, int height)
{
    std::vector<unsigned char> png;
    if (width < 320 || height < 240)
        return png;
    gdImagePtr im = gdImageCreateTrueColor(width, height);
    if (im == nullptr)
        return png;
    int white = gdTrueColor(255, 255, 255), ink = gdTrueColor(0, 0, 0);
    int blue = gdTrueColor(20, 60, 200), bar = gdTrueColor(150, 170, 230);
    int grey = gdTrueColor(160, 160, 160), red = gdTrueColor(200, 30, 30);
    int comp_colour = gdTrueColor(30, 130, 60);
    gdImageFilledRectangle(im, 0, 0, width - 1, height - 1, white);

    // The offset between curves is 2.5 times the largest spread of the target and the used
    // comparisons, and never below 0.01 mag. A left-out comparison does not widen it.
    double step = 0.01;
    step = std::max(step, 2.5 * robust_spread(p.target));
    for (const LCCURVE &c : p.comparisons)
        if (c.used)
            step = std::max(step, 2.5 * robust_spread(c));
    // The margins leave 90 pixels for magnitude labels and 150 for curve names. The range runs
    // from one step above the target to 0.6 step below the last comparison; for example, step 0.04
    // and two comparisons give -0.04 to 0.104.
    FRAMEBOX b{90, width - 150, 40, height - 60, 0, 1, -step, step * (p.comparisons.size() + 0.6)};
    double lo = INFINITY, hi = -INFINITY;
    for (double t : p.t)
        if (std::isfinite(t)) {
            lo = std::min(lo, t - p.t0);
            hi = std::max(hi, t - p.t0);
        }
    // A single finite time t gives an axis from t - 0.01 to t + 0.01, and no finite time gives 0
    // to 0.02, so the axis never has zero width.
    if (!(hi > lo)) {
        lo = std::isfinite(lo) ? lo - 0.01 : 0;
        hi = lo + 0.02;
    }
    double pad = 0.03 * (hi - lo);
    b.t_lo = lo - pad;
    b.t_hi = hi + pad;
    std::vector<double> t;
    for (double v : p.t)
        t.push_back(v - p.t0);

    draw_axes(im, b, p, step, ink);
    gdFontPtr small = gdFontGetSmall();
    draw_curve(im, b, t, p.target, 0.0, blue, bar);
    text(im, small, b.right + 6, b.y(0) - small->h / 2, p.target.name, blue);
    // Comparison k is drawn k + 1 steps below the target, along a dashed zero line of its own.
    for (size_t k = 0; k < p.comparisons.size(); k++) {
        const LCCURVE &c = p.comparisons[k];
        double offset = step * (k + 1);
        gdImageDashedLine(im, b.left, b.y(offset), b.right, b.y(offset), grey);
        draw_curve(im, b, t, c, offset, c.used ? comp_colour : grey, grey);
        std::string label = c.used ? c.name : c.name + " (left out)";
        text(im, small, b.right + 6, b.y(offset) - small->h / 2, label, c.used ? comp_colour : red);
    }
    int size = 0;
    // libgd allocates the PNG bytes; they are copied into the vector and then released with
    // gdFree.
    void *bytes = gdImagePngPtr(im, &size);
    if (bytes != nullptr && size > 0)
        png.assign((unsigned char *)bytes, (unsigned char *)bytes + size);
    gdFree(bytes);
    gdImageDestroy(im);
    return png;
}
