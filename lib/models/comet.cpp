/*
 * Separates a moving comet from a star field by alternating two stacks, and follows a single
 * object through a run of frames. comet_stack_parts first turns the comet list into total shifts.
 * It then builds a first star stack and, in each iteration, subtracts the current star stack from
 * every frame to stack the comet, then subtracts the comet stack to stack the stars again. WORK
 * owns every plane through free-releasing unique_ptrs, so any early return frees what was made.
 * track_object and max_pixel carry one position from frame to frame.
 */
#include "models/comet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/filters.h"
#include "imgcore/fitsio.h"
#include "imgcore/photometry.h"
#include "imgcore/span.h"

using imgcore_detail::clip_span;
using imgcore_detail::SPAN;

float max_pixel(float *plane, long naxes[2], double pos[2], double r)
{
    // Example: y = 10.3, r = 2 gives floor(8.3) = 8 to ceil(12.3) - 1 = 12, so rows 8 to 12.
    SPAN rows = clip_span(std::floor(pos[1] - r), std::ceil(pos[1] + r) - 1.0, naxes[1]);
    SPAN cols = clip_span(std::floor(pos[0] - r), std::ceil(pos[0] + r) - 1.0, naxes[0]);
    // Starting at 0 means only positive pixels can win, and the strict > keeps the first of equal
    // maxima.
    float best = 0.0f;
    long best_x = -1, best_y = -1;
    for (long row = rows.lo; row <= rows.hi; row++) {
        const float *line = plane + row * naxes[0];
        for (long col = cols.lo; col <= cols.hi; col++)
            if (line[col] > best) {
                best = line[col];
                best_x = col;
                best_y = row;
            }
    }
    // best_x stays -1 when no pixel beats 0; pos is then left as it was.
    if (best_x >= 0) {
        pos[0] = (double)best_x;
        pos[1] = (double)best_y;
    }
    return best;
}

int track_object(int n, float *const *frames, long naxes[2], const float *background, COORD start,
                 double radius, COORD *coords, GAUSSFIT *fit)
{
    // Held across the loop, so each frame's search starts where the previous one ended.
    double pos[2] = {start.xshift, start.yshift};
    for (int i = 0; i < n; i++) {
        COORD &c = coords[i];
        c.type = 0;
        if (start.search_radius > 0)
            max_pixel(frames[i], naxes, pos, start.search_radius);
        float sum = centroid2d(frames[i], background[i], naxes, pos, radius);
        if (fit != nullptr) {
            int rc = gauss_psf(frames[i], naxes, pos, radius, 1.5 * radius, 2.0 * radius, fit, 0);
            // A failed fit is only reported; the fit record's fields are still copied below.
            if (rc < 0)
                fprintf(stderr, "Gauss fit failed %d\n", rc);
            c.amplitude = fit->amplitude;
            c.sigma = fit->sigma;
            c.sky = fit->sky;
            if (fit->sigma > fit->max_sigma)
                c.type = 1;
        } else {
            c.sigma = 0.0;
            c.sky = 0.0;
            c.amplitude = sum;
        }
        c.xguide = pos[0];
        c.yguide = pos[1];
        c.xshift = pos[0] - start.xshift;
        c.yshift = pos[1] - start.yshift;
        c.xcentre = start.xcentre;
        c.ycentre = start.ycentre;
        // Rotation grows linearly with the frame index, e.g. start.rot 0.5 gives 2 at frame 4.
        c.rot = i * start.rot;
    }
    return 0;
}

