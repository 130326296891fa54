#include "imgcore/robust_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The vector helpers below are always inlined, so no value of their types
// crosses a call and the ABI notes about passing them do not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

int sorting_network(int n, int *pairs, int room)
{
    if (n < 1 || n > 65536)
        return -1;
    int m = 1;
    while (m < n)
        m *= 2;
    int count = 0;
    for (int p = 1; p < m; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < m; j += 2 * k)
                for (int i = 0; i < std::min(k, m - j - k); i++) {
                    if ((i + j) / (2 * p) != (i + j + k) / (2 * p) || i + j + k >= n)
                        continue;
                    if (count < room) {
                        pairs[2 * count] = i + j;
                        pairs[2 * count + 1] = i + j + k;
                    }
                    count++;
                }
    return count;
}

namespace {

// Vectors of 32 bytes, which the processors the suite runs on handle whole
// (or in two halves); the lanes of a row are held as several of them side
// by side, so that the sums of their pixels are separate chains of
// additions and the processor overlaps them. Loads and stores go through
// memcpy, so the scratch needs no alignment of its own.
typedef float F8 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));
typedef long long M4 __attribute__((vector_size(32)));

const int FQ = LANE_PIXELS / 8;  // F8 vectors a row
const int DQ = LANE_PIXELS / 4;  // D4 vectors a row

const int substack_run = 10;  // combine_values' runs for COMBINE_SUBSTACK

// Groups of lanes whose substack runs are clipped as one set of jobs: only
// the set's last jobs leave lanes idle.
const int batch_groups = 4;

#define LANE_INLINE inline __attribute__((always_inline))

LANE_INLINE F8 load_f(const float *p)
{
    F8 x;
    memcpy(&x, p, sizeof x);
    return x;
}

LANE_INLINE void store_f(float *p, F8 x)
{
    memcpy(p, &x, sizeof x);
}

LANE_INLINE D4 load_d(const double *p)
{
    D4 x;
    memcpy(&x, p, sizeof x);
    return x;
}

LANE_INLINE void store_d(double *p, D4 x)
{
    memcpy(p, &x, sizeof x);
}

// The network's compare-exchanges over the rows of f, lane by lane.
LANE_INLINE void sort_rows(float *f, const std::vector<int> &network)
{
    for (size_t p = 0; p < network.size(); p += 2) {
        float *a = f + network[p] * LANE_PIXELS, *b = f + network[p + 1] * LANE_PIXELS;
        for (int q = 0; q < FQ; q++) {
            F8 x = load_f(a + 8 * q), y = load_f(b + 8 * q);
            store_f(a + 8 * q, x < y ? x : y);
            store_f(b + 8 * q, x < y ? y : x);
        }
    }
}

// The lanes' running values: chain q holds lanes 4q .. 4q + 3.
struct LANES {
    D4 q[DQ];
};

struct LANE_MASKS {
    M4 q[DQ];
};

LANE_INLINE LANES load_row(const double *row)
{
    LANES x;
    for (int q = 0; q < DQ; q++)
        x.q[q] = load_d(row + 4 * q);
    return x;
}

// sqrt(sum / n) lane by lane, as spread_about ends.
LANE_INLINE LANES root_mean(LANES sum, int n)
{
    for (int q = 0; q < DQ; q++) {
        sum.q[q] /= (double)n;
        for (int l = 0; l < 4; l++)
            sum.q[q][l] = std::sqrt(sum.q[q][l]);
    }
    return sum;
}

// Root mean square about c of the n rows of v, in row order.
LANE_INLINE LANES spread_lanes(const double *v, int n, const LANES &c)
{
    LANES sum{};
    for (int i = 0; i < n; i++)
        for (int q = 0; q < DQ; q++) {
            D4 d = load_d(v + i * LANE_PIXELS + 4 * q) - c.q[q];
            sum.q[q] += d * d;
        }
    return root_mean(sum, n);
}

// The float nearest to each lane's value, widened again.
LANE_INLINE D4 to_float(D4 x)
{
    return __builtin_convertvector(__builtin_convertvector(x, __attribute__((vector_size(16))) float), D4);
}

// The values clipped to [lo, hi] in place, and their mean.
LANE_INLINE LANES clip_within(double *v, int n, const D4 *lo, const D4 *hi)
{
    LANES sum{};
    for (int i = 0; i < n; i++)
        for (int q = 0; q < DQ; q++) {
            double *at = v + i * LANE_PIXELS + 4 * q;
            D4 x = load_d(at);
            x = lo[q] > x ? lo[q] : x;
            x = hi[q] < x ? hi[q] : x;
            store_d(at, x);
            sum.q[q] += x;
        }
    for (int q = 0; q < DQ; q++)
        sum.q[q] /= (double)n;
    return sum;
}

