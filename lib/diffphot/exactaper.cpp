// Exact-overlap apertures; see exactaper.h.
#include "diffphot/exactaper.h"

#include <algorithm>
#include <cmath>

namespace {

// Antiderivative of sqrt(r^2 - t^2), t clamped to [-r, r].
double half_chord_integral(double t, double r)
{
    t = std::clamp(t, -r, r);
    return 0.5 * (t * std::sqrt(std::max(0.0, r * r - t * t)) + r * r * std::asin(t / r));
}

bool inside_plane(const long naxes[2], long x0, long x1, long y0, long y1)
{
    return x0 >= 0 && y0 >= 0 && x1 < naxes[0] && y1 < naxes[1];
}

// The weight of pixel (i, j) for a circle of radius r round (cx, cy): 1 or
// 0 away from the rim, the exact overlap on it.
double overlap_weight(long i, long j, double cx, double cy, double r)
{
    double x0 = i - 0.5 - cx, x1 = i + 0.5 - cx, y0 = j - 0.5 - cy, y1 = j + 0.5 - cy;
    double nx = x0 > 0 ? x0 : (x1 < 0 ? x1 : 0.0);
    double ny = y0 > 0 ? y0 : (y1 < 0 ? y1 : 0.0);
    if (nx * nx + ny * ny >= r * r)
        return 0.0;
    double fx = std::max(std::fabs(x0), std::fabs(x1)), fy = std::max(std::fabs(y0), std::fabs(y1));
    if (fx * fx + fy * fy <= r * r)
        return 1.0;
    return disc_rect_overlap(x0, x1, y0, y1, r);
}

}  // namespace

// The disc's chord over [y0, y1] at abscissa t is min(y1, s) - max(y0, -s)
// with s = sqrt(r^2 - t^2); which of the two terms wins changes only where s
// meets |y0| or |y1|, so between those abscissae the integral is a sum of
// constants and half_chord_integral.
double disc_rect_overlap(double x0, double x1, double y0, double y1, double r)
{
    if (!(r > 0))
        return 0.0;
    double a = std::max(x0, -r), b = std::min(x1, r);
    if (a >= b || y0 >= r || y1 <= -r)
        return 0.0;
    double cuts[6];
    int n = 0;
    cuts[n++] = a;
    for (double y : {y0, y1})
        if (std::fabs(y) < r) {
            double t = std::sqrt(r * r - y * y);
            if (-t > a && -t < b)
                cuts[n++] = -t;
            if (t > a && t < b)
                cuts[n++] = t;
        }
    cuts[n++] = b;
    // At most six abscissae: an insertion sort.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && cuts[j - 1] > cuts[j]; j--)
            std::swap(cuts[j - 1], cuts[j]);
    // The antiderivative at each abscissa, computed once when an arc needs
    // it (its arc sine is the cost of a rim pixel).
    double at[6];
    bool known[6] = {false, false, false, false, false, false};
    auto integral = [&](int k) {
        if (!known[k]) {
            at[k] = half_chord_integral(cuts[k], r);
            known[k] = true;
        }
        return at[k];
    };
    double area = 0.0;
    for (int k = 0; k + 1 < n; k++) {
        double p = cuts[k], q = cuts[k + 1];
        if (q <= p)
            continue;
        double m = 0.5 * (p + q), s = std::sqrt(std::max(0.0, r * r - m * m));
        bool top_is_edge = y1 < s, bottom_is_edge = y0 > -s;
        double top = top_is_edge ? y1 : s, bottom = bottom_is_edge ? y0 : -s;
        if (top <= bottom)
            continue;
        if (top_is_edge && bottom_is_edge) {
            area += (y1 - y0) * (q - p);
            continue;
        }
        double arc = integral(k + 1) - integral(k);
        area += (top_is_edge ? y1 * (q - p) : arc) - (bottom_is_edge ? y0 * (q - p) : -arc);
    }
    return area;
}

