// The renderer against its floor: save_jpeg of a 4096 x 4096 grey plane at
// quality 95, beside libgd encoding an already filled truecolour image of
// the same size to a file. Both include opening and closing the file.
// Prints the ratio of the two (target: at most 1.2).
//
// save_jpeg creates and releases a 64 MB canvas on every call; glibc hands
// the freed rows back to the kernel, so each call faults the canvas in anew,
// which on a virtual machine costs more than the encoding. The last run
// repeats save_jpeg with glibc told to keep freed memory (as a frame loop
// of a tool could ask for), which leaves the renderer's own work.
//
// This program has a main of its own (it takes precedence over
// benchmark_main) so that it can print the ratio after the runs.
#include <benchmark/benchmark.h>
#include <gd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "imgcore/memory.h"
#include "jpegimg/jpeg.h"

namespace {

const long side = 4096;
const int quality = 95;

// A sky of 1000 counts with noise of 30 and a slope across the frame,
// shown from 900 to 1400: what the tools hand the renderer.
const std::vector<float> &sky_plane()
{
    static std::vector<float> plane = [] {
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 30.0f);
        std::vector<float> v((size_t)(side * side));
        for (long y = 0; y < side; y++)
            for (long x = 0; x < side; x++)
                v[(size_t)(x + y * side)] = 1000.0f + 0.02f * (float)(x + y) + noise(rng);
        return v;
    }();
    return plane;
}

void BM_save_jpeg_4096(benchmark::State &state)
{
    const float *p = sky_plane().data();
    long naxes[2] = {side, side};
    JPEGINFO info{};
    info.quality = quality;
    info.min = 900;
    info.max = 1400;
    info.background = 0xC0C0C0;
    for (auto _ : state)
        if (save_jpeg(p, p, p, naxes, &info, "bench_save.jpg") != 0)
            state.SkipWithError("save_jpeg failed");
}

void BM_save_jpeg_4096_heap_kept(benchmark::State &state)
{
    keep_freed_planes();
    BM_save_jpeg_4096(state);
}

void BM_gdImageJpeg_floor_4096(benchmark::State &state)
{
    gdImagePtr im = gdImageCreateTrueColor((int)side, (int)side);
    const std::vector<float> &p = sky_plane();
    for (long y = 0; y < side; y++)
        for (long x = 0; x < side; x++) {
            float t = (p[(size_t)(x + y * side)] - 900.0f) * (256.0f / 500.0f);
            int v = t < 0 ? 0 : t > 255 ? 255 : (int)t;
            im->tpixels[y][x] = v * 0x010101;
        }
    for (auto _ : state) {
        FILE *f = fopen("bench_floor.jpg", "wb");
        gdImageJpeg(im, f, quality);
        fclose(f);
    }
    gdImageDestroy(im);
}

BENCHMARK(BM_save_jpeg_4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_gdImageJpeg_floor_4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Last: the allocator setting stays for the rest of the process.
BENCHMARK(BM_save_jpeg_4096_heap_kept)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The console report, keeping the real time per iteration of every run.
class RATIO_REPORTER : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RATIO_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double floor = reporter.ms["BM_gdImageJpeg_floor_4096"];
    struct {
        const char *name, *what;
    } runs[] = {{"BM_save_jpeg_4096", "fresh canvas each call"},
                {"BM_save_jpeg_4096_heap_kept", "freed memory kept"}};
    for (const auto &r : runs)
        if (reporter.ms[r.name] > 0 && floor > 0)
            printf("save_jpeg / gdImageJpeg floor, 4096 x 4096 grey at quality %d, %s: %.3f "
                   "(target <= 1.2)\n",
                   quality, r.what, reporter.ms[r.name] / floor);
    benchmark::Shutdown();
    return 0;
}
