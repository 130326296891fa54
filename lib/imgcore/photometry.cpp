/*
 * Measures star positions and brightness on float planes. The centroid routines move a position by
 * the first moment of the pixels in a square window that clip_span keeps on the plane.
 * aperture_photom picks a sky method from aper->method: an annulus whose sky comes from estsky's
 * clipping, or strips round a box whose sky is a trimmed mean. Either method can first recentre
 * with find_centroid, and both subtract n_aperture times sky from the aperture sum. calc_SNR reads
 * the fields aperture_photom filled, so it must come after it; maxpix_pos finds the brightest
 * pixel block by block and can hand it to aperture_photom.
 */
#include "imgcore/photometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/plane.h"
#include "imgcore/markers.h"
#include "imgcore/select.h"
#include "imgcore/span.h"

using namespace imgcore_detail;

namespace {

// Integer distance of an offset, as the aperture membership tests use it.
double distance(long dx, long dy)
{
    // The squared offsets are summed as whole numbers before the root, so an offset of (3, 4)
    // gives exactly 5.0, and a strict comparison with r_aperture is decided on that exact value.
    return std::sqrt((double)(dx * dx + dy * dy));
}

// Larger than any move a window of real signal can produce, small enough
// that the position stays far from overflowing.
const double MAX_SHIFT = 9.0e15;

// floor(moment / sum + 0.5), the quotient in single precision; 0 when the
// window had no signal to divide by.
long rounded_shift(float moment, float sum)
{
    // The division happens in float before widening, and halves round upward: moment 7, sum 2
    // gives floor(4.0) = 4; moment -7, sum 2 gives floor(-3.0) = -3.
    double shift = std::floor((double)(moment / sum) + 0.5);
    // Written as a negated comparison so that NaN (0/0) and infinities, for which every comparison
    // is false, also give a zero shift.
    if (!(std::fabs(shift) <= MAX_SHIFT))
        return 0;
    return (long)shift;
}

}  // namespace

void find_centroid(float *plane, long naxes[2], long pos[2], int r)
{
    long x = pos[0], y = pos[1];
    SPAN rows = clip_span((double)y - r, (double)y + r, naxes[1]);
    SPAN cols = clip_span((double)x - r, (double)x + r, naxes[0]);
    float s = 0.0f, sx = 0.0f, sy = 0.0f;
    for (long row = rows.lo; row <= rows.hi; row++) {
        const float *line = plane + row * naxes[0];
        for (long col = cols.lo; col <= cols.hi; col++) {
            float v = line[col];
            s += v;
            // Moments are taken about the unmoved (x, y), so the quotient is the shift itself: a
            // single lit pixel at column x + 2 gives sx / s = 2.
            sx += (float)(col - x) * v;
            sy += (float)(row - y) * v;
        }
    }
    // Both axes divide by the same s, so a window with no net signal moves neither coordinate.
    pos[0] = x + rounded_shift(sx, s);
    pos[1] = y + rounded_shift(sy, s);
}

float centroid2d(float *plane, float background, long naxes[2], double pos[2], double r)
{
    double x = pos[0], y = pos[1];
    // floor and ceil widen the window to whole pixels round a fractional position: x = 10.3, r = 2
    // gives columns 8 .. 13.
    SPAN rows = clip_span(std::floor(y - r), std::ceil(y + r), naxes[1]);
    SPAN cols = clip_span(std::floor(x - r), std::ceil(x + r), naxes[0]);
    float s = 0.0f, sx = 0.0f, sy = 0.0f;
    for (long row = rows.lo; row <= rows.hi; row++) {
        const float *line = plane + row * naxes[0];
        for (long col = cols.lo; col <= cols.hi; col++) {
            // Pixels below the background weigh negatively, so s is the net signal above it and
            // may be near zero or negative.
            float v = line[col] - background;
            s += v;
            sx += ((double)col - x) * v;
            sy += ((double)row - y) * v;
        }
    }
    pos[0] = x + sx / s;
    pos[1] = y + sy / s;
    return s;
}

