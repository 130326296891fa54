/*
 * Gives the frame's value at arbitrary positions, one output row at a time: sample_row marks
 * positions whose nearest pixel is off the frame as NaN and passes the rest to the nearest,
 * bilinear or Lanczos-3 sampler. The Lanczos sampler reads its weights from one table, built on
 * first use and indexed by the rounded fraction of each coordinate, and clamps both its taps and
 * its result. kernel_by_name and kernel_name convert between kernels and names.
 */
#include "register/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Lanczos-3 weights of the six taps round a position, for 1/1024 pixel
// steps of its fraction: each set normalised to a sum of 1, so a flat
// field stays flat.
const int PHASES = 1024;

struct LANCZOS_TABLE {
    // PHASES + 1 rows are needed because the rounded fraction can reach PHASES: a fraction of
    // 0.9996 rounds to row 1024.
    float w[PHASES + 1][6];
    LANCZOS_TABLE()
    {
        for (int p = 0; p <= PHASES; p++) {
            double t = (double)p / PHASES, sum = 0;
            double v[6];
            for (int k = 0; k < 6; k++) {
                double d = t - (k - 2);  // taps at floor - 2 .. floor + 3
                // At t = 0 the tap k = 2 has d = 0 and weight 1, and every other tap sits at a
                // whole d where the sine is 0, so the row is 0 0 1 0 0 0. At t = 1 the 1 moves to
                // k = 3.
                v[k] = d == 0 ? 1.0
                              : 3.0 * std::sin(M_PI * d) * std::sin(M_PI * d / 3.0) /
                                    (M_PI * M_PI * d * d);
                // The outer taps reach |d| = 3, the window's end, only at t = 0 (k = 5) or t = 1
                // (k = 0).
                if (std::fabs(d) >= 3)
                    v[k] = 0;
                sum += v[k];
            }
            for (int k = 0; k < 6; k++)
                w[p][k] = (float)(v[k] / sum);
        }
    }
};

const LANCZOS_TABLE &lanczos()
{
    // Built once, on the first call; C++ makes that initialisation thread-safe.
    static const LANCZOS_TABLE table;
    return table;
}

inline long clamp_index(long i, long n)
{
    // For n = 512, an index of -2 gives 0 and 513 gives 511.
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

inline bool inside(double x, double y, long w, long h)
{
    // Uses the same rounding as nearest: x from -0.5 up to but not including w - 0.5 is inside. A
    // NaN fails every comparison, so it counts as outside.
    double rx = x + 0.5, ry = y + 0.5;
    return rx >= 0 && rx < w && ry >= 0 && ry < h;
}

float nearest(const float *f, long w, double x, double y)
{
    return f[(long)(y + 0.5) * w + (long)(x + 0.5)];
}

float bilinear(const float *f, long w, long h, double x, double y)
{
    double fx = std::floor(x), fy = std::floor(y);
    long x0 = (long)fx, y0 = (long)fy;
    // x = 2.25 gives columns 2 and 3 with weights 0.75 and 0.25. At the last column both indices
    // clamp to it.
    double tx = x - fx, ty = y - fy;
    long xa = clamp_index(x0, w), xb = clamp_index(x0 + 1, w);
    long ya = clamp_index(y0, h), yb = clamp_index(y0 + 1, h);
    double top = f[ya * w + xa] * (1 - tx) + f[ya * w + xb] * tx;
    double bottom = f[yb * w + xa] * (1 - tx) + f[yb * w + xb] * tx;
    return (float)(top * (1 - ty) + bottom * ty);
}

float lanczos3(const float *f, long w, long h, double x, double y)
{
    const LANCZOS_TABLE &t = lanczos();
    double fx = std::floor(x), fy = std::floor(y);
    long x0 = (long)fx, y0 = (long)fy;
    const float *wx = t.w[(int)std::lround((x - fx) * PHASES)];
    const float *wy = t.w[(int)std::lround((y - fy) * PHASES)];
    long cols[6];
    for (int k = 0; k < 6; k++)
        cols[k] = clamp_index(x0 - 2 + k, w);
    double sum = 0;
    // When all six columns lie in the frame, the row is read directly. Otherwise it is read
    // through the clamped indices.
    bool interior = x0 >= 2 && x0 + 3 < w;
    for (int r = 0; r < 6; r++) {
        const float *row = f + clamp_index(y0 - 2 + r, h) * w;
        double s = 0;
        if (interior) {
            const float *p = row + x0 - 2;
            s = p[0] * wx[0] + p[1] * wx[1] + p[2] * wx[2] + p[3] * wx[3] + p[4] * wx[4] +
                p[5] * wx[5];
        } else {
            for (int k = 0; k < 6; k++)
                s += row[cols[k]] * wx[k];
        }
        sum += s * wy[r];
    }
    // The four pixels round the position, read through the same clamped indices, bound the result.
    float a = f[clamp_index(y0, h) * w + cols[2]], b = f[clamp_index(y0, h) * w + cols[3]];
    float c = f[clamp_index(y0 + 1, h) * w + cols[2]], d = f[clamp_index(y0 + 1, h) * w + cols[3]];
    float lo = std::min(std::min(a, b), std::min(c, d)), hi = std::max(std::max(a, b), std::max(c, d));
    float v = (float)sum;
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

int kernel_by_name(const char *name, KERNEL *k)
{
    static const struct {
        const char *name;
        KERNEL kernel;
    } names[] = {{"nearest", KERNEL_NEAREST}, {"bilinear", KERNEL_BILINEAR}, {"lanczos3", KERNEL_LANCZOS3}};
    for (const auto &n : names)
        if (strcmp(name, n.name) == 0) {
            *k = n.kernel;
            return 0;
        }
    // An unknown name leaves *k unchanged.
    return -1;
}

const char *kernel_name(KERNEL k)
{
    // Any value but the first two reads as lanczos3, as in sample_row's default case.
    return k == KERNEL_NEAREST ? "nearest" : k == KERNEL_BILINEAR ? "bilinear" : "lanczos3";
}

void sample_row(const float *frame, const long naxes[2], const double *x, const double *y,
                long n, KERNEL k, float *out)
{
    long w = naxes[0], h = naxes[1];
    for (long i = 0; i < n; i++) {
        // Tested first, so that no sampler indexes outside the frame.
        if (!inside(x[i], y[i], w, h)) {
            out[i] = NAN;
            continue;
        }
        switch (k) {
        case KERNEL_NEAREST: out[i] = nearest(frame, w, x[i], y[i]); break;
        case KERNEL_BILINEAR: out[i] = bilinear(frame, w, h, x[i], y[i]); break;
        default: out[i] = lanczos3(frame, w, h, x[i], y[i]); break;
        }
    }
}
