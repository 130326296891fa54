/*
 * Builds and edits float planes stored row by row, with naxes[0] pixels to a row. It makes
 * synthetic content: random noise, Gaussian stars, and radial profiles built through radial_image.
 * It removes radial structure around a centre, either with a power law fitted to ring medians or
 * with the median of each pixel's own distance ring. It also provides a rotational
 * shift-and-difference filter and subtraction of a template star scaled by aperture photometry.
 * Positions are rounded with nearest and screened with usable before they become long indices.
 * noise and add_noise share the C library's rand state.
 */
#include "models/coma.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fitting/fitting.h"
#include "imgcore/arith.h"
#include "imgcore/plane.h"
#include "imgcore/photometry.h"
#include "imgcore/stack.h"

namespace {

using PLANE = std::unique_ptr<float, decltype(&free)>;

double distance(long x, long y, double x0, double y0)
{
    double dx = (double)x - x0, dy = (double)y - y0;
    return std::sqrt(dx * dx + dy * dy);
}

bool on_plane(long naxes[2], long x, long y)
{
    return x >= 0 && x < naxes[0] && y >= 0 && y < naxes[1];
}

// Far beyond any plane, small enough to convert to long without overflow.
const double MAX_POSITION = 9.0e15;

long nearest(double v)
{
    // Rounds half toward +infinity: 2.5 gives 3 and -2.5 gives -2.
    return (long)std::floor(v + 0.5);
}

bool usable(double v)
{
    // Also false for NaN, since every comparison with NaN is false; this keeps later casts to long
    // defined.
    return std::fabs(v) <= MAX_POSITION;
}

}  // namespace

float noise(float sigma)
{
    const float two_to_minus_31 = 4.656612873077393e-10f;
    const float two_pi = (float)(2.0 * M_PI);
    // u is redrawn while zero because log(0) would make the radius infinite.
    float u;
    do
        u = (float)rand() * two_to_minus_31;
    while (u == 0.0f);
    float r = std::sqrt(-std::log(u));
    // A radius from -log(u) and an independent uniform angle; only the cosine projection is
    // returned, so each call consumes two rand() values.
    float v = (float)rand() * two_pi * two_to_minus_31;
    return r * sigma * std::cos(v);
}

void add_noise(float *plane, long naxes[2], float sigma)
{
    long n = plane_size(naxes);
    for (long i = 0; i < n; i++)
        plane[i] += noise(sigma);
}

namespace {

const int RINGS = 20;

// The 20 ring profile of q round centre, printed, and the power law fitted
// to it in log-log space. False when the fit cannot be made.
bool fit_ring_profile(float *q, long naxes[2], long centre[2], float step, double c[2],
                      float *second_ring)
{
    float radii[RINGS], disc[RINGS], med[RINGS], mean[RINGS];
    // Only the ring medians enter the fit, paired with the ring radii.
    aperture_rings(q, naxes, centre, radii, disc, med, mean, RINGS, step);
    double log_r[RINGS], log_m[RINGS];
    for (int i = 0; i < RINGS; i++) {
        float lr = std::log(radii[i]), lm = std::log(med[i]);
        printf("APRING %2d %5.2f %10.1f %10.1f %10.1f %6.2f\n", i, radii[i], disc[i], med[i],
               mean[i], lm);
        log_r[i] = lr;
        log_m[i] = lm;
    }
    // Fits a straight line through (log r, log median); as the printed formula shows, exp(c[0]) is
    // the amplitude and c[1] the exponent.
    if (linear_fit(log_r, log_m, RINGS, c) != 0)
        return false;
    printf("# APRING %.2f * exp(%.3f * log(r))\n", std::exp(c[0]), c[1]);
    *second_ring = med[1];
    return true;
}

}  // namespace

