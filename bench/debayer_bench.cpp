// Full-resolution demosaicing of a 24-megapixel raw frame (6000 x 4000),
// reported in pixels per second (target: at least 100 M/s).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bayer/bayer.h"

namespace {

void BM_debayer_all_24mp(benchmark::State &state)
{
    long naxes[2] = {6000, 4000};
    size_t n = naxes[0] * naxes[1];
    std::vector<float> raw(n), r(n), g(n), b(n), l(n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(500, 4000);
    for (float &v : raw)
        v = value(rng);
    for (auto _ : state) {
        debayer_all(raw.data(), naxes, CAMERA_RGGB, r.data(), g.data(), b.data(), l.data(), 1.0f,
                    1.0f, 1.0f);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

BENCHMARK(BM_debayer_all_24mp)->Unit(benchmark::kMillisecond);

}  // namespace
