// reelsplit on a 1000-frame 640 x 480 16-bit SER video, as a ratio to the I/O
// floor: writing the same number of 16-bit FITS frames of that size with
// plain CFITSIO calls from 16-bit buffers. Target: ratio <= 1.3.
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <fitsio.h>
#include <sys/stat.h>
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

namespace fs = std::filesystem;

namespace {

const int width = 640, height = 480, frames = 1000, rounds = 3;

// Appends the low `bytes` bytes of value, least significant first; 640 with 4 bytes gives 0x80
// 0x02 0x00 0x00.
void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int k = 0; k < bytes; k++)
        out.push_back((char)(value >> (8 * k) & 0xff));
}

// The header is the 14-character id and seven 4-byte fields (42 bytes), zero-padded to 162 bytes,
// then two 8-byte times, 178 bytes in all. After it come the frames of 16-bit pixels and a trailer
// of one 8-byte time per frame.
void write_video(const std::string &path)
{
    std::string head;
    std::string id = "LUCAM-RECORDER";
    head += id;
    for (int32_t v : {1, 0, 1, width, height, 16, frames})
        put_le(head, (uint32_t)v, 4);
    // Padding to 162 makes the two 8-byte times end the header at byte 178.
    head.resize(178 - 16, '\0');
    int64_t start = 638084635851234567LL;
    put_le(head, (uint64_t)start, 8);
    put_le(head, (uint64_t)start, 8);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(head.data(), 1, head.size(), f);
    std::vector<uint16_t> frame((size_t)width * height);
    for (int i = 0; i < frames; i++) {
        for (size_t k = 0; k < frame.size(); k++)
            frame[k] = (uint16_t)((k * 13 + i * 101) & 0xffff);
        fwrite(frame.data(), 2, frame.size(), f);
    }
    std::string trailer;
    for (int i = 0; i < frames; i++)
        put_le(trailer, (uint64_t)(start + i * 333333LL), 8);
    fwrite(trailer.data(), 1, trailer.size(), f);
    fclose(f);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Only the write loop is timed; emptying the directory before and after stays outside the clock.
double time_floor(const std::string &dir)
{
    fs::remove_all(dir);
    fs::create_directory(dir);
    std::vector<uint16_t> frame((size_t)width * height, 1234);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; i++) {
        char name[64];
        // The directory is emptied first because ffinit without a leading "!" will not replace a
        // file that already exists.
        snprintf(name, sizeof name, "%s/floor_%05d.fit", dir.c_str(), i);
        fitsfile *f = nullptr;
        int status = 0;
        long naxes[2] = {width, height}, first[2] = {1, 1};
        ffinit(&f, name, &status);
        ffcrim(f, USHORT_IMG, 2, naxes, &status);
        ffppx(f, TUSHORT, first, (LONGLONG)frame.size(), frame.data(), &status);
        ffclos(f, &status);
        // CFITSIO calls skip their work once status is nonzero, so one check after the close
        // covers all four calls.
        if (status != 0) {
            ffrprt(stderr, status);
            exit(1);
        }
    }
    double s = seconds_since(t0);
    fs::remove_all(dir);
    return s;
}

// The clock includes fork and exec, as a shell launch would; the child writes its frames into dir.
double time_reelsplit(const std::string &video, const std::string &dir)
{
    fs::remove_all(dir);
    fs::create_directory(dir);
    std::string tool = std::string(PK_BIN_DIR) + "/reelsplit";
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl(tool.c_str(), tool.c_str(), video.c_str(), (char *)nullptr);
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    double s = seconds_since(t0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        fprintf(stderr, "reelsplit failed\n");
        exit(1);
    }
    fs::remove_all(dir);
    return s;
}

}  // namespace

int main()
{
    // The path is made absolute because the child runs from inside the split directory.
    std::string video = fs::absolute("bench.ser").string();
    write_video(video);
    double best_floor = 1e30, best_tool = 1e30;
    // Floor and tool alternate within each round, and each keeps its best time, so the ratio
    // compares the least disturbed runs.
    for (int r = 0; r < rounds; r++) {
        best_floor = std::min(best_floor, time_floor("floor"));
        best_tool = std::min(best_tool, time_reelsplit(video, "split"));
    }
    fs::remove(video);
    printf("reelsplit, %d frames of %d x %d 16-bit: %.3f s; CFITSIO write floor %.3f s\n",
           frames, width, height, best_tool, best_floor);
    printf("ratio %.2f (target <= 1.3)\n", best_tool / best_floor);
    return 0;
}
