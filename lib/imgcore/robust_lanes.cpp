#include "imgcore/robust_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imgcore/vectors.h"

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

const int substack_run = 10;  // combine_values' runs for COMBINE_SUBSTACK

// Groups of lanes whose substack runs are clipped as one set of jobs: only
// the set's last jobs leave lanes idle.
const int batch_groups = 4;

#define LANE_INLINE inline __attribute__((always_inline))

// The lanes are held in vectors of W doubles, as wide as the processor
// takes whole, several side by side: their sums are separate chains of
// additions, which the processor overlaps. The values are sorted as floats,
// eight lanes a vector. Loads and stores go through memcpy, so the scratch
// needs no alignment of its own.
typedef float F8 __attribute__((vector_size(32)));

template <int W>
struct VEC {
    typedef double D __attribute__((vector_size(W * sizeof(double))));
    typedef long long M __attribute__((vector_size(W * sizeof(long long))));
    typedef float F __attribute__((vector_size(W * sizeof(float))));
    static constexpr int Q = LANE_PIXELS / W;  // vectors a row
};

// One value of every lane: vector q holds lanes W q .. W q + W - 1.
template <int W>
struct LANES {
    typename VEC<W>::D q[VEC<W>::Q];
};

template <int W>
struct LANE_MASKS {
    typename VEC<W>::M q[VEC<W>::Q];
};

template <class T>
LANE_INLINE T load(const void *p)
{
    T x;
    memcpy(&x, p, sizeof x);
    return x;
}

template <class T>
LANE_INLINE void store(void *p, T x)
{
    memcpy(p, &x, sizeof x);
}

// The network's compare-exchanges over the rows of f, lane by lane.
LANE_INLINE void sort_rows(float *f, const std::vector<int> &network)
{
    for (size_t p = 0; p < network.size(); p += 2) {
        float *a = f + network[p] * LANE_PIXELS, *b = f + network[p + 1] * LANE_PIXELS;
        for (int q = 0; q < LANE_PIXELS / 8; q++) {
            F8 x = load<F8>(a + 8 * q), y = load<F8>(b + 8 * q);
            store(a + 8 * q, x < y ? x : y);
            store(b + 8 * q, x < y ? y : x);
        }
    }
}

template <int W>
LANE_INLINE LANES<W> load_row(const double *row)
{
    LANES<W> x;
    for (int q = 0; q < VEC<W>::Q; q++)
        x.q[q] = load<typename VEC<W>::D>(row + W * q);
    return x;
}

// Root mean square about c of the n rows of v, in row order, as
// spread_about gives it.
template <int W>
LANE_INLINE LANES<W> spread_lanes(const double *v, int n, const LANES<W> &c)
{
    LANES<W> sum{};
    for (int i = 0; i < n; i++)
        for (int q = 0; q < VEC<W>::Q; q++) {
            auto d = load<typename VEC<W>::D>(v + i * LANE_PIXELS + W * q) - c.q[q];
            sum.q[q] += d * d;
        }
    for (int q = 0; q < VEC<W>::Q; q++) {
        sum.q[q] /= (double)n;
        for (int l = 0; l < W; l++)
            sum.q[q][l] = std::sqrt(sum.q[q][l]);
    }
    return sum;
}

// The values clipped to [lo, hi] in place, and their mean.
template <int W>
LANE_INLINE LANES<W> clip_within(double *v, int n, const LANES<W> &lo, const LANES<W> &hi)
{
    LANES<W> sum{};
    for (int i = 0; i < n; i++)
        for (int q = 0; q < VEC<W>::Q; q++) {
            double *at = v + i * LANE_PIXELS + W * q;
            auto x = load<typename VEC<W>::D>(at);
            x = lo.q[q] > x ? lo.q[q] : x;
            x = hi.q[q] < x ? hi.q[q] : x;
            store(at, x);
            sum.q[q] += x;
        }
    for (int q = 0; q < VEC<W>::Q; q++)
        sum.q[q] /= (double)n;
    return sum;
}

// a where the mask m is set, b elsewhere (m is all ones or all zeros in
// each lane).
template <int W>
LANE_INLINE typename VEC<W>::D select(typename VEC<W>::M m, typename VEC<W>::D a,
                                      typename VEC<W>::D b)
{
    typedef typename VEC<W>::M M;
    return (typename VEC<W>::D)((m & (M)a) | (~m & (M)b));
}

// The float nearest to each lane's value, widened again.
template <int W>
LANE_INLINE typename VEC<W>::D to_float(typename VEC<W>::D x)
{
    return __builtin_convertvector(__builtin_convertvector(x, typename VEC<W>::F),
                                   typename VEC<W>::D);
}

