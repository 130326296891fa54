// load_pgm on a stream of 640 x 480 8-bit frames on standard input (the way
// framewatch reads a camera), against the floor of reading the same bytes
// with fread. Frames per second are the items_per_second counters; the
// target is at least 1000 frames per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpegimg/pgm.h"

namespace {

const int width = 640, height = 480, frames = 200;

// A file of `frames` PGM images, put on standard input once.
void prepare_stdin()
{
    static bool done = false;
    if (done)
        return;
    char name[] = "/tmp/pk-pgm-bench-XXXXXX";
    int fd = mkstemp(name);
    std::string header = "P5\n640 480\n255\n";
    std::vector<char> raster((size_t)width * height);
    for (size_t k = 0; k < raster.size(); k++)
        raster[k] = (char)(k * 7 % 251);
    for (int f = 0; f < frames; f++) {
        if (write(fd, header.data(), header.size()) != (ssize_t)header.size() ||
            write(fd, raster.data(), raster.size()) != (ssize_t)raster.size())
            abort();
    }
    unlink(name);
    dup2(fd, 0);
    close(fd);
    rewind(stdin);
    done = true;
}

void BM_load_pgm_stream(benchmark::State &state)
{
    prepare_stdin();
    rewind(stdin);
    long naxes[2];
    int status = 0;
    for (auto _ : state) {
        float *plane = load_pgm(nullptr, naxes, &status);
        if (plane == nullptr) {
            state.PauseTiming();
            rewind(stdin);
            state.ResumeTiming();
            plane = load_pgm(nullptr, naxes, &status);
        }
        benchmark::DoNotOptimize(plane);
        free(plane);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_load_pgm_stream);

// The I/O floor: the same bytes per frame read with fread into a buffer.
void BM_fread_floor(benchmark::State &state)
{
    prepare_stdin();
    rewind(stdin);
    size_t frame_bytes = 15 + (size_t)width * height;
    std::vector<unsigned char> buf(frame_bytes);
    for (auto _ : state) {
        if (fread(buf.data(), 1, frame_bytes, stdin) != frame_bytes) {
            state.PauseTiming();
            rewind(stdin);
            state.ResumeTiming();
            benchmark::DoNotOptimize(fread(buf.data(), 1, frame_bytes, stdin));
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fread_floor);

}  // namespace