int subtract_radialfit(float *plane, long naxes[2], long centre[2], double rmax, double scale)
{
    long n = plane_size(naxes);
    PLANE q(new_plane(n), free);
    if (q == nullptr)
        return -1;
    // The profile is fitted to the excess over the plane's median, and the median is added back at
    // the end.
    float m = median(plane, (int)n);
    for (long i = 0; i < n; i++)
        q.get()[i] = plane[i] - m;

    // Example: rmax 40 gives step 2, so max(step, r) below evaluates the model at r = 2 for every
    // pixel nearer than that.
    double step = rmax / RINGS;
    double c[2];
    float cap = 0.0f;
    // On a failed fit plane is untouched; q is freed by its unique_ptr on every return.
    if (!fit_ring_profile(q.get(), naxes, centre, (float)step, c, &cap))
        return -1;

    // Inside the first ring the power law climbs without bound; the second
    // ring's median caps what is taken away near the nucleus.
    for (long y = 0; y < naxes[1]; y++)
        for (long x = 0; x < naxes[0]; x++) {
            double r = distance(x, y, (double)centre[0], (double)centre[1]);
            double model = std::exp(c[1] * std::log(std::max(step, r)) + c[0]);
            float &v = q.get()[y * naxes[0] + x];
            // Removes the smaller of the cap and the model, so no pixel loses more than the second
            // ring's median.
            v = (float)((double)v - std::min((double)cap, model));
        }
    // Example: residual -5, scale 2 and m 100 give 90, while residual -60 is clipped to 0.
    for (long i = 0; i < n; i++)
        plane[i] = (float)std::max(0.0, (double)q.get()[i] * scale + m);
    if (on_plane(naxes, centre[0], centre[1]))
        plane[centre[1] * naxes[0] + centre[0]] = 0.0f;
    return 0;
}

float get_pixel_pol(float *plane, long naxes[2], double centre[2], double r, double angle)
{
    // A negative radius samples the centre itself rather than the opposite side.
    if (r < 0)
        r = 0;
    return get_pixel_val(plane, naxes, centre[0] + r * std::cos(angle),
                         centre[1] + r * std::sin(angle), 1);
}

int larsek(float *plane, float *out, long naxes[2], double centre[2], double dr, double dphi)
{
    long n = plane_size(naxes);
    PLANE scratch(nullptr, free);
    float *dst = out;
    // Without out, results go to a scratch plane that is copied over plane at the end, because
    // each output reads several input pixels that must not be overwritten yet.
    if (dst == nullptr) {
        scratch.reset(new_plane(n));
        if (scratch == nullptr)
            return -1;
        dst = scratch.get();
    }
    double x0 = centre[0], y0 = centre[1];
    // dphi is given in degrees.
    double delta = dphi * M_PI / 180.0;
    for (long l = 0; l < naxes[1]; l++)
        for (long c = 0; c < naxes[0]; c++) {
            // Polar coordinates of the pixel centre (c + 0.5, l + 0.5) relative to the given
            // centre.
            float dx = (float)((double)c + 0.5 - x0), dy = (float)((double)l + 0.5 - y0);
            float r = std::sqrt(dx * dx + dy * dy);
            float phi = std::atan2(dy, dx);
            // Twice the value at the pixel's own position, minus the two values at radius r + dr
            // rotated by ±dphi; a pixel equal to both rotated samples gives 0.
            float value = 2.0f * get_pixel_val(plane, naxes, x0 + r * std::cos((double)phi),
                                               y0 + r * std::sin((double)phi), 1);
            // The clamp keeps a negative dr from stepping through the centre to the far side.
            double rr = std::max(0.0, (double)r + dr);
            value -= get_pixel_val(plane, naxes, x0 + rr * std::cos(phi + delta),
                                   y0 + rr * std::sin(phi + delta), 1);
            value -= get_pixel_val(plane, naxes, x0 + rr * std::cos(phi - delta),
                                   y0 + rr * std::sin(phi - delta), 1);
            dst[l * naxes[0] + c] = value;
        }
    if (out == nullptr)
        memcpy(plane, dst, sizeof(float) * (size_t)n);
    return 0;
}