// The float bounds of a round, c - 1.5 s and c + 1.5 s rounded to floats.
//
// The clipping compares with them instead of the double bounds low and
// high: every value is a float, and no float lies strictly between a double
// and the float nearest to it, so v < low picks the same values as v < lo
// (and where they could differ, v already equals lo).
template <int W>
LANE_INLINE void round_bounds(const LANES<W> &c, const LANES<W> &s, LANES<W> *lo, LANES<W> *hi)
{
    for (int q = 0; q < VEC<W>::Q; q++) {
        auto e = 1.5 * s.q[q];
        lo->q[q] = to_float<W>(c.q[q] - e);
        hi->q[q] = to_float<W>(c.q[q] + e);
    }
}

// Whether a round has ended a lane, from its spreads before (s) and after
// (s2): fabs(s2 - s) / s > 0.002 no longer holds, or cannot be told.
template <int W>
LANE_INLINE typename VEC<W>::M spread_settled(typename VEC<W>::D s2, typename VEC<W>::D s)
{
    auto change = (s2 - s) / s;
    change = change < 0 ? -change : change;
    return ~(change > 0.002);
}

// robust_mean_of_sorted of combine.cpp in every lane, over the n sorted rows
// of v, which it clips in place. A lane that has ended keeps its result
// while the others go on; its rows are then worked on to no purpose.
template <int W>
LANE_INLINE void robust_rounds(double *v, int n, float *out)
{
    LANES<W> c = load_row<W>(v + (n / 2) * LANE_PIXELS);
    LANES<W> s = spread_lanes<W>(v, n, c), result = c;
    LANE_MASKS<W> done{};
    for (;;) {
        LANES<W> lo, hi;
        round_bounds<W>(c, s, &lo, &hi);
        c = clip_within<W>(v, n, lo, hi);
        LANES<W> s2 = spread_lanes<W>(v, n, c);
        bool all = true;
        for (int q = 0; q < VEC<W>::Q; q++) {
            s2.q[q] = 1.134 * s2.q[q];
            auto ended = spread_settled<W>(s2.q[q], s.q[q]);
            result.q[q] = select<W>(ended & ~done.q[q], c.q[q], result.q[q]);
            done.q[q] |= ended;
            for (int l = 0; l < W; l++)
                all = all && done.q[q][l] != 0;
        }
        if (all)
            break;
        s = s2;
    }
    for (int q = 0; q < VEC<W>::Q; q++)
        for (int l = 0; l < W; l++)
            out[W * q + l] = (float)result.q[q][l];
}

// The robust means of the run rows first .. first + run - 1 of every lane:
// copied, sorted, widened and clipped.
template <int W>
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
    robust_rounds<W>(v, run, out);
}

// Substack's runs are many short jobs whose rounds vary from one to dozens,
// so lanes held in step would mostly wait for the slowest. Instead each
// lane takes the next sorted run as soon as its own has ended: its first
// step only sets the centre and spread (bounds at infinity clip nothing),
// the later ones are the clipping rounds.
template <int W>
struct JOB_LANES {
    LANES<W> c, s;
    LANE_MASKS<W> fresh;
    long job[LANE_PIXELS];  // the job in each lane, -1 when it has none
    unsigned idle = 0;      // lanes without a job, one bit each
    long next = 0, jobs = 0;
};

// Job j's run is lane j % LANE_PIXELS of the sorted block j / LANE_PIXELS.
template <int W>
LANE_INLINE void take_job(JOB_LANES<W> &t, int lane, const float *sorted, int run, double *v)
{
    if (t.next >= t.jobs) {
        t.job[lane] = -1;
        t.idle |= 1u << lane;
        return;
    }
    long j = t.next++;
    const float *from = sorted + (j / LANE_PIXELS) * run * LANE_PIXELS + j % LANE_PIXELS;
    for (int i = 0; i < run; i++)
        v[i * LANE_PIXELS + lane] = from[i * LANE_PIXELS];
    t.job[lane] = j;
    t.fresh.q[lane / W][lane % W] = -1;
}

// The lanes of a mask as bits, lane l at bit l.
template <int W>
LANE_INLINE unsigned lane_bits(const LANE_MASKS<W> &m)
{
    unsigned bits = 0;
    for (int q = 0; q < VEC<W>::Q; q++)
        for (int l = 0; l < W; l++)
            bits |= (unsigned)(m.q[q][l] & 1) << (W * q + l);
    return bits;
}

