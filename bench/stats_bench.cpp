// Order statistics on a 16-megapixel frame by selection, beside a full sort
// of a copy (the reference each fast row's x_sort is measured against).
#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "imgcore/select.h"
#include "imgcore/stats.h"

using namespace pkbench;

namespace {

// The frame holds 4096 x 4096 = 16777216 floats, so each copy below moves 64 MiB.
const long SIDE = 4096;

// Built on the first call and kept for the whole process, so generating the star field falls
// outside every timed loop and all rows read the same pixels.
const PLANE &field()
{
    static PLANE p = star_field(SIDE, SIDE, 3);
    return p;
}

// What a sort-based implementation does: copy, sort, read the elements.
void BM_full_sort(benchmark::State &state)
{
    // Allocated once, outside the timing; only the copy and the sort are charged to the reference.
    PLANE copy(field().size());
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::copy(field().begin(), field().end(), copy.begin());
        std::sort(copy.begin(), copy.end());
        total += seconds_since(t0);
        benchmark::DoNotOptimize(copy.data());
    }
    // Stores the mean seconds per iteration under "sort", the value the rows below report against,
    // so this row is registered first.
    record_reference("sort", total / state.iterations());
}

void BM_stats_10(benchmark::State &state)
{
    long axes[2] = {SIDE, SIDE};
    float out[10];
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        stats(const_cast<float *>(field().data()), axes, out, 10);
        total += seconds_since(t0);
        benchmark::DoNotOptimize(out);
    }
    report_ratio(state, "sort", total / state.iterations());
}

// Two display clip quantiles (0.5 % and 99.5 %) from one copy.
void BM_two_quantiles(benchmark::State &state)
{
    using namespace imgcore_detail;
    PLANE copy(field().size());
    long n = (long)copy.size();
    // Ranks of the two quantiles: for n = 16777216, n / 200 = 83886 and n - 1 - 83886 = 16693329.
    std::ptrdiff_t idx[2] = {n / 200, n - 1 - n / 200};
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Refreshed every iteration because selection reorders the copy, and a partly ordered
        // buffer would give selection easier input.
        std::copy(field().begin(), field().end(), copy.begin());
        float *first = copy.data(), *last = first + n;
        select_many(first, nan_front(first, last), last, idx, 2);
        total += seconds_since(t0);
        benchmark::DoNotOptimize(copy.data());
    }
    report_ratio(state, "sort", total / state.iterations());
}

void BM_skylevel(benchmark::State &state)
{
    long axes[2] = {SIDE, SIDE};
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(estimate_skylevel(const_cast<float *>(field().data()), axes, 0, 0));
        total += seconds_since(t0);
    }
    report_ratio(state, "sort", total / state.iterations());
}

// Fixed at three iterations; the other rows leave the count to the library.
BENCHMARK(BM_full_sort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stats_10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_two_quantiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_skylevel)->Unit(benchmark::kMillisecond);

}  // namespace