float centroid1d(float *values, float background, int rows, int stride, double *pos, double half,
                 int debug)
{
    // The search reaches twice as far as the band that is summed, so that a
    // star drifting by up to `half` is still caught whole.
    long c = (long)std::floor(*pos + 0.5);
    long w = (long)std::floor(2.0 * half + 0.5);
    float s = 0.0f, t = 0.0f;
    for (int i = 0; i < rows; i++) {
        const float *row = values + (long)i * stride;
        for (long j = -w; j <= w; j++) {
            // Clipping at zero keeps the noise below the background from dragging the moment; only
            // the excess weighs.
            float g = std::max(row[c + j] - background, 0.0f);
            if (debug)
                printf("CEN1 %4d %4d %6.1f %6.1f %4d\n", i, (int)(c + j), g, background, (int)c);
            s += g;
            t += (float)j * g;
        }
    }
    float f = s > 0.0f ? t / s : 0.0f;
    *pos = (double)c + f;
    if (debug)
        printf("CEN2 %7.1f %7.1f %5.2f %6.2f\n", s, t, f, *pos);

    // The band is summed round the moved position with the narrower half-width: *pos = 13.4, half
    // = 1.2 gives c2 = 13, m = 1, columns 12 .. 14.
    long c2 = (long)std::floor(*pos + 0.5);
    long m = (long)std::floor(half + 0.5);
    float band = 0.0f;
    for (int i = 0; i < rows; i++) {
        const float *row = values + (long)i * stride;
        for (long j = c2 - m; j <= c2 + m; j++)
            band += row[j] - background;
    }
    return band;
}

double aperture(float *plane, long naxes[2], double pos[2], int r)
{
    // The window reaches 1.5 r: r = 4 gives h = 6, so 13 columns when x is whole.
    double h = 1.5 * r;
    double sum_in_r = 0.0;
    // The number of passes is fixed; there is no convergence test, and each pass starts from the
    // position the last one left.
    for (int pass = 0; pass < 6; pass++) {
        double x = pos[0], y = pos[1];
        double s = 0.0, sx = 0.0, sy = 0.0;
        // Reset on every pass so that the value returned belongs to the sixth pass alone.
        sum_in_r = 0.0;
        // A non-finite position skips the window, leaving s at zero, so the 0/0 below keeps the
        // position NaN in every later pass.
        if (std::isfinite(x) && std::isfinite(y)) {
            SPAN rows = clip_span(std::floor(y - h), std::floor(y + h), naxes[1]);
            SPAN cols = clip_span(std::floor(x - h), std::floor(x + h), naxes[0]);
            for (long row = rows.lo; row <= rows.hi; row++) {
                const float *line = plane + row * naxes[0];
                double dy = (double)row - y;
                for (long col = cols.lo; col <= cols.hi; col++) {
                    double v = line[col], dx = (double)col - x;
                    s += v;
                    sx += v * dx;
                    sy += v * dy;
                    // The radius is measured from the position this pass started from, not from
                    // the one it is about to set.
                    if (std::sqrt(dx * dx + dy * dy) <= r)
                        sum_in_r += v;
                }
            }
        }
        pos[0] = x + sx / s;
        pos[1] = y + sy / s;
    }
    return sum_in_r;
}

int estsky(float *values, int n, double *mean, double *sigma)
{
    // With sd = 1e10 the first pass keeps essentially every value, so it yields the plain mean.
    double m = 0.0, sd = 1e10;
    // Starting at n makes a first pass that rejects every value stop at once.
    int previous_rejected = n;
    for (;;) {
        double limit = 3.0 * sd;
        double sum = 0.0;
        int kept = 0, rejected = 0;
        for (int i = 0; i < n; i++) {
            // The limit comes from the previous pass's deviation but is applied about the previous
            // mean here, then about the new mean in the variance loop below.
            if (std::fabs(values[i] - m) <= limit) {
                sum += values[i];
                kept++;
            } else {
                rejected++;
            }
        }
        m = sum / kept;
        double squares = 0.0;
        int kept2 = 0;
        for (int i = 0; i < n; i++) {
            double d = values[i] - m;
            if (std::fabs(d) <= limit) {
                squares += d * d;
                kept2++;
            }
        }
        sd = std::sqrt(squares / kept2);
        // The test follows the update, so the result is from the last pass: 100 values with 3
        // rejected, then 3 again, stop with the second pass's mean and sigma.
        if (kept2 == 0 || rejected == previous_rejected)
            break;
        previous_rejected = rejected;
    }
    *mean = m;
    *sigma = sd;
    return 0;
}