// One step of every lane: a fresh lane's centre and spread, the others'
// round. Returns the lanes whose round has ended.
template <int W>
LANE_INLINE unsigned step_lanes(JOB_LANES<W> &t, double *v, int n)
{
    const double inf = INFINITY;
    LANES<W> lo, hi;
    round_bounds<W>(t.c, t.s, &lo, &hi);
    for (int q = 0; q < VEC<W>::Q; q++) {
        lo.q[q] = select<W>(t.fresh.q[q], typename VEC<W>::D{} - inf, lo.q[q]);
        hi.q[q] = select<W>(t.fresh.q[q], typename VEC<W>::D{} + inf, hi.q[q]);
    }
    LANES<W> mean = clip_within<W>(v, n, lo, hi);
    LANES<W> middle = load_row<W>(v + (n / 2) * LANE_PIXELS);
    for (int q = 0; q < VEC<W>::Q; q++)
        mean.q[q] = select<W>(t.fresh.q[q], middle.q[q], mean.q[q]);
    LANES<W> s2 = spread_lanes<W>(v, n, mean);
    LANE_MASKS<W> ended;
    for (int q = 0; q < VEC<W>::Q; q++) {
        s2.q[q] = select<W>(t.fresh.q[q], s2.q[q], 1.134 * s2.q[q]);
        ended.q[q] = ~t.fresh.q[q] & spread_settled<W>(s2.q[q], t.s.q[q]);
        t.fresh.q[q] = typename VEC<W>::M{};
    }
    t.c = mean;
    t.s = s2;
    return lane_bits<W>(ended) & ~t.idle;
}

// The robust means of jobs sorted runs, into results[0 .. jobs - 1].
template <int W>
LANE_INLINE void clip_jobs(LANE_PLAN *plan, const float *sorted, long jobs, float *results)
{
    int run = plan->run;
    double *v = plan->values.data();
    JOB_LANES<W> t{};
    t.jobs = jobs;
    for (int l = 0; l < LANE_PIXELS; l++)
        take_job<W>(t, l, sorted, run, v);
    const unsigned all = (1u << LANE_PIXELS) - 1;
    while (t.idle != all) {
        for (unsigned ended = step_lanes<W>(t, v, run); ended != 0; ended &= ended - 1) {
            int l = __builtin_ctz(ended);
            results[t.job[l]] = (float)t.c.q[l / W][l % W];
            take_job<W>(t, l, sorted, run, v);
        }
    }
}

// mean_substack for groups of LANE_PIXELS pixels from at on: every run of
// every pixel sorted by the network, all of them clipped as jobs, and each
// pixel's robust means summed in float in the order of their runs.
template <int W>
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
    clip_jobs<W>(plan, sorted, groups * runs * LANE_PIXELS, results);
    for (long g = 0; g < groups; g++)
        for (int l = 0; l < LANE_PIXELS; l++) {
            float sum = 0.0f;
            for (int p = 0; p < runs; p++)
                sum = sum + results[(g * runs + p) * LANE_PIXELS + l];
            out[g * LANE_PIXELS + l] = sum / (float)runs;
        }
}

template <int W>
LANE_INLINE void combine_groups(LANE_PLAN *plan, const float *const *rows, long at, long groups,
                                float *out)
{
    if (plan->method == COMBINE_SUBSTACK) {
        substack_of_groups<W>(plan, rows, at, groups, out);
        return;
    }
    for (long g = 0; g < groups; g++)
        robust_of_rows<W>(plan, rows, 0, at + g * LANE_PIXELS, out + g * LANE_PIXELS);
}

// The same code built for each width of vector: eight doubles where the
// processor has 512-bit vectors, four with AVX2, two everywhere else.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void groups_of_8(
    LANE_PLAN *plan, const float *const *rows, long at, long groups, float *out)
{
    combine_groups<8>(plan, rows, at, groups, out);
}

__attribute__((target("avx2"))) void groups_of_4(LANE_PLAN *plan, const float *const *rows,
                                                 long at, long groups, float *out)
{
    combine_groups<4>(plan, rows, at, groups, out);
}

void groups_of_2(LANE_PLAN *plan, const float *const *rows, long at, long groups, float *out)
{
    combine_groups<2>(plan, rows, at, groups, out);
}

typedef void GROUPS(LANE_PLAN *, const float *const *, long, long, float *);

void groups_here(LANE_PLAN *plan, const float *const *rows, long at, long groups, float *out)
{
    int bits = vector_bits();
    GROUPS *lanes = bits == 512 ? groups_of_8 : bits == 256 ? groups_of_4 : groups_of_2;
    lanes(plan, rows, at, groups, out);
}

// The last count < LANE_PIXELS pixels of a run, the last of them repeated
// to fill the lanes.
void combine_tail(LANE_PLAN *plan, const float *const *rows, long at, long count, float *out)
{
    for (int k = 0; k < plan->n; k++)
        for (long l = 0; l < LANE_PIXELS; l++)
            plan->tail[(size_t)k * LANE_PIXELS + l] = rows[k][at + std::min(l, count - 1)];
    float result[LANE_PIXELS];
    groups_here(plan, plan->tail_rows.data(), 0, 1, result);
    std::copy_n(result, count, out + at);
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

void combine_lanes(LANE_PLAN *plan, const float *const *rows, long count, float *out)
{
    long at = 0;
    while (at + LANE_PIXELS <= count) {
        long groups = std::min((long)batch_groups, (count - at) / LANE_PIXELS);
        groups_here(plan, rows, at, groups, out + at);
        at += groups * LANE_PIXELS;
    }
    if (at < count)
        combine_tail(plan, rows, at, count - at, out);
}
