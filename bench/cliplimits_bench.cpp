// Display clip levels of a 24-megapixel frame by selection, beside a full
// sort of the same copy (x_sort) and numpy.percentile of the same two levels
// run through Debian's python3 (x_numpy, timed inside Python around the
// percentile call only; skipped when numpy is not installed).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "imgcore/stretch.h"

using namespace pkbench;

namespace {

const long W = 6000, H = 4000;
const float FRAC = 0.001f;  // the usual display cut: 0.1 % at each end

const PLANE &field()
{
    static PLANE p = star_field(W, H, 11);
    return p;
}

// What the sort-based original does: copy, sort, read two elements.
void BM_full_sort(benchmark::State &state)
{
    PLANE copy(field().size());
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::copy(field().begin(), field().end(), copy.begin());
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy[(size_t)(FRAC * copy.size())]);
        total += seconds_since(t0);
    }
    record_reference("sort", total / state.iterations());
}

bool have_numpy()
{
    static int found = -1;
    if (found < 0)
        found = std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
    return found == 1;
}

// Seconds numpy.percentile takes for the two levels (the elements, not
// interpolated, as cliplimits picks them); -1 when it cannot be run.
double numpy_seconds()
{
    namespace fs = std::filesystem;
    std::string stem = "pk_clip_" + std::to_string(getpid());
    fs::path raw = fs::temp_directory_path() / (stem + ".raw");
    fs::path script = fs::temp_directory_path() / (stem + ".py");
    FILE *f = fopen(raw.c_str(), "wb");
    if (f == nullptr)
        return -1;
    fwrite(field().data(), sizeof(float), field().size(), f);
    fclose(f);
    f = fopen(script.c_str(), "w");
    if (f == nullptr)
        return -1;
    fprintf(f,
            "import sys, time\nimport numpy as np\n"
            "a = np.fromfile(sys.argv[1], dtype=np.float32)\n"
            "t0 = time.perf_counter()\n"
            "lo, hi = np.percentile(a, [%.6f, %.6f], method='lower')\n"
            "print(time.perf_counter() - t0)\n",
            100.0 * FRAC, 100.0 * (1.0 - FRAC));
    fclose(f);
    std::string command = "/usr/bin/python3 " + script.string() + " " + raw.string();
    double seconds = -1;
    if (FILE *p = popen(command.c_str(), "r")) {
        if (fscanf(p, "%lf", &seconds) != 1)
            seconds = -1;
        pclose(p);
    }
    fs::remove(raw);
    fs::remove(script);
    return seconds;
}

void BM_numpy_percentile(benchmark::State &state)
{
    if (!have_numpy()) {
        state.SkipWithError("python3-numpy is not installed: no numpy ratio");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        double s = numpy_seconds();
        if (s < 0) {
            state.SkipWithError("numpy run failed");
            return;
        }
        state.SetIterationTime(s);
        total += s;
    }
    record_reference("numpy", total / state.iterations());
}

// Arg: the level type (0 symmetric cut, 1 below the median and 99 %, 2 deep black).
void BM_cliplimits(benchmark::State &state)
{
    long naxes[2] = {W, H};
    int type = (int)state.range(0);
    float lo = 0, hi = 0;
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        cliplimits(const_cast<float *>(field().data()), naxes, FRAC, &lo, &hi, type);
        total += seconds_since(t0);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    double own = total / state.iterations();
    report_ratio(state, "sort", own);
    report_ratio(state, "numpy", own);
}

BENCHMARK(BM_full_sort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_numpy_percentile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_cliplimits)->Arg(0)->Arg(1)->Arg(2)->ArgName("type")->Unit(benchmark::kMillisecond);

}  // namespace