namespace {

void count_aperture_pixel(PHOTOM_APER *aper, float v, int *count)
{
    // Raw values are summed; the caller subtracts count times sky afterwards.
    aper->flux += v;
    (*count)++;
    // This only ever sets the flag; method 0 clears it on entry, method 1 never does.
    if (aper->saturation > 0 && v > aper->saturation)
        aper->saturated = 1.0;
}

bool radii_in_order(const PHOTOM_APER *aper)
{
    return aper->r_sky_inner < aper->r_sky_outer && aper->r_aperture < aper->r_sky_inner &&
           aper->r_aperture >= 2;
}

void recentre_on(float *plane, long naxes[2], PHOTOM_APER *aper, int r)
{
    long pos[2] = {aper->x, aper->y};
    find_centroid(plane, naxes, pos, r);
    aper->x = pos[0];
    aper->y = pos[1];
}

}  // namespace

// Method 0: circular aperture with the sky from a surrounding annulus. The
// whole square round the annulus must lie on the plane, so that a star near
// the edge is refused rather than measured against a lopsided sky.
static int concentric_aperture_photom(float *plane, long naxes[2], PHOTOM_APER *aper)
{
    // Cleared before the radius check, so a refused request still reports 0.
    aper->saturated = 0.0;
    if (!radii_in_order(aper))
        return -1;
    if (aper->recentre)
        recentre_on(plane, naxes, aper, (int)std::ceil(aper->r_aperture));
    // The annulus's outer radius is rounded up to a whole half-size: 12.5 gives 13, a 27 x 27
    // square.
    double big_r = std::ceil(aper->r_sky_outer);
    aper->flux = 0.0;
    aper->sky = 0.0;
    long x = aper->x, y = aper->y;
    // The whole square must lie inside the plane: with big_r = 13, x must lie in 13 .. naxes[0] -
    // 14.
    if ((double)x - big_r < 0 || (double)x + big_r >= (double)naxes[0] || (double)y - big_r < 0 ||
        (double)y + big_r >= (double)naxes[1])
        return -1;
    long r = (long)big_r;
    std::vector<float> sky_values;
    // A capacity hint only: 4 * 13 * 13 = 676 against at most 729 pixels in the square.
    sky_values.reserve(4 * r * r);
    int count = 0;
    for (long row = y - r; row <= y + r; row++) {
        const float *line = plane + row * naxes[0];
        for (long col = x - r; col <= x + r; col++) {
            double d = distance(col - x, row - y);
            // Pixels from r_aperture up to r_sky_inner, and those lying exactly on either annulus
            // radius, are neither aperture nor sky.
            if (d < aper->r_aperture)
                count_aperture_pixel(aper, line[col], &count);
            else if (aper->r_sky_inner < d && d < aper->r_sky_outer)
                sky_values.push_back(line[col]);
        }
    }
    // With no sky pixels, sky stays 0 and flux keeps the raw sum.
    if (!sky_values.empty()) {
        estsky(sky_values.data(), (int)sky_values.size(), &aper->sky, &aper->sky_sigma);
        aper->flux -= count * aper->sky;
    }
    aper->n_aperture = count;
    aper->n_sky = (int)sky_values.size();
    return 0;
}