namespace {

// One pixel by its distance from the centre (single precision).
struct RADIAL {
    float d;
    // A 32-bit index, which is why radial_median_subtract refuses planes over INT32_MAX pixels.
    int32_t index;
};

// Pixels sharing one profile index floor(d + 0.5): entries first .. last - 1
// of the sorted list.
struct GROUP {
    long first, last;
    float value;
    bool filled;
};

float ring_median(const std::vector<RADIAL> &sorted, const float *plane, float lower,
                  float upper, std::vector<float> &ring, bool *filled)
{
    // Binary searches on the ascending distances select lower <= d <= upper, with both ends
    // inclusive.
    auto lo = std::lower_bound(sorted.begin(), sorted.end(), lower,
                               [](const RADIAL &a, float v) { return a.d < v; });
    auto hi = std::upper_bound(lo, sorted.end(), upper,
                               [](float v, const RADIAL &a) { return v < a.d; });
    ring.clear();
    for (auto it = lo; it != hi; ++it)
        ring.push_back(plane[it->index]);
    *filled = !ring.empty();
    return *filled ? median(ring.data(), (int)ring.size()) : 0.0f;
}

// Only the rings some pixel is corrected with are measured. A ring with no
// pixel in it leaves a gap that the nearest ring inside it fills (the first
// ring outside it for gaps at the centre), so that every pixel is corrected
// by a measured level. False when no ring holds a pixel.
bool ring_profile(const std::vector<RADIAL> &sorted, const float *plane, float halfwidth,
                  std::vector<GROUP> &groups)
{
    std::vector<float> ring;
    long n = (long)sorted.size();
    for (long i = 0; i < n;) {
        // Pixels are grouped by rounded distance: d 1.6 and 2.4 share k = 2, while d 2.5 goes to k
        // = 3.
        double k = std::floor((double)sorted[i].d + 0.5);
        long j = i;
        while (j < n && std::floor((double)sorted[j].d + 0.5) == k)
            j++;
        // Each ring draws on all pixels in [k - halfwidth, k + halfwidth], not just the group's,
        // so rings overlap when halfwidth exceeds 0.5. With halfwidth 0 and no pixel at exactly d
        // = 3, group 3 stays unfilled.
        float lower = std::max(0.0f, (float)k - halfwidth), upper = (float)k + halfwidth;
        GROUP g{i, j, 0.0f, false};
        g.value = ring_median(sorted, plane, lower, upper, ring, &g.filled);
        groups.push_back(g);
        i = j;
    }
    // Groups run outward, so an unfilled group copies the nearest filled group closer to the
    // centre.
    const GROUP *last = nullptr;
    for (GROUP &g : groups)
        if (g.filled)
            last = &g;
        else if (last != nullptr)
            g.value = last->value;
    auto first = std::find_if(groups.begin(), groups.end(), [](const GROUP &g) { return g.filled; });
    if (first == groups.end())
        return false;
    // Groups ahead of the first filled one take its value.
    for (auto it = groups.begin(); it != first; ++it)
        it->value = first->value;
    return true;
}

}  // namespace

