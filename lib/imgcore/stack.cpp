#include "imgcore/stack.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imgcore/combine_bands.h"
#include "imgcore/geometry.h"
#include "imgcore/plane.h"

namespace {

// A width x height plane (imgcore/plane.h); null when the pixel count
// overflows or memory runs out.
float *new_plane(long width, long height)
{
    long n = 0;
    if (width < 0 || height < 0 || __builtin_mul_overflow(width, height, &n))
        return nullptr;
    return ::new_plane(n);
}

long dimension(long n)
{
    return n > 0 ? n : 0;
}

// Where one used frame samples, fixed for the whole stack.
struct SOURCE {
    const float *plane;
    double xshift, yshift;
    double xcentre, ycentre, rot;  // rot 0: no rotation
};

// One output row, chunk by chunk: the samples of output column i land in
// values[(i - first) * n ...] in frame order. While every frame has covered
// the whole chunk the columns hold the same number of samples, uniform, and
// a frame's samples go in without per-column bookkeeping; once they differ
// (uniform -1) counts[i - first] holds each column's number. For a band
// combiner (the median network, the robust and substack means in lanes) the
// samples lie frame after frame instead: a frame's run of columns run_lo[t]
// .. run_hi[t] - 1 in slot t, values[t * count + (i - first)], for the
// frames' runs t = 0 .. runs - 1 in frame order.
struct GATHER {
    long first = 0, count = 0;
    int n = 0;
    int uniform = 0;
    std::vector<float> values;
    std::vector<int> counts;
    bool network = false;
    int runs = 0;
    std::vector<long> run_lo, run_hi;
    std::vector<float> list;  // one column's samples, for the network's edges