// The float bounds of a round, c - 1.5 s and c + 1.5 s rounded to floats.
//
// The clipping compares with them instead of the double bounds low and
// high: every value is a float, and no float lies strictly between a double
// and the float nearest to it, so v < low picks the same values as v < lo
// (and where they could differ, v already equals lo).
LANE_INLINE void round_bounds(const LANES &c, const LANES &s, D4 *lo, D4 *hi)
{
    for (int q = 0; q < DQ; q++) {
        D4 e = 1.5 * s.q[q];
        lo[q] = to_float(c.q[q] - e);
        hi[q] = to_float(c.q[q] + e);
    }
}

// robust_mean_of_sorted of combine.cpp in every lane, over the n sorted rows
// of v, which it clips in place. A lane that has ended keeps its result
// while the others go on; its rows are then worked on to no purpose.
LANE_INLINE void robust_rounds(double *v, int n, float *out)
{
    LANES c = load_row(v + (n / 2) * LANE_PIXELS);
    LANES s = spread_lanes(v, n, c), result = c;
    M4 done[DQ] = {};
    for (;;) {
        D4 lo[DQ], hi[DQ];
        round_bounds(c, s, lo, hi);
        c = clip_within(v, n, lo, hi);
        LANES s2 = spread_lanes(v, n, c);
        bool all = true;
        for (int q = 0; q < DQ; q++) {
            s2.q[q] = 1.134 * s2.q[q];
            D4 change = (s2.q[q] - s.q[q]) / s.q[q];
            change = change < 0 ? -change : change;
            M4 ended = ~(change > 0.002);
            result.q[q] = (ended & ~done[q]) != 0 ? c.q[q] : result.q[q];
            done[q] |= ended;
            for (int l = 0; l < 4; l++)
                all = all && done[q][l] != 0;
        }
        if (all)
            break;
        s = s2;
    }
    for (int q = 0; q < DQ; q++)
        for (int l = 0; l < 4; l++)
            out[4 * q + l] = (float)result.q[q][l];
}

// The robust means of the run rows first .. first + run - 1 of every lane:
// copied, sorted, widened and clipped.
LANE_INLINE void robust_of_rows(LANE_PLAN *plan, const float *const *rows, int first, long at,
                                float *out)
{
    int run = plan->run;
    float *f = plan->sorted.data();
    for (int i = 0; i < run; i++)
        memcpy(f + i * LANE_PIXELS, rows[first + i] + at, LANE_PIXELS * sizeof(float));
    sort_rows(f, plan->network);
    double *v = plan->values.data();
    for (int i = 0; i < run * LANE_PIXELS; i++)
        v[i] = f[i];
    robust_rounds(v, run, out);
}

// Substack's runs are many short jobs whose rounds vary from one to dozens,
// so lanes held in step would mostly wait for the slowest. Instead each
// lane takes the next sorted run as soon as its own has ended: its first
// step only sets the centre and spread (bounds at infinity clip nothing),
// the later ones are the clipping rounds.
struct JOB_LANES {
    LANES c, s;
    M4 fresh[DQ];
    long job[LANE_PIXELS];  // the job in each lane, -1 when it has none
    long next = 0, jobs = 0;
    int busy = 0;
};

// Job j's run is lane j % LANE_PIXELS of the sorted block j / LANE_PIXELS.
LANE_INLINE void take_job(JOB_LANES &t, int lane, const float *sorted, int run, double *v)
{
    if (t.next >= t.jobs) {
        t.job[lane] = -1;
        return;
    }
    long j = t.next++;
    const float *from = sorted + (j / LANE_PIXELS) * run * LANE_PIXELS + j % LANE_PIXELS;
    for (int i = 0; i < run; i++)
        v[i * LANE_PIXELS + lane] = from[i * LANE_PIXELS];
    t.job[lane] = j;
    t.fresh[lane / 4][lane % 4] = -1;
    t.busy++;
}

// One step of every lane: a fresh lane's centre and spread, the others' round.
LANE_INLINE LANE_MASKS step_lanes(JOB_LANES &t, double *v, int n)
{
    const double inf = INFINITY;
    D4 lo[DQ], hi[DQ];
    round_bounds(t.c, t.s, lo, hi);
    for (int q = 0; q < DQ; q++) {
        lo[q] = t.fresh[q] != 0 ? -inf : lo[q];
        hi[q] = t.fresh[q] != 0 ? inf : hi[q];
    }
    LANES mean = clip_within(v, n, lo, hi);
    LANES middle = load_row(v + (n / 2) * LANE_PIXELS);
    for (int q = 0; q < DQ; q++)
        mean.q[q] = t.fresh[q] != 0 ? middle.q[q] : mean.q[q];
    LANES s2 = spread_lanes(v, n, mean);
    LANE_MASKS ended;
    for (int q = 0; q < DQ; q++) {
        s2.q[q] = t.fresh[q] != 0 ? s2.q[q] : 1.134 * s2.q[q];
        D4 change = (s2.q[q] - t.s.q[q]) / t.s.q[q];
        change = change < 0 ? -change : change;
        ended.q[q] = ~t.fresh[q] & ~(change > 0.002);
        t.fresh[q] = M4{};
    }
    t.c = mean;
    t.s = s2;
    return ended;
}