int radial_median_subtract(float *plane, float *out, long naxes[2], double centre[2],
                           double halfwidth)
{
    long n = plane_size(naxes);
    float *dst = out != nullptr ? out : plane;
    if (n <= 0)
        return 0;
    // RADIAL stores indices as int32, so larger planes return -1.
    if (n > INT32_MAX)
        return -1;
    // The plane's median is added back after each ring level is removed, keeping the background
    // level.
    float m = median(plane, (int)n);
    std::vector<RADIAL> sorted;
    std::vector<GROUP> groups;
    // Reserving inside try turns an allocation failure into -1; sorted then takes every pixel
    // without reallocating.
    try {
        sorted.reserve((size_t)n);
        groups.reserve(1024);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    for (long y = 0; y < naxes[1]; y++)
        for (long x = 0; x < naxes[0]; x++)
            sorted.push_back({(float)distance(x, y, centre[0], centre[1]), (int32_t)(y * naxes[0] + x)});
    // A non-finite centre makes every distance non-finite, so the first pixel tests it. A negative
    // halfwidth would give every ring upper < lower.
    bool centre_usable = std::isfinite(sorted[0].d) && halfwidth >= 0;
    if (centre_usable) {
        std::sort(sorted.begin(), sorted.end(),
                  [](const RADIAL &a, const RADIAL &b) { return a.d < b.d; });
        // A huge but finite centre can still overflow the squared distance to infinity.
        centre_usable = std::isfinite(sorted.back().d);
    }
    // When no correction can be made, out still receives an unchanged copy and 0 is returned.
    if (!centre_usable || !ring_profile(sorted, plane, (float)halfwidth, groups)) {
        if (dst != plane)
            memcpy(dst, plane, sizeof(float) * (size_t)n);
        return 0;
    }
    for (const GROUP &g : groups)
        for (long i = g.first; i < g.last; i++) {
            int32_t p = sorted[i].index;
            // This also works in place, since every level was measured before the first write.
            dst[p] = plane[p] - g.value + m;
        }
    return 0;
}

namespace {

// A new plane with v(r) at every pixel, r the distance from (x0, y0).
template <typename PROFILE_FN>
float *radial_image(long naxes[2], double x0, double y0, PROFILE_FN v)
{
    float *plane = new_plane(plane_size(naxes));
    if (plane == nullptr)
        return nullptr;
    for (long y = 0; y < naxes[1]; y++)
        for (long x = 0; x < naxes[0]; x++)
            plane[y * naxes[0] + x] = (float)v(distance(x, y, x0, y0));
    return plane;
}

}  // namespace

float *lorentz_img(long naxes[2], double x0, double y0, double r0, double amplitude,
                   double scale, double power)
{
    return radial_image(naxes, x0, y0, [=](double r) {
        // Flat at amplitude inside r0; at r = r0 + scale the value is amplitude / 2, whatever the
        // power.
        return r >= r0 ? amplitude / (1.0 + std::pow((r - r0) / scale, power)) : amplitude;
    });
}

float *corona_img(long naxes[2], double x0, double y0, double r0, double a1, double a2, double p1,
                  double p2)
{
    return radial_image(naxes, x0, y0, [=](double r) {
        double rho = r / r0;
        // Zero inside r0; at r = r0 the value is a1 + a2.
        return rho >= 1.0 ? a1 / std::pow(rho, p1) + a2 / std::pow(rho, p2) : 0.0;
    });
}

void addstar(float *plane, long naxes[2], double pos[2], double flux, double fwhm)
{
    // Example: fwhm 2 gives n = 10, a 21 × 21 grid.
    double half = std::floor(5.0 * fwhm);
    // !(half >= 0) also rejects NaN; in every rejected case nothing is added.
    if (!(half >= 0) || !usable(half) || !usable(pos[0]) || !usable(pos[1]))
        return;
    long n = (long)half;
    double x = pos[0], y = pos[1];
    // Converts FWHM to sigma; the 1 / (√(2π) s) factor in weight cancels in the division by sum.
    double s = fwhm / 2.355;
    auto weight = [&](long px, long py) {
        double dx = (double)px - x, dy = (double)py - y;
        return std::exp(-(dx * dx + dy * dy) / (2.0 * s * s)) / (2.5066282746310002 * s);
    };
    // The grid is normalised as a whole, so the flux that falls off the
    // plane is lost rather than piled onto the pixels near the edge.
    double sum = 0.0;
    // nearest(x - j) equals nearest(x) - j, so the grid is centred on the pixel nearest the
    // position, while the weights use the exact position.
    for (long i = -n; i <= n; i++)
        for (long j = -n; j <= n; j++)
            sum += weight(nearest(x - j), nearest(y - i));
    for (long i = -n; i <= n; i++)
        for (long j = -n; j <= n; j++) {
            long px = nearest(x - j), py = nearest(y - i);
            if (on_plane(naxes, px, py)) {
                float &p = plane[py * naxes[0] + px];
                p = (float)(p + weight(px, py) * flux / sum);
            }
        }
}

namespace {

PHOTOM_APER star_request(const double pos[2], double r_aperture, double r_inner, double r_outer)
{
    PHOTOM_APER a{};
    a.method = 0;
    // Rounded to the nearest pixel; fields not set here are zeroed by {}.
    a.x = nearest(pos[0]);
    a.y = nearest(pos[1]);
    a.r_aperture = r_aperture;
    a.r_sky_inner = r_inner;
    a.r_sky_outer = r_outer;
    return a;
}

}  // namespace

int substar(float *plane, float * /*spare*/, long naxes[2], double target[2],
            double template_pos[2], double r_aperture, double r_inner, double r_outer)
{
    printf("substar(): function in development\n");
    // Positions are screened before nearest converts them to long.
    if (!usable(target[0]) || !usable(target[1]) || !usable(template_pos[0]) ||
        !usable(template_pos[1]))
        return -1;
    PHOTOM_APER t = star_request(target, r_aperture, r_inner, r_outer);
    PHOTOM_APER s = star_request(template_pos, r_aperture, r_inner, r_outer);
    int rc_target = aperture_photom(plane, naxes, &t);
    int rc_template = aperture_photom(plane, naxes, &s);
    // The template minus its sky, times this flux ratio, is what gets subtracted from the target.
    double ratio = t.flux / s.flux;
    printf("substar(): %f %f %f %f %ld %ld %ld %ld %f\n", t.flux, s.flux, t.sky, s.sky, t.x, t.y,
           s.x, s.y, ratio);
    // A failed measurement or an empty template would spread garbage or
    // infinities over the target; leave the plane as it was instead.
    if (rc_target != 0 || rc_template != 0 || !std::isfinite(ratio))
        return -1;
    // Example: r_aperture 3.2 gives a 9 × 9 pixel square around each rounded position.
    long w = (long)std::ceil(r_aperture);
    for (long dy = -w; dy <= w; dy++)
        for (long dx = -w; dx <= w; dx++) {
            long tx = t.x + dx, ty = t.y + dy, sx = s.x + dx, sy = s.y + dy;
            // Offsets where either the target or the template pixel falls off the plane are
            // skipped.
            if (on_plane(naxes, tx, ty) && on_plane(naxes, sx, sy))
            {
                float &p = plane[ty * naxes[0] + tx];
                p = (float)(p - (plane[sy * naxes[0] + sx] - s.sky) * ratio);
            }
        }
    return 0;
}