    void reset(long chunk_first, long chunk_count)
    {
        first = chunk_first;
        count = chunk_count;
        uniform = 0;
        runs = 0;
    }
    void split()
    {
        if (uniform >= 0)
            std::fill(counts.begin(), counts.begin() + count, uniform);
        uniform = -1;
    }
    // Only after split().
    void put(long i, float v)
    {
        long c = i - first;
        values[c * n + counts[c]++] = v;
    }
    int samples(long c) const
    {
        return uniform >= 0 ? uniform : counts[c];
    }
};

// The samples line[column(i)] of one frame for the output columns lo .. hi-1.
template <class COLUMN>
void put_run(GATHER &g, const float *line, long lo, long hi, COLUMN column)
{
    if (lo >= hi)
        return;
    if (g.network) {
        float *v = g.values.data() + (long)g.runs * g.count;
        for (long i = lo; i < hi; i++)
            v[i - g.first] = line[column(i)];
        g.run_lo[g.runs] = lo;
        g.run_hi[g.runs] = hi;
        g.runs++;
        return;
    }
    if (g.uniform >= 0 && lo == g.first && hi == g.first + g.count) {
        float *v = g.values.data() + g.uniform;
        for (long i = lo; i < hi; i++)
            v[(i - g.first) * g.n] = line[column(i)];
        g.uniform++;
        return;
    }
    g.split();
    for (long i = lo; i < hi; i++)
        g.put(i, line[column(i)]);
}

void list_frames(int start, int n, const COORD *coords)
{
    printf("# Frm    Xshft      Yshft     Xguide     Yguide    Rot    Type\n");
    for (int k = start; k < start + n; k++) {
        COORD c{};
        if (coords != nullptr)
            c = coords[k];
        printf("%3d %10.3f %10.3f %10.3f %10.3f %10.3f %d\n", k, c.xshift, c.yshift, c.xguide,
               c.yguide, c.rot, c.type);
    }
}

std::vector<SOURCE> used_frames(int start, int n, float *const *frames, const COORD *coords)
{
    std::vector<SOURCE> used;
    for (int k = start; k < start + n; k++) {
        SOURCE s{frames[k], 0.0, 0.0, 0.0, 0.0, 0.0};
        if (coords != nullptr) {
            if (coords[k].type != 0)
                continue;
            s.xshift = coords[k].xshift;
            s.yshift = coords[k].yshift;
            s.xcentre = coords[k].xcentre;
            s.ycentre = coords[k].ycentre;
            s.rot = coords[k].rot;
        }
        used.push_back(s);
    }
    return used;
}

// Rotated frames sample column by column, so their chunks never reach the
// median network.
bool any_rotated(const std::vector<SOURCE> &used)
{
    return std::any_of(used.begin(), used.end(), [](const SOURCE &s) { return s.rot != 0; });
}

// Frame pixel nearest to (x, y), or -1 when that pixel lies outside the
// frame. Testing the rounded position rather than (x, y) itself keeps the
// acceptance symmetric, so that a position a rounding error below 0 still
// finds its pixel. In range, x + 0.5 >= 0 and truncation is the floor.
inline long nearest_index(double x, double y, long width, long height)
{
    double rx = x + 0.5, ry = y + 0.5;
    if (!(rx >= 0 && rx < width && ry >= 0 && ry < height))
        return -1;
    return (long)ry * width + (long)rx;
}

void gather_rotated(GATHER &g, const SOURCE &s, const std::vector<double> &xs, double y0,
                    long width, long height)
{
    g.split();
    for (long i = g.first; i < g.first + g.count; i++) {
        double dx = xs[i] - s.xcentre, dy = y0 - s.ycentre;
        double r = std::sqrt(dx * dx + dy * dy);
        double a = std::atan2(dy, dx) + s.rot;
        double x = s.xcentre + r * std::cos(a), y = s.ycentre + r * std::sin(a);
        long idx = nearest_index(x + s.xshift, y + s.yshift, width, height);
        if (idx >= 0)
            g.put(i, s.plane[idx]);
    }
}

// Without rotation the row is the same for the whole output row, and as the
// position grows with the column the in-frame columns are one run, found
// from its ends.
void gather_shifted(GATHER &g, const SOURCE &s, const std::vector<double> &xs, double y0,
                    long width, long height)
{
    long row = nearest_index(0.0, y0 + s.yshift, 1, height);
    if (row < 0)
        return;
    auto rounded = [&](long i) { return (xs[i] + s.xshift) + 0.5; };
    long lo = g.first, hi = g.first + g.count;
    while (lo < hi && !(rounded(lo) >= 0))
        lo++;
    while (hi > lo && !(rounded(hi - 1) < width))
        hi--;
    put_run(g, s.plane + row * width, lo, hi, [&](long i) { return (long)rounded(i); });
}

// Shifts rounded to multiples of u; the in-frame columns of the row are a
// contiguous run.
void gather_integer(GATHER &g, const SOURCE &s, long u, long j, long width, long height)
{
    double dx = u * std::floor(s.xshift / u + 0.5), dy = u * std::floor(s.yshift / u + 0.5);
    if (!(dx > -width && dx < width && dy > -height && dy < height))
        return;
    long sx = (long)dx, row = j + (long)dy;
    if (row < 0 || row >= height)
        return;
    long lo = std::max(g.first, -sx), hi = std::min(g.first + g.count, width - sx);
    put_run(g, s.plane + row * width, lo, hi, [sx](long i) { return i + sx; });
}

// Lists without NaNs and without zeros of both signs have one bit pattern for
// every rank, so any correct selection returns exactly what the library's
// sorting and selecting reductions return; other lists go the library's way.
bool plain_numbers(const float *v, int n)
{
    // On the bit patterns, so that the loop runs on whole vectors.
    int32_t nan = 0, negative_zero = 0, positive_zero = 0;
    for (int i = 0; i < n; i++) {
        int32_t b;
        memcpy(&b, v + i, sizeof b);
        nan |= (b & 0x7fffffff) > 0x7f800000;
        negative_zero |= b == INT32_MIN;
        positive_zero |= b == 0;
    }
    return !nan && !(negative_zero && positive_zero);
}

// Moves the values below p to the front of [lo, hi) and returns where they
// end. The unconditional swap keeps the loop free of branches on the data,
// whose outcomes no predictor could guess for noise.
template <bool or_equal>
long partition_below(float *a, long lo, long hi, float p)
{
    long s = lo;
    for (long i = lo; i < hi; i++) {
        float v = a[i];
        bool below = or_equal ? v <= p : v < p;
        a[i] = a[s];
        a[s] = v;
        s += below;
    }
    return s;
}

// Element k of the ascending order of n numbers (no NaN); reorders them.
// Quickselect with three-way steps, so runs of equal values always shrink
// the range; a range that refuses to shrink is handed to std::nth_element.
float select_number(float *a, long n, long k)
{
    long lo = 0, hi = n;
    for (int round = 0; hi - lo > 8; round++) {
        if (round > 64) {
            std::nth_element(a + lo, a + k, a + hi);
            return a[k];
        }
        float x = a[lo], y = a[lo + (hi - lo) / 2], z = a[hi - 1];
        float p = std::max(std::min(x, y), std::min(std::max(x, y), z));
        long less = partition_below<false>(a, lo, hi, p);
        if (k < less) {
            hi = less;
            continue;
        }
        long equal = partition_below<true>(a, less, hi, p);
        if (k < equal)
            return p;
        lo = equal;
    }
    std::sort(a + lo, a + hi);
    return a[k];
}

// One output pixel from its m >= 1 samples: combine_values' result, reached
// without its full sorts where the list allows.
float reduce_pixel(COMBINE_TYPE method, int m, float *v, int verbosity)
{
    bool selecting = method == COMBINE_MEDIAN || method == COMBINE_MIN || method == COMBINE_MAX;
    if (!selecting || !plain_numbers(v, m))
        return combine_values(method, m, v, verbosity);
    if (method == COMBINE_MEDIAN)
        return select_number(v, m, m / 2);
    if (method == COMBINE_MIN)
        return *std::min_element(v, v + m);
    return *std::max_element(v, v + m);
}

struct FREE_COMBINER {
    void operator()(COMBINER *w) const { free_combiner(w); }
};

// The band combiners of a stack (the median network, or the robust and
// substack means in vector lanes), one for each number of frames that cover
// a chunk's columns together, made when a chunk first needs them.
struct NETWORKS {
    COMBINE_TYPE method = COMBINE_MEDIAN;
    std::vector<std::unique_ptr<COMBINER, FREE_COMBINER>> by_count;
    std::vector<const float *> lanes;

