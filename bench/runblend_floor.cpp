// runblend on 50 frames of 1920 x 1080 8-bit RGB TIFF with the default
// window of 25 frames, as frames per second and as a ratio to the I/O floor:
// reading every frame with read_TIFF and writing a raster of its size with
// write_TIFF, the same library calls with nothing in between.
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <sys/resource.h>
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

#include "tiffgra/tiffgra.h"

namespace fs = std::filesystem;

namespace {

const int width = 1920, height = 1080, frames = 50, rounds = 3;

// Frame 7 becomes f007.tif.
std::string frame_name(int f)
{
    char name[32];
    snprintf(name, sizeof name, "f%03d.tif", f);
    return name;
}

// Noise over a gradient with a bright block moving across.
void write_frames()
{
    // One raster serves every frame; each pixel is overwritten before every write.
    RGB8_IMAGE *img = create_TIFF(width, height);
    uint32_t s = 7;
    for (int f = 0; f < frames; f++) {
        for (int r = 0; r < height; r++)
            for (int c = 0; c < width; c++) {
                s = s * 1664525u + 1013904223u;
                unsigned char *p = img->pixels + 3 * ((size_t)r * width + c);
                // The block is a 64 x 64 tile in rows 512 to 575. Its tile column is f % 30, so it
                // moves one tile per frame and wraps after 30; frame 31 puts it at columns 64 to
                // 127.
                bool block = c / 64 == f % 30 && r / 64 == 8;
                // The gradient r / 20 runs 0 to 53 and the top five bits of s add 0 to 31, so v is
                // at most 20 + 53 + 31 + 150 = 254.
                int v = 20 + r / 20 + (int)(s >> 27) + (block ? 150 : 0);
                p[0] = (unsigned char)v;
                p[1] = (unsigned char)(v + 5);
                p[2] = (unsigned char)(v + 20);
            }
        if (write_TIFF(frame_name(f).c_str(), img) != 0) {
            fprintf(stderr, "cannot write %s\n", frame_name(f).c_str());
            exit(1);
        }
    }
    destroy_TIFF8(img);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads each frame and writes a blank raster of the size just read under a floor_ name. The
// allocations and frees fall inside the timing, and the outputs are removed after it.
double time_floor()
{
    auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; f++) {
        RGB_IMAGE *in = read_TIFF(frame_name(f).c_str());
        // A raster is made only when the read succeeded, and a failed read or write ends the
        // bench.
        RGB8_IMAGE *out = in != nullptr ? create_TIFF(in->width, in->height) : nullptr;
        if (out == nullptr || write_TIFF(("floor_" + frame_name(f)).c_str(), out) != 0) {
            fprintf(stderr, "floor run failed at frame %d\n", f);
            exit(1);
        }
        destroy_TIFF(in);
        destroy_TIFF8(out);
    }
    double t = seconds_since(t0);
    for (int f = 0; f < frames; f++)
        fs::remove("floor_" + frame_name(f));
    return t;
}

struct TIMING {
    // Starting at 1e30 lets the first real run replace it.
    double seconds = 1e30;
    long minor_faults = 0;
};

TIMING time_tool()
{
    std::string tool = std::string(PK_BIN_DIR) + "/runblend";
    // All names are stored before any pointer into them is taken, so argv's pointers stay valid
    // until execv.
    std::vector<std::string> names;
    for (int f = 0; f < frames; f++)
        names.push_back(frame_name(f));
    std::vector<char *> argv = {tool.data()};
    for (std::string &n : names)
        argv.push_back(n.data());
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    struct rusage usage {};
    // wait4 returns the child's own resource use, so the minor faults are runblend's, not this
    // process's.
    wait4(pid, &wstatus, 0, &usage);
    TIMING t;
    t.seconds = seconds_since(t0);
    t.minor_faults = usage.ru_minflt;
    // Success needs a zero exit and the W0012_ output of the last frame. All such outputs are then
    // removed so the next round starts clean.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || !fs::exists("W0012_" + frame_name(frames - 1))) {
        fprintf(stderr, "runblend failed\n");
        exit(1);
    }
    for (int f = 0; f < frames; f++)
        fs::remove("W0012_" + frame_name(f));
    return t;
}

}  // namespace

int main()
{
    write_frames();
    double floor = 1e30;
    TIMING tool;
    // Floor and tool alternate so both see similar machine load in each round.
    for (int r = 0; r < rounds; r++) {
        floor = std::min(floor, time_floor());
        TIMING t = time_tool();
        // The whole TIMING of the fastest run is kept, so its fault count belongs to that same
        // run.
        if (t.seconds < tool.seconds)
            tool = t;
    }
    for (int f = 0; f < frames; f++)
        fs::remove(frame_name(f));
    printf("runblend, %d frames of %d x %d RGB, window 25: %.1f frames/s, %.0f minor faults/frame\n",
           frames, width, height, frames / tool.seconds, (double)tool.minor_faults / frames);
    printf("read_TIFF + write_TIFF floor: %.1f frames/s; runblend time / floor %.2f\n",
           frames / floor, tool.seconds / floor);
    return 0;
}
