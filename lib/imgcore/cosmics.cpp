#include "imgcore/cosmics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imgcore/filters.h"
#include "imgcore/medians.h"
#include "imgcore/plane.h"

namespace {

using PLANE = std::unique_ptr<float, decltype(&free)>;
using BYTES = std::vector<unsigned char>;

// What is known of each pixel, one byte each.
enum : unsigned char {
    GOOD = 1,     // finite
    PROTECT = 2,  // blank, or near a saturated region: never a hit
    HIT = 4,      // found as a hit
    CHANGED = 8,  // found in the last iteration
};

PLANE owned(float *p)
{
    return PLANE(p, &free);
}

// in dilated by a square of radius r, in place: a pixel is set where any
// pixel within r of it was. Along the rows into a copy, then the copy's
// rows OR-ed together, row by row, so that every pass reads memory in order.
void dilate(BYTES &in, long w, long h, long r)
{
    BYTES across(in.size());
    for (long y = 0; y < h; y++) {
        const unsigned char *row = in.data() + y * w;
        unsigned char *out = across.data() + y * w;
        for (long x = 0; x < w; x++) {
            unsigned char v = 0;
            for (long i = std::max(0L, x - r); i <= std::min(w - 1, x + r); i++)
                v |= row[i];
            out[x] = v;
        }
    }
    for (long y = 0; y < h; y++) {
        unsigned char *out = in.data() + y * w;
        std::fill(out, out + w, 0);
        for (long j = std::max(0L, y - r); j <= std::min(h - 1, y + r); j++) {
            const unsigned char *row = across.data() + j * w;
            for (long x = 0; x < w; x++)
                out[x] |= row[x];
        }
    }
}

// The median of the pixels of the square of radius r around (x, y) whose
// state has GOOD and not HIT, or NaN when there is none.
float median_of_good(const float *v, const BYTES &state, long w, long h, long x, long y, long r,
                     std::vector<float> &scratch)
{
    scratch.clear();
    for (long j = std::max(0L, y - r); j <= std::min(h - 1, y + r); j++)
        for (long i = std::max(0L, x - r); i <= std::min(w - 1, x + r); i++)
            if ((state[j * w + i] & (GOOD | HIT)) == GOOD)
                scratch.push_back(v[j * w + i]);
    if (scratch.empty())
        return NAN;
    size_t mid = scratch.size() / 2;
    std::nth_element(scratch.begin(), scratch.begin() + (long)mid, scratch.end());
    float hi = scratch[mid];
    if (scratch.size() % 2 == 1)
        return hi;
    return 0.5f * (*std::max_element(scratch.begin(), scratch.begin() + (long)mid) + hi);
}

// Every pixel whose state has `which` set replaced by the median of the
// good pixels that are not hits in its 5 x 5 neighbourhood, or 7 x 7 where
// 5 x 5 has none; one without any keeps its value. Only pixels that are
// not replaced are read, so the plane is its own source.
void replace(float *v, const BYTES &state, unsigned char which, long w, long h)
{
    std::vector<float> scratch;
    for (long y = 0; y < h; y++) {
        for (long x = 0; x < w; x++) {
            if (!(state[y * w + x] & which))
                continue;
            float m = median_of_good(v, state, w, h, x, y, 2, scratch);
            if (std::isnan(m))
                m = median_of_good(v, state, w, h, x, y, 3, scratch);
            if (!std::isnan(m))
                v[y * w + x] = m;
        }
    }
}

// The Laplacian of the frame subsampled 2 x 2, negative values cut to 0,
// averaged back over each pixel's four subpixels. A subpixel's four
// neighbours are two subpixels of its own pixel and one of each of two
// neighbouring pixels, so the 2x-sampled frame never has to be made; at the
// edges the missing neighbour is the pixel itself.
void subsampled_laplacian(const float *e, float *out, long w, long h)
{
    for (long y = 0; y < h; y++) {
        const float *row = e + y * w;
        const float *up = y > 0 ? row - w : row;
        const float *down = y + 1 < h ? row + w : row;
        for (long x = 0; x < w; x++) {
            float c = row[x];
            float left = x > 0 ? row[x - 1] : c, right = x + 1 < w ? row[x + 1] : c;
            float twice = c + c;
            float l00 = twice - left - up[x], l10 = twice - right - up[x];
            float l01 = twice - left - down[x], l11 = twice - right - down[x];
            out[y * w + x] = 0.25f * (std::max(l00, 0.0f) + std::max(l10, 0.0f) +
                                      std::max(l01, 0.0f) + std::max(l11, 0.0f));
        }
    }
}

// The two detection images of an iteration, in sigmas of the noise: the
// Laplacian less its large structure, and the fine structure.
struct DETECTION {
    PLANE sp{nullptr, &free};
    PLANE fine{nullptr, &free};
};

// The detection images of the electron frame e. Made in the order that
// keeps the fewest planes at once (at most four besides e). False when a
// plane cannot be allocated.
bool detection_images(const float *e, const long naxes[2], double readnoise, DETECTION *d)
{
    long n = plane_size(naxes), w = naxes[0], h = naxes[1];
    // The noise from the 5 x 5 median: sky plus read noise, in electrons.
    PLANE noise = owned(new_plane(n));
    if (!noise || !separable_median(e, noise.get(), naxes, 2))
        return false;
    float rn2 = (float)(readnoise * readnoise);
    float *sigma = noise.get();
    for (long i = 0; i < n; i++)
        sigma[i] = std::sqrt(std::max(sigma[i], 0.00001f) + rn2);

    // Fine structure: the 3 x 3 median less the 7 x 7 median of that, in
    // sigmas; a star's core has it, a hit has none.
    d->fine = owned(new_plane(n));
    if (!d->fine)
        return false;
    median_3x3(e, d->fine.get(), naxes);
    long axes[2] = {w, h};
    PLANE wide = owned(img_filt(d->fine.get(), axes, 3, FILT_MEDIAN));
    if (!wide)
        return false;
    float *f = d->fine.get();
    for (long i = 0; i < n; i++)
        f[i] = std::max((f[i] - wide.get()[i]) / sigma[i], 0.01f);
    wide.reset();

    // The Laplacian in sigmas, with the factor 2 of the subsampling (a
    // hit's Laplacian is measured on pixels of half the size).
    d->sp = owned(new_plane(n));
    if (!d->sp)
        return false;
    float *s = d->sp.get();
    subsampled_laplacian(e, s, w, h);
    for (long i = 0; i < n; i++)
        s[i] = s[i] / (2.0f * sigma[i]);
    noise.reset();
    PLANE smooth = owned(new_plane(n));
    if (!smooth || !separable_median(s, smooth.get(), naxes, 2))
        return false;
    for (long i = 0; i < n; i++)
        s[i] -= smooth.get()[i];
    return true;
}

// The least share of a candidate's excess over the sky that a star's wings
// carry (an undersampled star of 1.5 pixels FWHM has 7 % and more).
constexpr double WING_SHARE = 0.05;

// The median of the values in scratch (reordered).
double median_in(std::vector<float> &scratch)
{
    size_t mid = scratch.size() / 2;
    std::nth_element(scratch.begin(), scratch.begin() + (long)mid, scratch.end());
    return scratch[mid];
}

// True when the candidate pixel c has a star's wings. Its bright core is
// the pixels within 2 of it, 8-connected to it, 10 sigmas above the local
// sky (the median of the 9 x 9 box); the ring is every pixel beside the
// core. A star's ring stands above the sky all round, where a hit of a few
// pixels has only sky beside it, and a longer hit raises only a few ring
// pixels: so the ring's median, 3 of its own sigmas above the sky, marks a
// star. This keeps the cores of undersampled stars, which the paper's
// fine-structure test cannot tell from hits, out of the mask.
bool has_wings(const float *e, long c, long w, long h, double readnoise,
               std::vector<float> &scratch)
{
    long cx = c % w, cy = c / w;
    scratch.clear();
    for (long j = std::max(0L, cy - 4); j <= std::min(h - 1, cy + 4); j++)
        for (long i = std::max(0L, cx - 4); i <= std::min(w - 1, cx + 4); i++)
            scratch.push_back(e[j * w + i]);
    double sky = median_in(scratch);
    double sigma = std::sqrt(std::max(sky, 0.0) + readnoise * readnoise);
    double bright = sky + 10.0 * sigma;
    // The core, grown from c inside its 5 x 5 square.
    unsigned char core[25] = {0};
    auto at = [&](long x, long y) -> unsigned char & { return core[(y - cy + 2) * 5 + (x - cx + 2)]; };
    std::vector<long> todo = {c};
    at(cx, cy) = 1;
    for (size_t k = 0; k < todo.size(); k++) {
        long x = todo[k] % w, y = todo[k] / w;
        for (long j = std::max({0L, y - 1, cy - 2}); j <= std::min({h - 1, y + 1, cy + 2}); j++)
            for (long i = std::max({0L, x - 1, cx - 2}); i <= std::min({w - 1, x + 1, cx + 2}); i++)
                if (!at(i, j) && e[j * w + i] > bright) {
                    at(i, j) = 1;
                    todo.push_back(j * w + i);
                }
    }
    scratch.clear();
    for (long j = std::max(0L, cy - 3); j <= std::min(h - 1, cy + 3); j++) {
        for (long i = std::max(0L, cx - 3); i <= std::min(w - 1, cx + 3); i++) {
            bool inside = std::abs(i - cx) <= 2 && std::abs(j - cy) <= 2 && at(i, j);
            bool beside = false;
            for (long jj = j - 1; jj <= j + 1 && !beside && !inside; jj++)
                for (long ii = i - 1; ii <= i + 1 && !beside; ii++)
                    beside = std::abs(ii - cx) <= 2 && std::abs(jj - cy) <= 2 && at(ii, jj);
            if (beside)
                scratch.push_back(e[j * w + i]);
        }
    }
    if (scratch.size() < 3)
        return false;
    double ring = median_in(scratch) - sky;
    // The sigma of a median of n values: 1.2533 sigma / sqrt(n). A star's
    // wings also carry a share of its core, which a hit on a star's wing,
    // far brighter than the wing beside it, does not.
    return ring > 3.0 * 1.2533 * sigma / std::sqrt((double)scratch.size()) &&
           ring > WING_SHARE * (e[c] - sky);
}

// Candidates with a star's wings are dropped.
void spare_stars(BYTES &cand, const float *e, long w, long h, double readnoise)
{
    std::vector<float> scratch;
    for (long i = 0; i < w * h; i++)
        if (cand[i] && has_wings(e, i, w, h, readnoise, scratch))
            cand[i] = 0;
}

// One iteration's hits (1 in found): sharp enough against the noise and
// against the fine structure, without a star's wings, grown to neighbours
// above the limit and then to theirs above the lower limit; never a
// protected pixel.
void iteration_hits(const float *e, const DETECTION &d, const BYTES &state, const COSMICS *p,
                    long w, long h, BYTES &found)
{
    long n = w * h;
    const float *sp = d.sp.get(), *f = d.fine.get();
    float sigclip = (float)p->sigclip, low = (float)(p->sigclip * p->sigfrac);
    float objlim = (float)p->objlim;
    found.assign((size_t)n, 0);
    for (long i = 0; i < n; i++)
        found[i] = !(state[i] & PROTECT) && sp[i] > sigclip && sp[i] / f[i] > objlim;
    spare_stars(found, e, w, h, p->readnoise);
    dilate(found, w, h, 1);
    for (long i = 0; i < n; i++)
        found[i] = found[i] && !(state[i] & PROTECT) && sp[i] > sigclip;
    dilate(found, w, h, 1);
    for (long i = 0; i < n; i++)
        found[i] = found[i] && !(state[i] & PROTECT) && sp[i] > low;
}

// How far a change of the frame reaches into one iteration's hits: the
// 5 x 5 noise, the Laplacian's neighbours and the 5 x 5 median of the
// Laplacian (5 pixels; the 3 x 3 and 7 x 7 fine structure reach 4), then
// two 3 x 3 growths.
constexpr long REACH = 8;
constexpr long TILE = 64;

// The hits of a window of the frame (x0..x1, y0..y1 exclusive) found in a
// copy of it widened by REACH, so that the window's own pixels come out as
// they do from the whole frame; written into found. False when a plane
// cannot be allocated.
bool window_hits(const float *e, const BYTES &state, const COSMICS *p, long w, long h, long x0,
                 long y0, long x1, long y1, BYTES &found)
{
    long wx0 = std::max(0L, x0 - REACH), wy0 = std::max(0L, y0 - REACH);
    long wx1 = std::min(w, x1 + REACH), wy1 = std::min(h, y1 + REACH);
    long ww = wx1 - wx0, wh = wy1 - wy0;
    std::vector<float> sub((size_t)(ww * wh));
    BYTES substate((size_t)(ww * wh));
    for (long y = 0; y < wh; y++) {
        std::copy(e + (wy0 + y) * w + wx0, e + (wy0 + y) * w + wx1, sub.begin() + y * ww);
        std::copy(state.begin() + (wy0 + y) * w + wx0, state.begin() + (wy0 + y) * w + wx1,
                  substate.begin() + y * ww);
    }
    long subaxes[2] = {ww, wh};
    DETECTION d;
    if (!detection_images(sub.data(), subaxes, p->readnoise, &d))
        return false;
    BYTES subfound;
    iteration_hits(sub.data(), d, substate, p, ww, wh, subfound);
    for (long y = y0; y < y1; y++)
        for (long x = x0; x < x1; x++)
            found[y * w + x] = subfound[(y - wy0) * ww + (x - wx0)];
    return true;
}

// The hits of an iteration after the first: only the tiles within reach of
// the pixels the last iteration cleaned can find anything new, since the
// rest of the frame is as it was.
bool later_hits(const float *e, const BYTES &state, const COSMICS *p, long w, long h,
                BYTES &found)
{
    BYTES dirty((size_t)(w * h));
    for (long i = 0; i < w * h; i++)
        dirty[i] = (state[i] & CHANGED) != 0;
    dilate(dirty, w, h, REACH);
    found.assign((size_t)(w * h), 0);
    for (long ty = 0; ty < h; ty += TILE) {
        for (long tx = 0; tx < w; tx += TILE) {
            long tx1 = std::min(w, tx + TILE), ty1 = std::min(h, ty + TILE);
            bool any = false;
            for (long y = ty; y < ty1 && !any; y++)
                any = std::find(dirty.begin() + y * w + tx, dirty.begin() + y * w + tx1, 1) !=
                      dirty.begin() + y * w + tx1;
            if (any && !window_hits(e, state, p, w, h, tx, ty, tx1, ty1, found))
                return false;
        }
    }
    return true;
}

// The state of every pixel before the first iteration: good where finite,
// protected where blank or within 2 pixels of a saturated one.
BYTES initial_state(const float *plane, long w, long h, double satlevel)
{
    long n = w * h;
    BYTES state((size_t)n), saturated((size_t)n);
    for (long i = 0; i < n; i++) {
        bool good = std::isfinite(plane[i]);
        saturated[i] = good && satlevel > 0 && plane[i] >= satlevel;
        state[i] = good ? GOOD : PROTECT;
    }
    dilate(saturated, w, h, 2);
    for (long i = 0; i < n; i++)
        if (saturated[i])
            state[i] |= PROTECT;
    return state;
}

}  // namespace

