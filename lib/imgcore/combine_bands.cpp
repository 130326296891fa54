#include "imgcore/combine_bands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "imgcore/plane.h"
#include "imgcore/robust_lanes.h"

// ---- band plan -----------------------------------------------------------

namespace {

const double mebibyte = 1048576.0;

// What the process holds besides its band buffers: code and libraries, and
// for every open file CFITSIO's own record buffers (about 110 kB) and file
// record. Measured peaks stay below these with some room.
const double base_reserve = 16 * mebibyte;
const double per_file_reserve = 128 * 1024.0;

// Pixels of one frame in a band, at most: larger bands read no faster,
// they only add the kernel's cost of mapping in their memory.
const long band_pixels_cap = 2 * 1024 * 1024;

// Bytes a band needs per row: a row of every frame, of the dark and of
// the result.
double bytes_per_row(long width, long nframes)
{
    return ((double)nframes + 2.0) * (double)width * sizeof(float);
}

}  // namespace

int plan_bands(long nframes, long width, long height, double megabytes, BAND_PLAN *plan)
{
    *plan = BAND_PLAN{};
    if (nframes < 1 || width < 1 || height < 1 || !(megabytes > 0) || !std::isfinite(megabytes))
        return -1;
    plan->width = width;
    plan->height = height;
    plan->reserve_bytes = base_reserve + per_file_reserve * (double)(nframes + 2);
    plan->row_bytes = bytes_per_row(width, nframes);
    double rows = std::floor((megabytes * mebibyte - plan->reserve_bytes) / plan->row_bytes);
    if (!(rows >= 1))
        return 1;
    rows = std::min(rows, std::max(1.0, std::floor((double)band_pixels_cap / (double)width)));
    plan->rows = rows >= (double)height ? height : (long)rows;
    plan->count = (height + plan->rows - 1) / plan->rows;
    return 0;
}

long band_rows(const BAND_PLAN *plan, long band, long *first_row)
{
    if (band < 0 || band >= plan->count)
        return 0;
    *first_row = band * plan->rows;
    return std::min(plan->rows, plan->height - *first_row);
}

// ---- band buffers ----------------------------------------------------------

int alloc_band_buffers(const BAND_PLAN *plan, long nframes, int with_dark, BAND_BUFFERS *b)
{
    *b = BAND_BUFFERS{};
    long block = 0, all = 0;
    if (nframes < 1 || plan->rows < 1 || __builtin_mul_overflow(plan->rows, plan->width, &block) ||
        __builtin_mul_overflow(block, nframes, &all))
        return -1;
    b->block = block;
    b->nframes = nframes;
    b->pixels = new_plane(all);
    b->frame = static_cast<float **>(calloc((size_t)nframes, sizeof(float *)));
    b->dark = with_dark ? new_plane(block) : nullptr;
    b->out = new_plane(block);
    if (b->pixels == nullptr || b->frame == nullptr || (with_dark && b->dark == nullptr) ||
        b->out == nullptr) {
        free_band_buffers(b);
        return -1;
    }
    for (long k = 0; k < nframes; k++)
        b->frame[k] = b->pixels + k * block;
    return 0;
}

void free_band_buffers(BAND_BUFFERS *b)
{
    free(b->frame);
    free(b->pixels);
    free(b->dark);
    free(b->out);
    *b = BAND_BUFFERS{};
}

// ---- median network --------------------------------------------------------

int median_network(int n, int *pairs, int room)
{
    if (n < 1 || n > 65536)
        return -1;
    std::vector<int> network(2 * (size_t)sorting_network(n, nullptr, 0));
    sorting_network(n, network.data(), (int)(network.size() / 2));
    std::vector<std::pair<int, int>> all;
    for (size_t p = 0; p < network.size(); p += 2)
        all.push_back({network[p], network[p + 1]});
    // Walked from the last pair back: a pair is kept when it touches a
    // position that the result, or a pair kept after it, reads.
    std::vector<char> needed((size_t)n, 0);
    needed[(size_t)n / 2] = 1;
    std::vector<std::pair<int, int>> kept;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (needed[(size_t)it->first] || needed[(size_t)it->second]) {
            kept.push_back(*it);
            needed[(size_t)it->first] = needed[(size_t)it->second] = 1;
        }
    }
    std::reverse(kept.begin(), kept.end());
    for (int p = 0; p < std::min(room, (int)kept.size()); p++) {
        pairs[2 * p] = kept[(size_t)p].first;
        pairs[2 * p + 1] = kept[(size_t)p].second;
    }
    return (int)kept.size();
}

