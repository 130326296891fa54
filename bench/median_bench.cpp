// median by selection against the full sort of the same copy it replaces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "imgcore/arith.h"

namespace {

const int count = 16 * 1024 * 1024;

const std::vector<float> &noisy_values()
{
    // Built once per process on the first call, from a fixed seed of 1, so both benchmarks and
    // every run see the same 16 Mi values.
    static std::vector<float> values = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> sky(1000.0f, 30.0f);
        std::vector<float> v(count);
        for (float &x : v)
            x = sky(rng);
        return v;
    }();
    return values;
}

void BM_median_selection(benchmark::State &state)
{
    std::vector<float> v = noisy_values();
    for (auto _ : state)
        benchmark::DoNotOptimize(median(v.data(), count));
}

void BM_median_full_sort(benchmark::State &state)
{
    const std::vector<float> &v = noisy_values();
    for (auto _ : state) {
        // The copy is inside the timed loop, so each iteration's time includes copying 64 MiB as
        // well as the sort.
        std::vector<float> copy(v);
        std::sort(copy.begin(), copy.end());
        // With an even count this takes index 8388608, the upper of the two middle values.
        benchmark::DoNotOptimize(copy[count / 2]);
    }
}

BENCHMARK(BM_median_selection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_median_full_sort)->Unit(benchmark::kMillisecond);

}  // namespace
