// Median filter, Gaussian smoothing and noise reduction on big frames,
// beside a naive per-window selection and scipy.ndimage. Each reference runs
// just before the operation it is compared with; the operation's row shows
// x_<reference> = reference time / own time.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "imgcore/filters.h"

using namespace pkbench;

namespace {

// The median frame is smaller because the naive reference is slow.
const long MEDIAN_SIDE = 2048;
const long GAUSS_SIDE = 4096;

// Built once, on first use, and shared by every benchmark that reads it.
const PLANE &median_field()
{
    static PLANE p = star_field(MEDIAN_SIDE, MEDIAN_SIDE, 1);
    return p;
}

const PLANE &gauss_field()
{
    static PLANE p = star_field(GAUSS_SIDE, GAUSS_SIDE, 2);
    return p;
}

// Every window gathered and selected from scratch with nth_element (the
// field holds no NaN, so plain selection is exact here).
void naive_median(const float *in, float *out, long w, long h, long r)
{
    // Sized for a full window, but windows are clipped at the edges and m counts what was
    // gathered. For r = 1 at a corner, m = 4 and element 2 is taken: the upper of the two middle
    // values.
    std::vector<float> window((2 * r + 1) * (2 * r + 1));
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++) {
            long m = 0;
            for (long xx = std::max(0L, x - r); xx <= std::min(w - 1, x + r); xx++)
                for (long yy = std::max(0L, y - r); yy <= std::min(h - 1, y + r); yy++)
                    window[m++] = in[xx + yy * w];
            std::nth_element(window.begin(), window.begin() + m / 2, window.begin() + m);
            out[x + y * w] = window[m / 2];
        }
}

std::string median_name(long r)
{
    return "median_r" + std::to_string(r);
}

void BM_median_naive(benchmark::State &state)
{
    // Each radius overwrites the "naive" reference; register_median runs it just before img_filt
    // of the same radius.
    long r = state.range(0);
    PLANE out(median_field().size());
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        naive_median(median_field().data(), out.data(), MEDIAN_SIDE, MEDIAN_SIDE, r);
        total += seconds_since(t0);
        benchmark::DoNotOptimize(out.data());
    }
    record_reference("naive", total / state.iterations());
}

void BM_median_scipy(benchmark::State &state)
{
    // e.g. r = 5 gives size 11.
    long size = 2 * state.range(0) + 1;
    run_scipy(state, median_field(), MEDIAN_SIDE, MEDIAN_SIDE,
              "ndi.median_filter(a, size=" + std::to_string(size) + ", mode='constant')", "scipy");
}

void BM_median_img_filt(benchmark::State &state)
{
    long r = state.range(0);
    long axes[2] = {MEDIAN_SIDE, MEDIAN_SIDE};
    float *in = const_cast<float *>(median_field().data());
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // img_filt's malloc'd result is freed inside the loop, so its allocation is part of the
        // timed call.
        float *out = img_filt(in, axes, (int)r, FILT_MEDIAN);
        total += seconds_since(t0);
        free(out);
    }
    double own = total / state.iterations();
    report_ratio(state, "naive", own);
    report_ratio(state, "scipy", own);
    // Stored as median_r<r> so the r = 10 run can find r = 5. This relies on register_all
    // registering radius 5 before 10. The window area grows 441 / 121 ≈ 3.6 times.
    record_reference(median_name(r), own);
    auto r5 = references().find(median_name(5));
    if (r == 10 && r5 != references().end())
        state.counters["growth_from_r5"] = own / r5->second;  // wanted below 2.5
}

// One radius after the other, each reference just before our filter.
void register_median(long r)
{
    // References run once; scipy's time is measured inside Python, so it uses manual time.
    benchmark::RegisterBenchmark("median_naive", BM_median_naive)
        ->Arg(r)->ArgName("r")->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("median_scipy", BM_median_scipy)
        ->Arg(r)->ArgName("r")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("median_img_filt", BM_median_img_filt)
        ->Arg(r)->ArgName("r")->Unit(benchmark::kMillisecond);
}

std::string gauss_scipy(double sigma)
{
    // std::to_string gives e.g. "1.000000".
    return "ndi.gaussian_filter(a, " + std::to_string(sigma) + ", truncate=5.0, mode='constant')";
}

void BM_gauss_scipy(benchmark::State &state)
{
    // Benchmark arguments are integers, so sigma is passed times ten: 25 means 2.5.
    double sigma = state.range(0) / 10.0;
    run_scipy(state, gauss_field(), GAUSS_SIDE, GAUSS_SIDE, gauss_scipy(sigma), "scipy");
}

void BM_gauss_filter(benchmark::State &state)
{
    double sigma = state.range(0) / 10.0;
    long axes[2] = {GAUSS_SIDE, GAUSS_SIDE};
    // The kernel is built outside the timed loop and freed after it, coefficients first.
    FILTER *kernel = gen_filter(FILTER_GAUSS, sigma);
    float *in = const_cast<float *>(gauss_field().data());
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        float *out = filter(in, axes, kernel, 0);
        total += seconds_since(t0);
        free(out);
    }
    free(kernel->coeffs);
    free(kernel);
    report_ratio(state, "scipy", total / state.iterations());
}

// The noise reducer's work in scipy: both smoothings and the selection.
void BM_denoise_scipy(benchmark::State &state)
{
    // Per pixel: where the sigma 1 smoothing is below 1005, the sigma 2.5 smoothing is taken; from
    // 1005 to 1010, the sigma 1 one; above that, the raw pixel. E.g. g1 = 1003 takes g2.
    run_scipy(state, gauss_field(), GAUSS_SIDE, GAUSS_SIDE,
              "(lambda g1, g2: np.where(1005 > g1, g2, np.where(1010 > g1, g1, a)))(" + gauss_scipy(1.0) +
                  ", " + gauss_scipy(2.5) + ")",
              "scipy");
}

void BM_denoise(benchmark::State &state)
{
    long axes[2] = {GAUSS_SIDE, GAUSS_SIDE};
    const PLANE &field = gauss_field();
    double total = 0;
    for (auto _ : state) {
        // A fresh copy is made before the clock starts, so copying is not timed and each call gets
        // untouched input.
        float *in = static_cast<float *>(malloc(field.size() * sizeof(float)));
        std::memcpy(in, field.data(), field.size() * sizeof(float));
        auto t0 = std::chrono::steady_clock::now();
        float *out = denoise(in, axes, 1000.0f, 10.0f, 1, 0.5f);
        total += seconds_since(t0);
        free(out);
    }
    report_ratio(state, "scipy", total / state.iterations());
}

// The order matters: each op's x_ counter reads the reference recorded by the run just before it,
// as "scipy" and "naive" are overwritten each time.
int register_all()
{
    for (long r : {1, 5, 10})
        register_median(r);
    for (long sigma10 : {10, 25}) {
        benchmark::RegisterBenchmark("gauss_scipy", BM_gauss_scipy)
            ->Arg(sigma10)->ArgName("sigma_x10")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("gauss_filter", BM_gauss_filter)
            ->Arg(sigma10)->ArgName("sigma_x10")->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("denoise_scipy", BM_denoise_scipy)
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("denoise", BM_denoise)->Unit(benchmark::kMillisecond);
    return 0;
}

// A namespace-scope initializer, so the registration runs during static initialization, before the
// benchmark main runs the benchmarks.
const int registered = register_all();

}  // namespace