// ---- combining -------------------------------------------------------------
//
// The values of one output pixel lie in the same place of every frame's
// rows, so most reductions run across a run of pixels at a time, frame
// after frame, in loops the compiler turns into vector instructions; the
// run stays in the caches while it is worked on.

namespace {

// One pair of the network, and which of its lanes it meets first.
enum { LOAD_LO = 1, LOAD_HI = 2 };
struct NETWORK_STEP {
    int lo, hi;
    int load;
};

enum RUN_KIND {
    RUN_NETWORK,   // the median through the network
    RUN_EXTREME,   // minimum or maximum
    RUN_MEAN,      // the mean, summed across the run
    RUN_LANES,     // robust and substack means, many pixels in vector lanes
    RUN_GATHERED,  // each pixel's list gathered and reduced on its own
};

}  // namespace

struct COMBINER {
    COMBINE_TYPE method = COMBINE_MEDIAN;
    bool clipped = false;                       // clipped_mean in place of the method
    double kappa = 0.0;
    int n = 0;                                  // frames
    long chunk = 0;                             // pixels per run
    RUN_KIND kind = RUN_GATHERED;
    std::vector<NETWORK_STEP> steps;            // median_network's pairs
    bool middle_loaded = false;                 // whether a pair meets lane n/2
    std::vector<uint8_t> nan, plus_zero, minus_zero;
    std::vector<long> odd;                      // pixels of the run handed to combine_values
    std::vector<float> values;                  // their lists, or every pixel's for gathering
    std::vector<float> lanes;                   // the network's copy of the run, frame by frame
    std::vector<double> sums;                   // the mean's
    std::vector<float *> lane;                  // frame k's values in lanes
    std::vector<const float *> run;             // each frame's values of the run
    LANE_PLAN lanes_plan;                       // the lanes' networks and scratch
};

