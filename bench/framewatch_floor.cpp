// framewatch on 2000 frames of 640 x 480 8-bit PGM from standard input:
// frames per second, as a ratio to the reading floor (load_pgm alone reading
// the same stream in the same run). The target is within 1.5x of reading.
// The stream is sky with noise and one short flash, so that every frame from
// the 32nd on is examined and the run dumps once.
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imgcore/memory.h"
#include "jpegimg/pgm.h"

namespace fs = std::filesystem;

namespace {

const int width = 640, height = 480, frames = 2000, rounds = 3;

void write_stream(const std::string &path)
{
    FILE *out = fopen(path.c_str(), "wb");
    std::string header = "P5\n640 480\n255\n";
    std::vector<unsigned char> raster((size_t)width * height);
    uint32_t s = 4242;
    bool ok = out != nullptr;
    for (int f = 0; f < frames && ok; f++) {
        for (size_t k = 0; k < raster.size(); k++) {
            s = s * 1664525u + 1013904223u;
            raster[k] = (unsigned char)(40 + (s >> 28));
        }
        if (f == 1000)
            raster[(size_t)240 * width + 320] = 250;
        ok = fwrite(header.data(), 1, header.size(), out) == header.size() &&
             fwrite(raster.data(), 1, raster.size(), out) == raster.size();
    }
    if (out == nullptr || fclose(out) != 0 || !ok) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs child() in a forked process with the stream on standard input and
// returns its wall time; a failing child ends the benchmark.
template <typename F>
double time_child(const std::string &stream, F child)
{
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(stream.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            _exit(126);
        close(fd);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        _exit(child());
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    double t = seconds_since(t0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        fprintf(stderr, "benchmark child failed\n");
        exit(1);
    }
    return t;
}

double time_reading(const std::string &stream)
{
    return time_child(stream, [] {
        keep_freed_planes();  // as framewatch does
        long naxes[2];
        int status = 0, count = 0;
        float *plane;
        while ((plane = load_pgm(nullptr, naxes, &status)) != nullptr) {
            free(plane);
            count++;
        }
        return count == frames ? 0 : 1;
    });
}

double time_tool(const std::string &stream)
{
    std::string tool = std::string(PK_BIN_DIR) + "/framewatch";
    fs::remove_all("watch");
    fs::create_directory("watch");
    double t = time_child(stream, [&] {
        if (chdir("watch") != 0)
            return 126;
        execl(tool.c_str(), tool.c_str(), "-I", (char *)nullptr);
        return 127;
    });
    if (!fs::exists("watch/out_00000000.jpg")) {
        fprintf(stderr, "framewatch did not dump the flash\n");
        exit(1);
    }
    fs::remove_all("watch");
    return t;
}

}  // namespace

int main()
{
    std::string stream = fs::absolute("frames.pgm").string();
    write_stream(stream);
    double tool = 1e30, reading = 1e30;
    for (int r = 0; r < rounds; r++) {
        tool = std::min(tool, time_tool(stream));
        reading = std::min(reading, time_reading(stream));
    }
    fs::remove(stream);
    printf("framewatch -I, %d frames of %d x %d 8-bit: %.0f frames/s\n", frames, width, height,
           frames / tool);
    printf("load_pgm reading floor: %.0f frames/s; framewatch time / floor %.2f (target 1.5)\n",
           frames / reading, tool / reading);
    return 0;
}