    COMBINER *get(int m)
    {
        if (by_count[m] == nullptr)
            by_count[m].reset(init_combiner(method, 0.0, m));
        return by_count[m].get();
    }
};

// Whether a stack's chunks gather frame after frame for a band combiner:
// the median within the network's reach, the robust and substack means
// unless their stages are printed; never for rotated frames, which sample
// column by column.
bool uses_band_combiner(COMBINE_TYPE method, size_t frames, bool rotated, int verbosity)
{
    if (rotated)
        return false;
    if (method == COMBINE_MEDIAN)
        return frames <= MEDIAN_NETWORK_FRAMES_MAX;
    return (method == COMBINE_ROBUST || method == COMBINE_SUBSTACK) && verbosity <= 2;
}

// Columns from .. to - 1 of a chunk gathered frame after frame, each from
// its own list of the frames' runs that cover it.
void reduce_columns(GATHER &g, long from, long to, float *out, COMBINE_TYPE method, float fill,
                    int verbosity)
{
    for (long i = from; i < to; i++) {
        int m = 0;
        for (int t = 0; t < g.runs; t++)
            if (g.run_lo[t] <= i && i < g.run_hi[t])
                g.list[m++] = g.values[t * g.count + (i - g.first)];
        out[i] = m > 0 ? reduce_pixel(method, m, g.list.data(), verbosity) : fill;
    }
}

// The columns lo .. hi - 1 that every frame's run of the chunk covers go
// through the band combiner of that many frames: the median network gives
// their plain lists the one value of rank m/2 as select_number does, and
// every combiner hands the others to combine_values in frame order as
// reduce_pixel does. The columns at the edges take their own lists.
void reduce_runs(GATHER &g, NETWORKS &networks, float *out, COMBINE_TYPE method, float fill,
                 int verbosity)
{
    long end = g.first + g.count, lo = g.first, hi = end;
    for (int t = 0; t < g.runs; t++) {
        lo = std::max(lo, g.run_lo[t]);
        hi = std::min(hi, g.run_hi[t]);
    }
    COMBINER *w = g.runs > 0 && lo < hi ? networks.get(g.runs) : nullptr;
    if (w == nullptr) {
        reduce_columns(g, g.first, end, out, method, fill, verbosity);
        return;
    }
    for (int t = 0; t < g.runs; t++)
        networks.lanes[t] = g.values.data() + (long)t * g.count + (lo - g.first);
    combine_band(w, networks.lanes.data(), hi - lo, out + lo);
    reduce_columns(g, g.first, lo, out, method, fill, verbosity);
    reduce_columns(g, hi, end, out, method, fill, verbosity);
}

void reduce_chunk(GATHER &g, NETWORKS &networks, float *out, COMBINE_TYPE method, float fill,
                  int verbosity)
{
    if (g.network) {
        reduce_runs(g, networks, out, method, fill, verbosity);
        return;
    }
    for (long c = 0; c < g.count; c++) {
        int m = g.samples(c);
        out[g.first + c] = m > 0 ? reduce_pixel(method, m, &g.values[c * g.n], verbosity) : fill;
    }
}

// Output columns per chunk: the chunk's samples stay within the caches while
// each frame row is still read in long runs.
constexpr long chunk_values = 16384;

}  // namespace