long clipped_sky(std::vector<float> &values, double nsigma, int maxiters, double *median,
                 double *sigma)
{
    size_t n = values.size();
    auto median_of = [&values](size_t count) {
        size_t h = count / 2;
        std::nth_element(values.begin(), values.begin() + h, values.begin() + count);
        double hi = values[h];
        if (count % 2 == 1)
            return hi;
        double lo = *std::max_element(values.begin(), values.begin() + h);
        return 0.5 * (lo + hi);
    };
    // About a shift near the values' level, so that one pass keeps the
    // precision of two.
    auto deviation = [&values](size_t count) {
        double shift = values[0], s = 0, ss = 0;
        for (size_t k = 0; k < count; k++) {
            double d = values[k] - shift;
            s += d;
            ss += d * d;
        }
        double mean = s / count;
        return std::sqrt(std::max(0.0, ss / count - mean * mean));
    };
    if (n == 0) {
        *median = *sigma = NAN;
        return 0;
    }
    double med = median_of(n), sd = deviation(n);
    for (int pass = 0; pass < maxiters; pass++) {
        double lo = med - nsigma * sd, hi = med + nsigma * sd;
        auto end = std::partition(values.begin(), values.begin() + n,
                                  [lo, hi](float v) { return v >= lo && v <= hi; });
        size_t kept = (size_t)(end - values.begin());
        if (kept == n || kept == 0)
            break;
        n = kept;
        med = median_of(n);
        sd = deviation(n);
    }
    *median = med;
    *sigma = sd;
    return (long)n;
}

int aperture_exact(const float *plane, const long naxes[2], APERPHOT *a)
{
    if (!std::isfinite(a->x) || !std::isfinite(a->y) || !std::isfinite(a->r) ||
        !std::isfinite(a->r_in) || !std::isfinite(a->r_out) || !(a->r > 0) ||
        !(a->r <= a->r_in) || !(a->r_in < a->r_out))
        return APER_BAD_RADII;
    double cx = a->x, cy = a->y;
    if (a->pixel_rule) {
        cx = std::floor(cx + 0.5);
        cy = std::floor(cy + 0.5);
    }
    long x0 = (long)std::floor(cx - a->r_out), x1 = (long)std::ceil(cx + a->r_out);
    long y0 = (long)std::floor(cy - a->r_out), y1 = (long)std::ceil(cy + a->r_out);
    if (!inside_plane(naxes, x0, x1, y0, y1))
        return APER_OFF_PLANE;
    const long w = naxes[0];
    // One scratch buffer for every call: a night measures thousands of
    // apertures per frame.
    static thread_local std::vector<float> sky;
    sky.clear();
    double sum = 0.0, area = 0.0, in2 = a->r_in * a->r_in, out2 = a->r_out * a->r_out;
    double r2 = a->r * a->r, rim = a->r + 0.75, reach2 = std::max(out2, rim * rim);
    // Pixels whose square lies wholly inside the circle (half a diagonal
    // is below 0.7072).
    double inside = std::max(0.0, a->r - 0.7072), inside2 = inside * inside;
    bool saturated = false;
    for (long j = y0; j <= y1; j++) {
        const float *row = plane + j * w;
        double dy = j - cy, dy2 = dy * dy;
        if (dy2 >= reach2)
            continue;
        // Only the columns of this row within reach of the annulus or the rim.
        double half = std::sqrt(reach2 - dy2);
        long i0 = std::max(x0, (long)std::ceil(cx - half)), i1 = std::min(x1, (long)std::floor(cx + half));
        for (long i = i0; i <= i1; i++) {
            double dx = i - cx, d2 = dx * dx + dy2;
            float v = row[i];
            // A pixel on the rim can belong to the annulus and, in part, to
            // the aperture, as with the apertures of photutils.
            if (d2 > in2 && d2 < out2 && std::isfinite(v))
                sky.push_back(v);
            // Beyond the rim's reach no pixel square meets the circle.
            if (d2 >= rim * rim)
                continue;
            double wgt = a->pixel_rule ? (d2 < r2 ? 1.0 : 0.0)
                         : d2 <= inside2 ? 1.0 : overlap_weight(i, j, cx, cy, a->r);
            if (wgt <= 0.0)
                continue;
            sum += wgt * v;
            area += wgt;
            if (a->saturation > 0 && v >= a->saturation)
                saturated = true;
        }
    }
    double median = 0, sigma = 0;
    long kept = clipped_sky(sky, 3.0, 5, &median, &sigma);
    if (kept < 5)
        return APER_NO_SKY;
    a->sum = sum;
    a->area = area;
    a->sky = median;
    a->sky_sigma = sigma;
    a->n_sky = kept;
    a->flux = sum - area * median;
    a->saturated = saturated;
    return 0;
}

double aperture_flux_error(const APERPHOT *a, double gain, double read_noise)
{
    double f = std::max(0.0, a->flux), s = std::max(0.0, a->sky);
    double model = s / gain + (read_noise / gain) * (read_noise / gain);
    double v = std::max(model, a->sky_sigma * a->sky_sigma);
    double nsky = a->n_sky > 0 ? (double)a->n_sky : 1.0;
    return std::sqrt(f / gain + a->area * (1.0 + a->area / nsky) * v);
}