namespace {

RUN_KIND run_kind(COMBINE_TYPE method, int n)
{
    // The network's work grows as n log^2 n; beyond its limit a selection
    // per pixel is faster.
    if (method == COMBINE_MEDIAN && n <= MEDIAN_NETWORK_FRAMES_MAX)
        return RUN_NETWORK;
    if (method == COMBINE_MIN || method == COMBINE_MAX)
        return RUN_EXTREME;
    if (method == COMBINE_MEAN)
        return RUN_MEAN;
    if (lanes_take(method, n))
        return RUN_LANES;
    return RUN_GATHERED;
}

// One list reduced as the combiner's method says.
float reduce_list(const COMBINER &w, float *list)
{
    if (w.clipped)
        return clipped_mean(w.n, w.kappa, list);
    return w.method == COMBINE_SIGMACLIP ? sigma_clip(w.n, w.kappa, list)
                                         : combine_values(w.method, w.n, list, 0);
}

// Finds the pixels of a run whose values hold a NaN or zeros of both signs
// and saves their lists. Only in the other lists does every rank have one
// bit pattern, so that any correct selection returns exactly what the
// library's sorting reductions return; the odd ones go to combine_values.
void find_odd_pixels(COMBINER &w, const float *const *frame, long m)
{
    // Byte stores may alias anything, the combiner's own fields included;
    // flags through local restricted pointers keep the loop on vectors.
    uint8_t *__restrict nan = w.nan.data();
    uint8_t *__restrict plus_zero = w.plus_zero.data();
    uint8_t *__restrict minus_zero = w.minus_zero.data();
    std::fill_n(nan, m, 0);
    std::fill_n(plus_zero, m, 0);
    std::fill_n(minus_zero, m, 0);
    for (int k = 0; k < w.n; k++) {
        const float *v = frame[k];
        for (long c = 0; c < m; c++) {
            uint32_t bits;
            memcpy(&bits, v + c, sizeof bits);
            nan[c] |= (bits & 0x7fffffffu) > 0x7f800000u;
            plus_zero[c] |= bits == 0u;
            minus_zero[c] |= bits == 0x80000000u;
        }
    }
    w.odd.clear();
    for (long c = 0; c < m; c++) {
        if (!(nan[c] | (plus_zero[c] & minus_zero[c])))
            continue;
        float *list = w.values.data() + w.odd.size() * w.n;
        for (int k = 0; k < w.n; k++)
            list[k] = frame[k][c];
        w.odd.push_back(c);
    }
}

void combine_odd_pixels(COMBINER &w, float *out)
{
    for (size_t i = 0; i < w.odd.size(); i++)
        out[w.odd[i]] = combine_values(w.method, w.n, w.values.data() + i * w.n, 0);
}

// In std::min and std::max's form, which the compiler knows as the
// processor's own vector minimum and maximum.
void compare_exchange(float *__restrict lo, float *__restrict hi, long m)
{
    for (long c = 0; c < m; c++) {
        float x = lo[c], y = hi[c];
        lo[c] = std::min(x, y);
        hi[c] = std::max(x, y);
    }
}

// The same from two frames' values into two lanes of the copy.
void compare_load(const float *__restrict a, const float *__restrict b, float *__restrict lo,
                  float *__restrict hi, long m)
{
    for (long c = 0; c < m; c++) {
        float x = a[c], y = b[c];
        lo[c] = std::min(x, y);
        hi[c] = std::max(x, y);
    }
}

// Runs the network over a copy of the frames' values, which stay as they
// are. A lane is copied when a pair first meets it, by that pair itself
// where it meets both its lanes for the first time, so that the copy costs
// no pass of its own.
void median_run(COMBINER &w, const float *const *frame, long m, float *out)
{
    for (const NETWORK_STEP &s : w.steps) {
        if (s.load == (LOAD_LO | LOAD_HI)) {
            compare_load(frame[s.lo], frame[s.hi], w.lane[s.lo], w.lane[s.hi], m);
            continue;
        }
        if (s.load & LOAD_LO)
            std::copy_n(frame[s.lo], m, w.lane[s.lo]);
        if (s.load & LOAD_HI)
            std::copy_n(frame[s.hi], m, w.lane[s.hi]);
        compare_exchange(w.lane[s.lo], w.lane[s.hi], m);
    }
    std::copy_n(w.middle_loaded ? w.lane[w.n / 2] : frame[w.n / 2], m, out);
}

void extreme_run(const COMBINER &w, const float *const *frame, long m, float *out)
{
    std::copy_n(frame[0], m, out);
    for (int k = 1; k < w.n; k++) {
        const float *v = frame[k];
        if (w.method == COMBINE_MIN)
            for (long c = 0; c < m; c++)
                out[c] = std::min(out[c], v[c]);
        else
            for (long c = 0; c < m; c++)
                out[c] = std::max(out[c], v[c]);
    }
}

// Summed in double in frame order, as combine_values sums one list.
void mean_run(COMBINER &w, const float *const *frame, long m, float *out)
{
    double *sum = w.sums.data();
    std::fill_n(sum, m, 0.0);
    for (int k = 0; k < w.n; k++) {
        const float *v = frame[k];
        for (long c = 0; c < m; c++)
            sum[c] += v[c];
    }
    for (long c = 0; c < m; c++)
        out[c] = (float)(sum[c] / w.n);
}

// Each pixel's list gathered side by side, for the reductions that walk a
// list several times: sigma_clip with the combiner's kappa,
// mean_removeoutliers, and the median of more frames than the network takes.
void gathered_run(COMBINER &w, const float *const *frame, long m, float *out)
{
    int n = w.n;
    for (int k = 0; k < n; k++) {
        const float *v = frame[k];
        for (long c = 0; c < m; c++)
            w.values[c * n + k] = v[c];
    }
    for (long c = 0; c < m; c++)
        out[c] = reduce_list(w, w.values.data() + c * n);
}

void setup_network(COMBINER &w)
{
    int n = w.n;
    std::vector<int> pairs(2 * (size_t)median_network(n, nullptr, 0));
    median_network(n, pairs.data(), (int)(pairs.size() / 2));
    std::vector<char> loaded((size_t)n, 0);
    for (size_t p = 0; p < pairs.size(); p += 2) {
        int lo = pairs[p], hi = pairs[p + 1];
        w.steps.push_back({lo, hi, (loaded[lo] ? 0 : LOAD_LO) | (loaded[hi] ? 0 : LOAD_HI)});
        loaded[lo] = loaded[hi] = 1;
    }
    w.middle_loaded = loaded[n / 2];
    w.lanes.resize((size_t)(w.chunk * n));
    for (int k = 0; k < n; k++)
        w.lane.push_back(w.lanes.data() + k * w.chunk);
}

void setup(COMBINER &w, COMBINE_TYPE method, bool clipped, double kappa, int n)
{
    w.method = method;
    w.clipped = clipped;
    w.kappa = kappa;
    w.n = n;
    w.chunk = std::clamp(16384L / n, 16L, 4096L);
    w.kind = clipped ? RUN_GATHERED : run_kind(method, n);
    if (w.kind == RUN_NETWORK)
        setup_network(w);
    if (w.kind == RUN_LANES)
        init_lane_plan(method, n, &w.lanes_plan);
    for (auto *flags : {&w.nan, &w.plus_zero, &w.minus_zero})
        flags->resize((size_t)w.chunk);
    w.odd.reserve((size_t)w.chunk);
    w.values.resize((size_t)(w.chunk * n));
    w.sums.resize((size_t)w.chunk);
    w.run.resize((size_t)n);
}

}  // namespace