namespace {

float pixel_or_zero(float *plane, long naxes[2], long x, long y)
{
    const float *p = get_pixel(plane, x, y, naxes);
    // Off-plane reads become 0, which sorts them low, where trimmed_sky discards the bottom fifth.
    return p != nullptr ? *p : 0.0f;
}

// The four bars of thickness t touching the square of half-size s from
// outside; their corner pixels are taken twice. Off-plane positions give 0.
std::vector<float> strip_sample(float *plane, long naxes[2], long x, long y, long s, int t)
{
    std::vector<float> sample;
    // Exactly the number of values pushed: four for each of the (2s + 1) * t pairs.
    sample.reserve(4 * (size_t)t * (size_t)(2 * s + 1));
    for (long u = -s; u <= s; u++)
        for (long w = 0; w < t; w++) {
            // Example: s = 5, t = 2 takes rows y ± 5 and y ± 6 across columns x - 5 .. x + 5, and
            // likewise for columns: 88 values, with each pixel (x ± 5, y ± 5) appearing twice.
            sample.push_back(pixel_or_zero(plane, naxes, x + u, y + s + w));
            sample.push_back(pixel_or_zero(plane, naxes, x + u, y - s - w));
            sample.push_back(pixel_or_zero(plane, naxes, x + s + w, y + u));
            sample.push_back(pixel_or_zero(plane, naxes, x - s - w, y + u));
        }
    return sample;
}

// Mean and deviation of the middle of the sorted sample, indices
// floor(0.2 N) .. ceil(0.8 N) - 1: stars and hot pixels in the strips fall
// in the top fifth, dead columns and the plane's edge in the bottom fifth.
void trimmed_sky(std::vector<float> &sample, PHOTOM_APER *aper)
{
    sort_floats(sample.data(), sample.data() + sample.size());
    long n = (long)sample.size();
    // hi is ceil(0.8 n) in whole numbers: n = 88 gives lo = 17, hi = 71, so 54 values, indices 17
    // .. 70.
    long lo = n / 5, hi = (4 * n + 4) / 5;
    long count = hi - lo;
    double sum = 0.0;
    for (long i = lo; i < hi; i++)
        sum += sample[i];
    // The mean is rounded to float first, and the deviation is then measured about that rounded
    // value.
    float sky = (float)(sum / (double)count);
    double squares = 0.0;
    for (long i = lo; i < hi; i++) {
        double d = sample[i] - (double)sky;
        squares += d * d;
    }
    aper->sky = sky;
    aper->sky_sigma = std::sqrt(squares / (double)count);
}

// Method 1: circular aperture with the sky from strips round a square box.
// Never fails; at the plane's edge it measures what is there.
int box_aperture_photom(float *plane, long naxes[2], PHOTOM_APER *aper)
{
    // The aperture radius is rounded up to a window half-size: r_aperture = 3.5 gives c = 4, a 9 x
    // 9 window clipped to the plane.
    double c = std::ceil(aper->r_aperture);
    if (aper->recentre)
        recentre_on(plane, naxes, aper, (int)c);
    long x = aper->x, y = aper->y;
    aper->flux = 0.0;
    int count = 0;
    SPAN rows = clip_span((double)y - c, (double)y + c, naxes[1]);
    SPAN cols = clip_span((double)x - c, (double)x + c, naxes[0]);
    for (long row = rows.lo; row <= rows.hi; row++) {
        const float *line = plane + row * naxes[0];
        for (long col = cols.lo; col <= cols.hi; col++)
            if (distance(col - x, row - y) < aper->r_aperture)
                count_aperture_pixel(aper, line[col], &count);
    }
    aper->n_aperture = count;

    // k truncates: r_aperture = 3.5 gives k = 3, so the strips begin 4 pixels from the centre.
    int k = (int)aper->r_aperture;
    std::vector<float> sample = strip_sample(plane, naxes, x, y, k + 1, astrometrica_width(k));
    trimmed_sky(sample, aper);
    aper->flux -= count * aper->sky;
    // -1 makes calc_SNR use k = 1, since this sky has no pixel count of its own.
    aper->n_sky = -1;
    return 0;
}

}  // namespace

int aperture_photom(float *plane, long naxes[2], PHOTOM_APER *aper)
{
    switch (aper->method) {
    case 0:
        return concentric_aperture_photom(plane, naxes, aper);
    case 1:
        return box_aperture_photom(plane, naxes, aper);
    default:
        // The record is left untouched for an unknown method.
        return -6;
    }
}

double calc_SNR(double gain, PHOTOM_APER *aper)
{
    // Example: n_aperture 50, n_sky 200 gives k = 1.25, allowing for the error of the sky mean.
    double k = aper->n_sky > 0 ? 1.0 + (double)aper->n_aperture / (double)aper->n_sky : 1.0;
    // Example: flux 10000, gain 2, n_aperture 50, sky_sigma 10, k 1.25 gives 5000 + 6250 = 11250,
    // so the SNR is about 94.3.
    double noise2 = aper->flux / gain + aper->n_aperture * aper->sky_sigma * aper->sky_sigma * k;
    return aper->flux / std::sqrt(noise2);
}

namespace {

// Serves both as the starting value of every maximum and as the result when nothing exceeds it.
const float NO_MAXIMUM = -1e8f;

// Largest value of p[0 .. n-1], NaNs passed over, NO_MAXIMUM when none is
// larger. Eight independent running maxima keep the loop free of a single
// dependency chain and of branches, so it runs at memory speed.
float block_max(const float *p, long n)
{
    float lane[8];
    std::fill(lane, lane + 8, NO_MAXIMUM);
    long i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; j++) {
            float v = p[i + j];
            // A NaN v makes the comparison false, so the lane keeps its value; this is how NaNs
            // are passed over.
            lane[j] = v > lane[j] ? v : lane[j];
        }
    float hi = NO_MAXIMUM;
    for (int j = 0; j < 8; j++)
        hi = lane[j] > hi ? lane[j] : hi;
    // Takes the n % 8 values left over after the groups of eight, e.g. the last 6 of a block of
    // 1030.
    for (; i < n; i++)
        hi = p[i] > hi ? p[i] : hi;
    return hi;
}