float *stack_images(int start, int n, float *const *frames, long naxes[2], int scale,
                    const COORD *coords, COMBINE_TYPE method, float fill, int verbosity)
{
    if (verbosity != 0)
        list_frames(start, n, coords);
    long width = dimension(naxes[0]), height = dimension(naxes[1]);
    long ow = width, oh = height, s = 1;
    if (scale >= 0) {
        s = scale;
        if (__builtin_mul_overflow(width, s, &ow) || __builtin_mul_overflow(height, s, &oh))
            return nullptr;
    }
    float *out = new_plane(ow, oh);
    if (out == nullptr)
        return nullptr;
    try {
        std::vector<SOURCE> used = used_frames(start, n > 0 ? n : 0, frames, coords);
        std::vector<double> xs(ow);
        for (long i = 0; i < ow; i++)
            xs[i] = (double)i / (double)s;
        long u = scale <= -2 ? -(long)scale : 0;
        GATHER g;
        g.n = (int)std::max<size_t>(used.size(), 1);
        long chunk = std::clamp(chunk_values / g.n, 1L, std::max(ow, 1L));
        g.values.resize(chunk * g.n);
        g.counts.resize(chunk);
        NETWORKS networks;
        networks.method = method;
        g.network = uses_band_combiner(method, used.size(), u == 0 && any_rotated(used), verbosity);
        if (g.network) {
            g.run_lo.resize(g.n);
            g.run_hi.resize(g.n);
            g.list.resize(g.n);
            networks.by_count.resize(g.n + 1);
            networks.lanes.resize(g.n);
        }
        for (long j = 0; j < oh; j++) {
            double y0 = (double)j / (double)s;
            for (long first = 0; first < ow; first += chunk) {
                g.reset(first, std::min(chunk, ow - first));
                for (const SOURCE &src : used) {
                    if (u != 0)
                        gather_integer(g, src, u, j, width, height);
                    else if (src.rot != 0)
                        gather_rotated(g, src, xs, y0, width, height);
                    else
                        gather_shifted(g, src, xs, y0, width, height);
                }
                reduce_chunk(g, networks, out + j * ow, method, fill, verbosity);
            }
        }
    } catch (const std::bad_alloc &) {
        free(out);
        return nullptr;
    }
    return out;
}

namespace {

inline float pixel_or_zero(const float *plane, long width, long height, long x, long y)
{
    return x >= 0 && x < width && y >= 0 && y < height ? plane[y * width + x] : 0.0f;
}

}  // namespace

float get_pixel_val(const float *plane, long naxes[2], double x, double y, int interpolate)
{
    long width = naxes[0], height = naxes[1];
    // Far outside (or NaN) every pixel of the blend is outside as well; this
    // keeps the conversions to long within range.
    if (!(x > -2.0 && x < (double)width + 2.0 && y > -2.0 && y < (double)height + 2.0))
        return 0.0f;
    double fx0 = std::floor(x), fy0 = std::floor(y);
    long ix = (long)fx0, iy = (long)fy0;
    float p = pixel_or_zero(plane, width, height, ix, iy);
    if (!interpolate)
        return p;
    double fx = x - fx0 - 0.5, fy = y - fy0 - 0.5;
    long nx = fx > 0 ? ix + 1 : ix - 1, ny = fy > 0 ? iy + 1 : iy - 1;
    float px = pixel_or_zero(plane, width, height, nx, iy);
    float py = pixel_or_zero(plane, width, height, ix, ny);
    float pxy = pixel_or_zero(plane, width, height, nx, ny);
    double ax = std::fabs(fx), ay = std::fabs(fy);
    float sum = (float)(p * (1 - ax) * (1 - ay));
    sum = (float)(sum + px * ax * (1 - ay));
    sum = (float)(sum + py * (1 - ax) * ay);
    sum = (float)(sum + pxy * ax * ay);
    return sum;
}

