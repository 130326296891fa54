// reelview on a 640 x 480 8-bit SER video: frames per second, as a ratio to
// the encoding floor (libgd writing one of reelview's own pictures, decoded
// into a truecolour image once, as a quality-95 JPEG file per image).
//
// It also shows what reelview's allocator setting buys: reelview's frame
// loop (read, window update, difference, extremes, save_jpeg) runs in a
// child process once with glibc's defaults and once with freed memory kept,
// at 640 x 480 and at 2560 x 1920, reporting frames per second and minor
// page faults per image.
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <gd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jpegimg/jpeg.h"
#include "imgcore/memory.h"
#include "video/ser.h"
#include "video/video.h"

namespace fs = std::filesystem;

namespace {

const int rounds = 3;

struct VIDEO {
    std::string path;
    int width, height, frames;
    int images() const { return frames - 15; }
};

void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int k = 0; k < bytes; k++)
        out.push_back((char)(value >> (8 * k) & 0xff));
}

// Sky of 60 with noise and a bright disc drifting across: a difference
// frame with both grain and structure for the encoder.
VIDEO write_video(const std::string &name, int width, int height, int frames)
{
    VIDEO v = {fs::absolute(name).string(), width, height, frames};
    FILE *file = fopen(v.path.c_str(), "wb");
    std::string out = "LUCAM-RECORDER";
    for (int32_t field : {1, 0, 1, width, height, 8, frames})
        put_le(out, (uint32_t)field, 4);
    out.resize(178 - 16, '\0');
    int64_t start = 638084635851234567LL;
    put_le(out, (uint64_t)start, 8);
    put_le(out, (uint64_t)start, 8);
    bool ok = file != nullptr && fwrite(out.data(), 1, out.size(), file) == out.size();
    uint32_t s = 12345;
    double r = height / 10.0;
    std::string frame((size_t)width * height, '\0');
    for (int f = 0; f < frames && ok; f++) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                s = s * 1664525u + 1013904223u;
                double dx = x - width / 6.0 - 2.0 * f, dy = y - height / 2.0;
                frame[(size_t)y * width + x] =
                    (char)(60 + (int)(s >> 28) + (dx * dx + dy * dy < r * r ? 150 : 0));
            }
        ok = fwrite(frame.data(), 1, frame.size(), file) == frame.size();
    }
    out.clear();
    for (int f = 0; f < frames; f++)
        put_le(out, (uint64_t)(start + f * 333333LL), 8);
    ok = ok && fwrite(out.data(), 1, out.size(), file) == out.size();
    if (file == nullptr || fclose(file) != 0 || !ok) {
        fprintf(stderr, "cannot write %s\n", v.path.c_str());
        exit(1);
    }
    return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct TIMING {
    double seconds = 1e30;
    long minor_faults = 0;
};

TIMING best(TIMING a, TIMING b)
{
    return a.seconds <= b.seconds ? a : b;
}

// Encodes the picture once per image of the video.
double time_floor(const std::string &picture, int images)
{
    FILE *in = fopen(picture.c_str(), "rb");
    gdImagePtr im = in != nullptr ? gdImageCreateFromJpeg(in) : nullptr;
    if (in != nullptr)
        fclose(in);
    if (im == nullptr) {
        fprintf(stderr, "cannot read %s\n", picture.c_str());
        exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < images; i++) {
        FILE *f = fopen("floor.jpg", "wb");
        gdImageJpeg(im, f, 95);
        fclose(f);
    }
    double t = seconds_since(t0);
    gdImageDestroy(im);
    fs::remove("floor.jpg");
    return t;
}