namespace {

// Planes here are released with free, so a PLANE handed out by release() stays free-compatible for
// the caller.
struct FREE_PLANE {
    void operator()(float *p) const { free(p); }
};
using PLANE = std::unique_ptr<float, FREE_PLANE>;

// own(nullptr) gives an empty PLANE, which the callers test against nullptr for allocation
// failure.
PLANE own(float *p)
{
    return PLANE(p);
}

// Null when new_plane fails, with nothing copied.
float *copy_plane(const float *p, long size)
{
    float *c = new_plane(size);
    if (c != nullptr)
        std::copy(p, p + size, c);
    return c;
}

// The comet stacker's planes: the star stack, the comet stack and one
// difference plane per frame, indexed like the frames. Whatever is held
// when the stacker gives up is freed with it.
struct WORK {
    int start = 0, n = 0;
    float *const *frames = nullptr;
    long *naxes = nullptr;
    int scale = 1, step = 1, verbosity = 0;
    long size = 0;
    PLANE stars, comet;
    std::vector<PLANE> diffs;
    std::vector<float *> diff_ptrs;
};

float whole_median(float *plane, long size)
{
    return median(plane, (int)size);
}

void write_stage(float *plane, long naxes[2], const std::string &name)
{
    FITSDESC desc{FLOAT_IMG, "Comet stack"};
    write_as_new_fits(plane, naxes, ("!" + name).c_str(), &desc);
}

// Example: ("CS_tempstar_%02d_%04d.fit", 3, 12) gives "CS_tempstar_03_0012.fit"; the 64-byte
// buffer truncates longer names.
std::string numbered(const char *format, int a, int b = 0)
{
    char name[64];
    snprintf(name, sizeof name, format, a, b);
    return name;
}

// Only the entries start to start+n-1 were filled, so only those are cleared.
void free_diffs(WORK &w)
{
    for (int i = w.start; i < w.start + w.n; i++) {
        w.diffs[i].reset();
        w.diff_ptrs[i] = nullptr;
    }
}

// Every frame less the reference moved by -list[i] (whole multiples of the
// step), plus the reference's median so the sky level stays. False when a
// plane cannot be allocated.
bool remove_from_frames(WORK &w, float *reference, const COORD *list, int it)
{
    float offset = whole_median(reference, w.size);
    for (int i = w.start; i < w.start + w.n; i++) {
        COORD shift{};
        // The negated shift moves the reference onto frame i's own position.
        shift.xshift = -list[i].xshift;
        shift.yshift = -list[i].yshift;
        w.diffs[i] = own(shift_and_subtract(w.frames[i], reference, w.naxes, offset, shift, w.step));
        w.diff_ptrs[i] = w.diffs[i].get();
        // On failure the difference planes already made stay owned by w and are freed with it.
        if (w.diffs[i] == nullptr)
            return false;
        // A negative it marks the comet-removal pass, which writes no temporary files.
        if (it >= 0 && w.verbosity > 1)
            write_stage(w.diffs[i].get(), w.naxes, numbered("CS_tempstar_%02d_%04d.fit", it, i));
    }
    return true;
}

PLANE stack_diffs(WORK &w, const COORD *list)
{
    return own(stack_images(w.start, w.n, w.diff_ptrs.data(), w.naxes, w.scale, list,
                            COMBINE_ROBUST, 0.0f, w.verbosity));
}

// The first star stack, its large-scale background (nebulosity, gradients,
// the comet's smeared coma) flattened to its median level.
bool initial_star_stack(WORK &w, const COORD *stars)
{
    w.stars = own(stack_images(w.start, w.n, w.frames, w.naxes, w.scale, stars, COMBINE_ROBUST,
                               0.0f, w.verbosity));
    if (w.stars == nullptr)
        return false;
    // Subtracting b - m flattens the background to its median. Example: b = 120, m = 100, pixel
    // 150 gives 130.
    PLANE background = own(img_filt(w.stars.get(), w.naxes, 6, FILT_MEDIAN));
    if (background == nullptr)
        return false;
    float m = whole_median(background.get(), w.size);
    float *p = w.stars.get(), *b = background.get();
    for (long k = 0; k < w.size; k++)
        p[k] -= b[k] - m;
    if (w.verbosity > 0)
        write_stage(p, w.naxes, "CS_star_init.fit");
    return true;
}

// One round: the comet stacked from the frames without stars, then the
// stars stacked from the frames without the comet.
bool iterate(WORK &w, const COORD *stars, const COORD *comet, int it)
{
    if (!remove_from_frames(w, w.stars.get(), stars, it))
        return false;
    // Resetting first frees the old comet stack before the new one is made, so two are never held
    // at once.
    w.comet.reset();
    w.comet = stack_diffs(w, comet);
    if (w.comet == nullptr)
        return false;
    if (w.verbosity != 0)
        write_stage(w.comet.get(), w.naxes, numbered("CS_comet_%02d.fit", it));
    // Freeing here keeps only one set of difference planes alive at a time.
    free_diffs(w);
    if (!remove_from_frames(w, w.comet.get(), comet, -1))
        return false;
    w.stars.reset();
    w.stars = stack_diffs(w, stars);
    if (w.stars == nullptr)
        return false;
    if (w.verbosity != 0)
        write_stage(w.stars.get(), w.naxes, numbered("CS_stars_%02d.fit", it));
    free_diffs(w);
    return true;
}

// The stacks must have the frames' own size to be subtracted from them:
// no supersampling, and scale 0 would stack nothing at all.
bool frame_sized(int scale)
{
    // Example: scale -2 stacks at frame size with a shift step of 2 pixels.
    return scale == 1 || scale < 0;
}

}  // namespace