// Index of the first pixel holding the maximum (0 when no pixel exceeds
// NO_MAXIMUM). Only the block where the maximum first rose is searched for
// the exact position.
long first_maximum(const float *plane, long n)
{
    const long BLOCK = 1024;
    float hi = NO_MAXIMUM;
    long best = -1;
    for (long b = 0; b < n; b += BLOCK) {
        float m = block_max(plane + b, std::min(BLOCK, n - b));
        // The strict comparison keeps the earliest block when later blocks only tie.
        if (m > hi) {
            hi = m;
            best = b;
        }
    }
    // No pixel exceeded the sentinel (all NaN or at most -1e8), so index 0 is reported.
    if (best < 0)
        return 0;
    long end = std::min(best + BLOCK, n);
    // Every earlier block had a smaller maximum, so the first match here is the first in the whole
    // plane.
    for (long i = best; i < end; i++)
        if (plane[i] == hi)
            return i;
    return best;
}

}  // namespace

float maxpix_pos(float *plane, long naxes[2], PHOTOM_APER *aper)
{
    long n = plane_size(naxes);
    long index = first_maximum(plane, n);
    float hi = n > 0 && plane[index] > NO_MAXIMUM ? plane[index] : NO_MAXIMUM;
    if (aper != nullptr) {
        // Example: index 2050 on a plane 1000 wide gives x = 50, y = 2.
        aper->x = n > 0 ? index % naxes[0] : 0;
        aper->y = n > 0 ? index / naxes[0] : 0;
        int rc = aperture_photom(plane, naxes, aper);
        // Printed whatever aperture_photom returned, so a refused measurement shows its -1 or -6.
        printf("MP %d %5ld %5ld %7.2f %7.2f %7.2f\n", rc, aper->x, aper->y, aper->flux, aper->sky,
               hi);
    }
    return hi;
}

int aperture_rings(float *plane, long naxes[2], long centre[2], float *radii, float *disc_sum,
                   float *ring_median, float *ring_mean, int n, float step)
{
    long cx = centre[0], cy = centre[1];
    std::vector<float> ring;
    float a = 0.0f;
    for (int i = 0; i < n; i++) {
        // The radii are built by repeated float addition, so a can drift slightly from (i + 1) *
        // step.
        a += step;
        radii[i] = a;
        double big_r = std::ceil((double)a);
        SPAN rows = clip_span((double)cy - big_r, (double)cy + big_r, naxes[1]);
        SPAN cols = clip_span((double)cx - big_r, (double)cx + big_r, naxes[0]);
        // Each ring is the half-open band a - step <= d < a, so consecutive rings share no pixel.
        float inner = a - step;
        float disc = 0.0f, ring_sum = 0.0f;
        ring.clear();
        for (long row = rows.lo; row <= rows.hi; row++) {
            const float *line = plane + row * naxes[0];
            long dy = row - cy;
            for (long col = cols.lo; col <= cols.hi; col++) {
                long dx = col - cx;
                float d = std::sqrt((float)(dx * dx + dy * dy));
                if (d < a) {
                    disc += line[col];
                    if (d >= inner) {
                        ring_sum += line[col];
                        ring.push_back(line[col]);
                    }
                }
            }
        }
        disc_sum[i] = disc;
        ring_mean[i] = ring.empty() ? 0.0f : ring_sum / (float)ring.size();
        ring_median[i] = median(ring.data(), (int)ring.size());
    }
    return 0;
}

void testproc1(float *plane, long naxes[2], long from[2], int half, float offset, float scale,
               long to[2])
{
    printf("%f %f\n", offset, scale);
    for (long dy = -half; dy <= half; dy++)
        for (long dx = -half; dx <= half; dx++) {
            float g = 0.0f;
            // get_pixel gives null for off-plane positions, which leaves g = 0 and the plane
            // unchanged.
            if (float *src = get_pixel(plane, from[0] + dx, from[1] + dy, naxes)) {
                g = (*src - offset) * scale;
                *src = 0.0f;
            }
            printf("val %10.4f\n", g);
            if (float *dst = get_pixel(plane, to[0] + dx, to[1] + dy, naxes))
                *dst -= g;
        }
}