// Runs child() in a forked process inside a fresh dir, checks that it wrote
// `images` files, and returns its wall time and minor page faults. The
// directory is left for the caller.
template <typename F>
TIMING time_child(const std::string &dir, int images, F child)
{
    fs::remove_all(dir);
    fs::create_directory(dir);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        _exit(child());
    }
    int wstatus = 0;
    struct rusage usage {};
    wait4(pid, &wstatus, 0, &usage);
    TIMING t;
    t.seconds = seconds_since(t0);
    t.minor_faults = usage.ru_minflt;
    long written = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || written != images) {
        fprintf(stderr, "run in %s failed or wrote %ld of %d images\n", dir.c_str(), written, images);
        exit(1);
    }
    return t;
}

TIMING time_tool(const VIDEO &v)
{
    std::string tool = std::string(PK_BIN_DIR) + "/reelview";
    return time_child("tool", v.images(), [&] {
        execl(tool.c_str(), tool.c_str(), v.path.c_str(), (char *)nullptr);
        return 127;
    });
}

// reelview's frame loop, in process, with or without its allocator setting.
TIMING time_loop(const VIDEO &v, bool keep_freed)
{
    TIMING t = time_child("loop", v.images(), [&] {
        if (keep_freed)
            keep_freed_planes();
        FILE *in = fopen(v.path.c_str(), "r");
        SERHDR hdr;
        if (in == nullptr || read_SER_header(&hdr, in) != 0)
            return 1;
        FRAMEAVERAGE *fa = init_frameaverage(15, hdr.width, hdr.height);
        long naxes[2] = {hdr.width, hdr.height};
        for (int i = 0; i < hdr.frame_count; i++) {
            next_frame(fa, read_SER_frame(&hdr, i, in));
            float *diff = difference_frame(fa, 15);
            if (diff == nullptr)
                continue;
            JPEGINFO info{};
            info.quality = 95;
            info.min = *std::min_element(diff, diff + naxes[0] * naxes[1]);
            info.max = *std::max_element(diff, diff + naxes[0] * naxes[1]);
            info.background = 0xC0C0C0;
            char name[32];
            snprintf(name, sizeof name, "out_%08d.jpg", i);
            save_jpeg(diff, diff, diff, naxes, &info, name);
            free(diff);
        }
        free_frameaverage(fa);
        fclose(in);
        return 0;
    });
    fs::remove_all("loop");
    return t;
}

void allocator_effect(const VIDEO &v)
{
    TIMING defaults, kept;
    for (int r = 0; r < rounds; r++) {
        defaults = best(defaults, time_loop(v, false));
        kept = best(kept, time_loop(v, true));
    }
    int n = v.images();
    printf("frame loop %d x %d, glibc defaults: %.1f frames/s, %.0f minor faults/image; "
           "freed memory kept: %.1f frames/s, %.0f minor faults/image; speed-up %.2f\n",
           v.width, v.height, n / defaults.seconds, (double)defaults.minor_faults / n,
           n / kept.seconds, (double)kept.minor_faults / n, defaults.seconds / kept.seconds);
}

}  // namespace

int main()
{
    VIDEO small = write_video("bench.ser", 640, 480, 215);
    TIMING tool;
    double floor = 1e30;
    for (int r = 0; r < rounds; r++) {
        tool = best(tool, time_tool(small));
        if (r == 0)
            fs::copy_file("tool/out_00000100.jpg", "picture.jpg");
        floor = std::min(floor, time_floor("picture.jpg", small.images()));
    }
    fs::remove_all("tool");
    fs::remove("picture.jpg");
    int n = small.images();
    printf("reelview, %d frames of 640 x 480 8-bit (%d images): %.1f frames/s, %.0f minor faults/image\n",
           small.frames, n, n / tool.seconds, (double)tool.minor_faults / n);
    printf("libgd encoding floor: %.1f images/s; reelview time / floor %.2f\n", n / floor,
           tool.seconds / floor);
    allocator_effect(small);
    fs::remove(small.path);
    VIDEO large = write_video("large.ser", 2560, 1920, 40);
    allocator_effect(large);
    fs::remove(large.path);
    return 0;
}