// The robust means of jobs sorted runs, into results[0 .. jobs - 1].
LANE_INLINE void clip_jobs(LANE_PLAN *plan, const float *sorted, long jobs, float *results)
{
    int run = plan->run;
    double *v = plan->values.data();
    JOB_LANES t{};
    t.jobs = jobs;
    for (int l = 0; l < LANE_PIXELS; l++)
        take_job(t, l, sorted, run, v);
    while (t.busy > 0) {
        LANE_MASKS ended = step_lanes(t, v, run);
        for (int l = 0; l < LANE_PIXELS; l++) {
            if (ended.q[l / 4][l % 4] == 0 || t.job[l] < 0)
                continue;
            results[t.job[l]] = (float)t.c.q[l / 4][l % 4];
            t.busy--;
            take_job(t, l, sorted, run, v);
        }
    }
}

// mean_substack for groups of LANE_PIXELS pixels from at on: every run of
// every pixel sorted by the network, all of them clipped as jobs, and each
// pixel's robust means summed in float in the order of their runs.
LANE_INLINE void substack_of_groups(LANE_PLAN *plan, const float *const *rows, long at,
                                    long groups, float *out)
{
    int run = plan->run, runs = plan->n - plan->run;
    float *sorted = plan->jobs.data();
    for (long g = 0; g < groups; g++)
        for (int p = 0; p < runs; p++) {
            float *block = sorted + (g * runs + p) * run * LANE_PIXELS;
            for (int i = 0; i < run; i++)
                memcpy(block + i * LANE_PIXELS, rows[p + i] + at + g * LANE_PIXELS,
                       LANE_PIXELS * sizeof(float));
            sort_rows(block, plan->network);
        }
    float *results = plan->results.data();
    clip_jobs(plan, sorted, groups * runs * LANE_PIXELS, results);
    for (long g = 0; g < groups; g++)
        for (int l = 0; l < LANE_PIXELS; l++) {
            float sum = 0.0f;
            for (int p = 0; p < runs; p++)
                sum = sum + results[(g * runs + p) * LANE_PIXELS + l];
            out[g * LANE_PIXELS + l] = sum / (float)runs;
        }
}

}  // namespace

bool lanes_take(COMBINE_TYPE method, int n)
{
    if (method == COMBINE_ROBUST)
        return n >= 1 && n <= 65536;
    return method == COMBINE_SUBSTACK && n > substack_run && n <= 65536;
}

bool init_lane_plan(COMBINE_TYPE method, int n, LANE_PLAN *plan)
{
    if (!lanes_take(method, n))
        return false;
    plan->method = method;
    plan->n = n;
    plan->run = method == COMBINE_SUBSTACK ? substack_run : n;
    plan->network.resize(2 * (size_t)sorting_network(plan->run, nullptr, 0));
    sorting_network(plan->run, plan->network.data(), (int)(plan->network.size() / 2));
    plan->sorted.resize((size_t)plan->run * LANE_PIXELS);
    plan->values.resize((size_t)plan->run * LANE_PIXELS);
    if (method == COMBINE_SUBSTACK) {
        size_t jobs = (size_t)batch_groups * (size_t)(n - plan->run) * LANE_PIXELS;
        plan->jobs.resize(jobs * (size_t)plan->run);
        plan->results.resize(jobs);
    }
    plan->tail.resize((size_t)n * LANE_PIXELS);
    plan->tail_rows.resize((size_t)n);
    for (int k = 0; k < n; k++)
        plan->tail_rows[(size_t)k] = plan->tail.data() + (size_t)k * LANE_PIXELS;
    return true;
}

namespace {

// Built for the processor at hand: the lanes are as wide as it allows.
__attribute__((target_clones("avx2", "default"))) void combine_groups(
    LANE_PLAN *plan, const float *const *rows, long at, long groups, float *out)
{
    if (plan->method == COMBINE_SUBSTACK) {
        substack_of_groups(plan, rows, at, groups, out);
        return;
    }
    for (long g = 0; g < groups; g++)
        robust_of_rows(plan, rows, 0, at + g * LANE_PIXELS, out + g * LANE_PIXELS);
}

// The last count < LANE_PIXELS pixels of a run, the last of them repeated
// to fill the lanes.
void combine_tail(LANE_PLAN *plan, const float *const *rows, long at, long count, float *out)
{
    for (int k = 0; k < plan->n; k++)
        for (long l = 0; l < LANE_PIXELS; l++)
            plan->tail[(size_t)k * LANE_PIXELS + l] = rows[k][at + std::min(l, count - 1)];
    float result[LANE_PIXELS];
    combine_groups(plan, plan->tail_rows.data(), 0, 1, result);
    std::copy_n(result, count, out + at);
}

}  // namespace

void combine_lanes(LANE_PLAN *plan, const float *const *rows, long count, float *out)
{
    long at = 0;
    while (at + LANE_PIXELS <= count) {
        long groups = std::min((long)batch_groups, (count - at) / LANE_PIXELS);
        combine_groups(plan, rows, at, groups, out + at);
        at += groups * LANE_PIXELS;
    }
    if (at < count)
        combine_tail(plan, rows, at, count - at, out);
}