float *comet_stack(int start, int n, float *const *frames, long naxes[2], int scale,
                   const COORD *stars, COORD *comet, int iterations, int verbosity)
{
    return comet_stack_parts(start, n, frames, naxes, scale, stars, comet, iterations, verbosity,
                             nullptr, nullptr);
}

float *comet_stack_parts(int start, int n, float *const *frames, long naxes[2], int scale,
                         const COORD *stars, COORD *comet, int iterations, int verbosity,
                         float **star_part, float **comet_part)
{
    // The INT_MAX test keeps start + n, used as a loop bound and a vector size, from overflowing.
    if (stars == nullptr || comet == nullptr || frames == nullptr || start < 0 || n < 0 ||
        n > INT_MAX - start || iterations < 1 || !frame_sized(scale))
        return nullptr;
    WORK w;
    w.start = start;
    w.n = n;
    w.frames = frames;
    w.naxes = naxes;
    w.scale = scale;
    w.step = scale < 0 ? -scale : 1;
    w.verbosity = verbosity;
    w.size = plane_size(naxes);
    // The difference planes are indexed like the frames, so that every stack
    // reads frames, planes and list entries of the same index.
    try {
        // resize can throw bad_alloc; it is caught so the function reports failure with null
        // instead of throwing.
        w.diffs.resize((size_t)start + n);
        w.diff_ptrs.assign((size_t)start + n, nullptr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }

    // The caller's comet list is rewritten in place, and stays rewritten even if a later step
    // fails. Example: comet xshift 3 plus star xshift 5 gives 8.
    for (int i = start; i < start + n; i++) {
        comet[i].xshift += stars[i].xshift;
        comet[i].yshift += stars[i].yshift;
        comet[i].xguide = stars[i].xguide;
        comet[i].yguide = stars[i].yguide;
        comet[i].type = stars[i].type;
        comet[i].rot = stars[i].rot;
    }
    if (!initial_star_stack(w, stars))
        return nullptr;
    for (int it = 0; it < iterations; it++)
        if (!iterate(w, stars, comet, it))
            return nullptr;

    // Copies are taken before the join below, which overwrites the star stack.
    PLANE stars_copy = own(nullptr), comet_copy = own(nullptr);
    if (star_part != nullptr || comet_part != nullptr) {
        stars_copy = own(copy_plane(w.stars.get(), w.size));
        comet_copy = own(copy_plane(w.comet.get(), w.size));
        if (stars_copy == nullptr || comet_copy == nullptr)
            return nullptr;
    }
    // Subtracting the comet's median keeps the sky from being counted twice. Example: star pixel
    // 100, comet pixel 100, median 100 gives 100.
    float mc = whole_median(w.comet.get(), w.size);
    float *p = w.stars.get(), *c = w.comet.get();
    for (long k = 0; k < w.size; k++)
        p[k] = p[k] + c[k] - mc;
    // Released only after every step has succeeded, so neither part is written when the result is
    // null.
    if (star_part != nullptr)
        *star_part = stars_copy.release();
    if (comet_part != nullptr)
        *comet_part = comet_copy.release();
    return w.stars.release();
}
