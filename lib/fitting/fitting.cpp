#include "fitting/fitting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fitting/gslwrappers.h"
#include "imgcore/arith.h"
#include "imgcore/photometry.h"
#include "imgcore/span.h"
#include "imgcore/stats.h"

int linear_fit(const double *x, const double *y, int n, double *coef)
{
    return linfit(n, x, y, nullptr, coef);
}

using imgcore_detail::clip_span;
using imgcore_detail::SPAN;

namespace {

// Far beyond any plane, small enough to convert to long without overflow.
const double MAX_POSITION = 9.0e15;

bool usable_position(const double pos[2])
{
    return std::fabs(pos[0]) <= MAX_POSITION && std::fabs(pos[1]) <= MAX_POSITION;
}

// Pixel nearest to a real position (floor(v + 0.5)); the caller has checked
// that the position is usable.
long nearest(double v)
{
    return (long)std::floor(v + 0.5);
}

double distance_to(double x, double y, long col, long row)
{
    double dx = (double)col - x, dy = (double)row - y;
    return std::sqrt(dx * dx + dy * dy);
}

// The pixels of the square of half-size ceil(outer) round the nearest pixel
// to pos whose distance d from pos satisfies inner <= d < outer, row by row.
std::vector<float> annulus_values(float *plane, long naxes[2], const double pos[2], double inner,
                                  double outer)
{
    std::vector<float> values;
    if (!usable_position(pos))
        return values;
    double g = std::ceil(outer);
    double cx = (double)nearest(pos[0]), cy = (double)nearest(pos[1]);
    SPAN rows = clip_span(cy - g, cy + g, naxes[1]);
    SPAN cols = clip_span(cx - g, cx + g, naxes[0]);
    for (long row = rows.lo; row <= rows.hi; row++)
        for (long col = cols.lo; col <= cols.hi; col++) {
            double d = distance_to(pos[0], pos[1], col, row);
            if (inner <= d && d < outer)
                values.push_back(plane[row * naxes[0] + col]);
        }
    return values;
}

// Median and rms below it of the sky annulus round pos; 0 and 0 when the
// radii are not in order or the annulus holds no pixel of the plane.
double annulus_sky(float *plane, long naxes[2], const double pos[2], double inner, double outer,
                   float *rms, GAUSSFIT *fit, int verbosity)
{
    if (!(inner > 0 && outer > inner))
        return 0.0;
    std::vector<float> ring = annulus_values(plane, naxes, pos, inner, outer);
    if (ring.empty())
        return 0.0;
    float level = median(ring.data(), (int)ring.size());
    *rms = rmsneg(ring.data(), (int)ring.size(), level);
    if (verbosity)
        printf("Sky estimate %f %f\n", (double)level, (double)*rms);
    if (fit != nullptr)
        fit->sky = level;
    return level;
}

// The radial profile of one star: distance, value above the sky and fit
// weight of every pixel within the radius.
struct PROFILE {
    std::vector<double> r, v, w;
    int significant = 0;
};

// Pixels of the box cx +- f, cy +- f (its part inside the plane).
struct BOX {
    SPAN rows, cols;
};

BOX box_round(long naxes[2], long cx, long cy, double f)
{
    return {clip_span((double)cy - f, (double)cy + f, naxes[1]),
            clip_span((double)cx - f, (double)cx + f, naxes[0])};
}

void dump_box(float *plane, long naxes[2], const BOX &box, double sky)
{
    printf("=======================\n");
    for (long row = box.rows.lo; row <= box.rows.hi; row++) {
        for (long col = box.cols.lo; col <= box.cols.hi; col++)
            printf("%7.1f ", plane[row * naxes[0] + col] - sky);
        printf("\n");
    }
    printf("=======================\n");
}

// A pixel counts for the fit only when it stands out both from the star's
// own faint wings (threshold) and from the sky noise (three_rms).
PROFILE collect_profile(float *plane, long naxes[2], const double pos[2], double radius,
                        const BOX &box, long cx, long cy, double sky, double threshold,
                        double three_rms, int verbosity)
{
    PROFILE p;
    for (long row = box.rows.lo; row <= box.rows.hi; row++)
        for (long col = box.cols.lo; col <= box.cols.hi; col++) {
            double d = distance_to(pos[0], pos[1], col, row);
            if (!(d < radius))
                continue;
            float v = (float)(plane[row * naxes[0] + col] - sky);
            if (verbosity)
                printf("val %4ld %4ld %10.4f %10.4f %10.4f\n", col - cx, row - cy, v, threshold,
                       three_rms);
            bool significant = v > threshold && v > three_rms;
            p.r.push_back(d);
            p.v.push_back(v);
            p.w.push_back(significant ? v : 0.0);
            p.significant += significant;
        }
    return p;
}

}  // namespace

int gauss_psf(float *plane, long naxes[2], double pos[2], double radius, double sky_inner,
              double sky_outer, GAUSSFIT *fit, int verbosity)
{
    float rms = 0.0f;
    double sky = annulus_sky(plane, naxes, pos, sky_inner, sky_outer, &rms, fit, verbosity);

    float sum = centroid2d(plane, (float)sky, naxes, pos, radius);
    if (fit != nullptr) {
        fit->xcentroid = pos[0];
        fit->ycentroid = pos[1];
    }
    // A centre lost on the way (a window without signal) has no pixels to
    // fit round.
    if (!usable_position(pos)) {
        if (verbosity)
            printf("CT %d %d\n", 0, 0);
        return -1;
    }
    double f = std::ceil(radius);
    long cx = nearest(pos[0]), cy = nearest(pos[1]);
    BOX box = box_round(naxes, cx, cy, f);
    if (verbosity)
        printf("maxpix %lf, sky %lf, skyrms %lf, cen %ld %ld\n", sum - sky, sky, (double)rms, cx,
               cy);
    if (verbosity >= 2)
        dump_box(plane, naxes, box, sky);
    if (!(f >= 0)) {
        if (verbosity)
            printf("CT %d %d\n", 0, 0);
        return -1;
    }

    double threshold = 0.001 * (sum - sky);
    PROFILE p = collect_profile(plane, naxes, pos, radius, box, cx, cy, sky, threshold,
                                3.0 * rms, verbosity);
    int count = (int)p.r.size();
    if (verbosity)
        printf("CT %d %d\n", count, p.significant);
    if (p.significant <= 10)
        return -1;

    if (verbosity)
        for (int i = 0; i < count; i++)
            printf("GF %f %f %.1f\n", p.r[i], p.v[i], p.w[i]);
    double amplitude = 0.0, width = 0.0;
    if (gaussfit(count, p.r.data(), p.v.data(), p.w.data(), &amplitude, &width) != 0)
        return -1;
    if (verbosity) {
        printf("Gauss %f %f\n", amplitude, width);
        dump_gauss(p.r.data(), p.v.data(), count, amplitude, width);
    }
    if (fit != nullptr) {
        fit->npix = p.significant;
        fit->amplitude = amplitude;
        fit->sigma = width;
    }
    return 0;
}

void dump_gauss(const double *r, const double *v, int n, double amplitude, double sigma)
{
    float s = (float)sigma;
    for (int i = 0; i < n; i++) {
        float ri = (float)r[i];
        float e = std::exp(-(ri * ri) / (2.0f * s * s));
        printf("DG %10.3f %10.2f %10.2f\n", r[i], v[i], amplitude * e);
    }
}
