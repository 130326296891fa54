// Aperture photometry per star on a 16-megapixel frame (annulus and box-strip
// sky, aperture radius 5, annulus 8 .. 12, recentring on), and the brightest
// pixel search on a 640 x 480 video difference frame beside the plain
// one-pass loop (the reference of x_scalar).
#include <vector>

#include "bench_support.h"
#include "imgcore/photometry.h"

using namespace pkbench;

namespace {

const long SIDE = 4096;
const long VIDEO_W = 640, VIDEO_H = 480;

const PLANE &field()
{
    static PLANE p = star_field(SIDE, SIDE, 5);
    return p;
}

const PLANE &video_frame()
{
    static PLANE p = star_field(VIDEO_W, VIDEO_H, 11);
    return p;
}

// Centres on a grid clear of the edges, so every method-0 request measures.
std::vector<long> star_positions()
{
    std::vector<long> pos;
    for (long y = 64; y < SIDE - 64; y += 128)
        for (long x = 64; x < SIDE - 64; x += 128)
            pos.push_back(x + y * SIDE);
    return pos;
}

void BM_aperture_photom(benchmark::State &state)
{
    long axes[2] = {SIDE, SIDE};
    float *plane = const_cast<float *>(field().data());
    std::vector<long> pos = star_positions();
    for (auto _ : state) {
        double total = 0;
        for (long p : pos) {
            PHOTOM_APER a{};
            a.method = (int)state.range(0);
            a.recentre = 1;
            a.x = p % SIDE;
            a.y = p / SIDE;
            a.r_aperture = 5;
            a.r_sky_inner = 8;
            a.r_sky_outer = 12;
            a.saturation = 60000;
            aperture_photom(plane, axes, &a);
            total += a.flux;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * (long)pos.size());
}

// The obvious scan: one running maximum with its index.
void BM_maxpix_scalar(benchmark::State &state)
{
    const PLANE &p = video_frame();
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        float hi = -1e8f;
        long at = 0;
        for (long i = 0; i < (long)p.size(); i++)
            if (p[i] > hi) {
                hi = p[i];
                at = i;
            }
        benchmark::DoNotOptimize(hi);
        benchmark::DoNotOptimize(at);
        total += seconds_since(t0);
    }
    record_reference("scalar", total / state.iterations());
    state.SetItemsProcessed(state.iterations() * (long)p.size());
}

void BM_maxpix_pos(benchmark::State &state)
{
    long axes[2] = {VIDEO_W, VIDEO_H};
    float *plane = const_cast<float *>(video_frame().data());
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(maxpix_pos(plane, axes, nullptr));
        total += seconds_since(t0);
    }
    report_ratio(state, "scalar", total / state.iterations());
    state.SetItemsProcessed(state.iterations() * VIDEO_W * VIDEO_H);
}

BENCHMARK(BM_aperture_photom)->ArgName("method")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_maxpix_scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_maxpix_pos)->Unit(benchmark::kMicrosecond);

}  // namespace