void cosmics_defaults(COSMICS *p)
{
    p->gain = 1.0;
    p->readnoise = 6.5;
    p->sigclip = 4.5;
    p->sigfrac = 0.3;
    p->objlim = 5.0;
    p->niter = 4;
    p->satlevel = 65535.0;
}

long clean_cosmics(float *plane, long naxes[2], const COSMICS *p, unsigned char *mask)
{
    long n = plane_size(naxes), w = naxes[0], h = naxes[1];
    if (n == 0)
        return 0;
    PLANE e = owned(new_plane(n));
    if (!e)
        return -1;
    BYTES state = initial_state(plane, w, h, p->satlevel);
    for (long i = 0; i < n; i++)
        e.get()[i] = (state[i] & GOOD) ? (float)(plane[i] * p->gain) : 0.0f;
    // Blank pixels take their neighbours' level, so that they make no edges.
    for (long i = 0; i < n; i++)
        if (!(state[i] & GOOD))
            state[i] |= CHANGED;
    replace(e.get(), state, CHANGED, w, h);

    BYTES found;
    for (int iter = 0; iter < p->niter; iter++) {
        if (iter == 0) {
            DETECTION d;
            if (!detection_images(e.get(), naxes, p->readnoise, &d))
                return -1;
            iteration_hits(e.get(), d, state, p, w, h, found);
        } else if (!later_hits(e.get(), state, p, w, h, found)) {
            return -1;
        }
        long added = 0;
        for (long i = 0; i < n; i++) {
            bool fresh = found[i] && !(state[i] & HIT);
            state[i] = (unsigned char)((state[i] & ~CHANGED) | (fresh ? HIT | CHANGED : 0));
            added += fresh;
        }
        if (added == 0)
            break;
        // The next iteration looks at the frame with these hits cleaned.
        replace(e.get(), state, CHANGED, w, h);
    }
    e.reset();

    // The replacements come from the frame's own good pixels.
    long count = 0;
    for (long i = 0; i < n; i++)
        count += (state[i] & HIT) != 0;
    if (count > 0)
        replace(plane, state, HIT, w, h);
    if (mask != nullptr)
        for (long i = 0; i < n; i++)
            mask[i] = (state[i] & HIT) ? 1 : 0;
    return count;
}