namespace {

COMBINER *make_combiner(COMBINE_TYPE method, bool clipped, double kappa, int nframes)
{
    if (nframes < 1)
        return nullptr;
    COMBINER *w = nullptr;
    try {
        w = new COMBINER;
        setup(*w, method, clipped, kappa, nframes);
    } catch (const std::bad_alloc &) {
        delete w;
        return nullptr;
    }
    return w;
}

// The mean and the standard deviation about it of v[lo .. hi - 1].
void mean_and_spread(const float *v, int lo, int hi, double *mean, double *spread)
{
    double sum = 0.0;
    for (int i = lo; i < hi; i++)
        sum += v[i];
    double m = sum / (hi - lo), squares = 0.0;
    for (int i = lo; i < hi; i++)
        squares += ((double)v[i] - m) * ((double)v[i] - m);
    *mean = m;
    *spread = std::sqrt(squares / (hi - lo));
}

}  // namespace

COMBINER *init_combiner(COMBINE_TYPE method, double kappa, int nframes)
{
    return make_combiner(method, false, kappa, nframes);
}

COMBINER *init_clipping_combiner(double kappa, int nframes)
{
    return make_combiner(COMBINE_MEAN, true, kappa, nframes);
}

float clipped_mean(int n, double kappa, float *values)
{
    if (n < 1)
        return NAN;
    float *numbers = std::partition(values, values + n, [](float v) { return std::isnan(v); });
    std::sort(numbers, values + n);
    // The values still in stay a run of the sorted list: the bounds lie
    // on both sides of the median, so a round only cuts the run's ends.
    int lo = (int)(numbers - values), hi = n;
    double mean = NAN;
    while (hi > lo) {
        int m = hi - lo;
        double centre = m % 2 == 1 ? (double)values[lo + m / 2]
                                   : ((double)values[lo + m / 2 - 1] + values[lo + m / 2]) / 2.0;
        double spread = 0.0;
        mean_and_spread(values, lo, hi, &mean, &spread);
        double low = centre - kappa * spread, high = centre + kappa * spread;
        int new_lo = lo, new_hi = hi;
        while (new_lo < new_hi && values[new_lo] < low)
            new_lo++;
        while (new_hi > new_lo && values[new_hi - 1] > high)
            new_hi--;
        if (new_lo == lo && new_hi == hi)
            break;
        lo = new_lo;
        hi = new_hi;
        mean = NAN;
    }
    return (float)mean;
}

int combine_band(COMBINER *w, const float *const *frames, long npix, float *out)
{
    if (w == nullptr || npix < 0)
        return -1;
    std::vector<const float *> &run = w->run;
    for (long p0 = 0; p0 < npix; p0 += w->chunk) {
        long m = std::min(w->chunk, npix - p0);
        for (size_t k = 0; k < run.size(); k++)
            run[k] = frames[k] + p0;
        switch (w->kind) {
        case RUN_NETWORK:
        case RUN_EXTREME:
        case RUN_LANES:
            find_odd_pixels(*w, run.data(), m);
            if (w->kind == RUN_NETWORK)
                median_run(*w, run.data(), m, out + p0);
            else if (w->kind == RUN_EXTREME)
                extreme_run(*w, run.data(), m, out + p0);
            else
                combine_lanes(&w->lanes_plan, run.data(), m, out + p0);
            combine_odd_pixels(*w, out + p0);
            break;
        case RUN_MEAN: mean_run(*w, run.data(), m, out + p0); break;
        case RUN_GATHERED: gathered_run(*w, run.data(), m, out + p0); break;
        }
    }
    return 0;
}

void free_combiner(COMBINER *w)
{
    delete w;
}