float *resample2D(float *plane, long naxes[2], int up, int down, int mode)
{
    if (up <= 1 && down <= 1)
        return plane;
    long saved[2] = {naxes[0], naxes[1]};
    float *current = plane;
    if (up > 1) {
        long width = dimension(naxes[0]), height = dimension(naxes[1]), nw = 0, nh = 0;
        if (__builtin_mul_overflow(width, (long)up, &nw) ||
            __builtin_mul_overflow(height, (long)up, &nh))
            return nullptr;
        current = new_plane(nw, nh);
        if (current == nullptr)
            return nullptr;
        for (long r = 0; r < nh; r++)
            for (long c = 0; c < nw; c++)
                current[r * nw + c] =
                    get_pixel_val(plane, naxes, (double)c / up, (double)r / up, mode);
        naxes[0] = nw;
        naxes[1] = nh;
    }
    if (down > 1) {
        float *binned = binning(current, naxes, down);
        if (binned == nullptr) {
            if (current != plane)
                free(current);
            naxes[0] = saved[0];
            naxes[1] = saved[1];
            return nullptr;
        }
        // binning has freed what it was given, which is the input itself
        // when nothing was up-sampled.
        if (current == plane)
            return binned;
        current = binned;
    }
    free(plane);
    return current;
}

int translate(float *plane, float *out, long naxes[2], double from[2], double to[2],
              int interpolate)
{
    long width = dimension(naxes[0]), height = dimension(naxes[1]);
    double dx = to[0] - from[0], dy = to[1] - from[1];
    // Writing over the plane while it is still being sampled would smear it,
    // so an output that is the input itself goes through scratch as well.
    float *target = out != nullptr && out != plane ? out : new_plane(width, height);
    if (target == nullptr)
        return -1;
    for (long r = 0; r < height; r++)
        for (long c = 0; c < width; c++)
            target[r * width + c] = get_pixel_val(plane, naxes, c - dx, r - dy, interpolate);
    if (target != out || out == plane) {
        if (width * height > 0)
            memcpy(plane, target, (size_t)(width * height) * sizeof(float));
        free(target);
    }
    return 0;
}

COORD centre_alignlist(int n, COORD *coords)
{
    double sx = 0.0, sy = 0.0;
    for (int k = 0; k < n; k++) {
        sx += coords[k].xshift;
        sy += coords[k].yshift;
    }
    COORD mean{};
    mean.xshift = sx / n;
    mean.yshift = sy / n;
    for (int k = 0; k < n; k++) {
        coords[k].xshift -= mean.xshift;
        coords[k].yshift -= mean.yshift;
    }
    return mean;
}

float *shift_and_subtract(const float *frame, const float *reference, long naxes[2],
                          float offset, COORD shift, int step)
{
    long width = dimension(naxes[0]), height = dimension(naxes[1]);
    float *out = new_plane(width, height);
    if (out == nullptr)
        return nullptr;
    double sx = step * std::floor(shift.xshift / step + 0.5);
    double sy = step * std::floor(shift.yshift / step + 0.5);
    for (long i = 0; i < width * height; i++)
        out[i] = offset;
    // Shifts of a whole plane or more (or undefined ones) leave no partner.
    if (!(std::fabs(sx) < width && std::fabs(sy) < height))
        return out;
    long dx = (long)sx, dy = (long)sy;
    long x0 = std::max(0L, -dx), x1 = std::min(width, width - dx);
    long y0 = std::max(0L, -dy), y1 = std::min(height, height - dy);
    for (long y = y0; y < y1; y++) {
        const float *f = frame + y * width, *ref = reference + (y + dy) * width + dx;
        float *o = out + y * width;
        for (long x = x0; x < x1; x++)
            o[x] = f[x] - ref[x] + offset;
    }
    return out;
}
