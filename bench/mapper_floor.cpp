// mapper on small plate-solved frames against a 10000-line telescope log:
// the cost per frame with 500 frames and with 50 (every tenth of them, so
// the log search goes as deep on average), which stays the same when the
// tool is linear in the frames. The fixed cost (start-up and reading the
// log) is measured with one frame and taken off both, and reading the log
// is shown by itself against a one-line log.
//
// The floor is what a frame costs in any case: opening and closing it
// through CFITSIO, measured in process; beside it, the part of a frame's
// cost that parsing its WCS takes (wcs_centre alone, in process).
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <fitsio.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fits/wcs.h"

namespace fs = std::filesystem;

namespace {

const int rounds = 30;
const int frame_count = 500, log_lines = 10000, log_step = 10;  // seconds between entries
const long side = 16;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void check(int status, const std::string &what)
{
    if (status != 0) {
        fprintf(stderr, "%s: CFITSIO status %d\n", what.c_str(), status);
        exit(1);
    }
}

// Frame k starts 5 s after log entry 20 k, on 2022-01-17 from 18:00 UTC.
std::string write_frame(int k)
{
    char name[64];
    snprintf(name, sizeof name, "frames/f_%03d.fit", k);
    int start = 18 * 3600 + 20 * k * log_step + 5;
    char date[32];
    snprintf(date, sizeof date, "2022-01-%02dT%02d:%02d:%02d", 17 + start / 86400,
             start / 3600 % 24, start / 60 % 60, start % 60);
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {side, side};
    std::string path = std::string("!") + name;
    ffinit(&f, path.c_str(), &status);
    ffcrim(f, FLOAT_IMG, 2, naxes, &status);
    double exptime = 30, crval1 = 83.8 + 0.01 * k, crval2 = 22.0, crpix = side / 2.0,
           cdelt1 = -0.0003, cdelt2 = 0.0003;
    ffpky(f, TSTRING, "DATE-OBS", date, nullptr, &status);
    ffpky(f, TDOUBLE, "EXPTIME", &exptime, nullptr, &status);
    ffpky(f, TSTRING, "OBJCTRA", (void *)"05 35 17.3", nullptr, &status);
    ffpky(f, TSTRING, "OBJCTDEC", (void *)"+22 00 00", nullptr, &status);
    ffpky(f, TSTRING, "CTYPE1", (void *)"RA---TAN", nullptr, &status);
    ffpky(f, TSTRING, "CTYPE2", (void *)"DEC--TAN", nullptr, &status);
    ffpky(f, TDOUBLE, "CRVAL1", &crval1, nullptr, &status);
    ffpky(f, TDOUBLE, "CRVAL2", &crval2, nullptr, &status);
    ffpky(f, TDOUBLE, "CRPIX1", &crpix, nullptr, &status);
    ffpky(f, TDOUBLE, "CRPIX2", &crpix, nullptr, &status);
    ffpky(f, TDOUBLE, "CDELT1", &cdelt1, nullptr, &status);
    ffpky(f, TDOUBLE, "CDELT2", &cdelt2, nullptr, &status);
    ffpcom(f, "TPOINT 05 35 17.3 +22 00 00 06 00 00", &status);
    std::vector<float> pixels(side * side, 1000.0f);
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, side * side, pixels.data(), &status);
    ffclos(f, &status);
    check(status, name);
    return name;
}

void write_log(const std::string &name, int lines)
{
    FILE *f = fopen(name.c_str(), "w");
    for (int i = 0; f != nullptr && i < lines; i++) {
        int s = 18 * 3600 + i * log_step;
        fprintf(f, "%d/1/2022 %d:%02d:%02d %.6f %.5f\n", 17 + s / 86400, s / 3600 % 24, s / 60 % 60,
                s % 60, 5.59 + 0.0007 * (i / 20), 22.03);
    }
    if (f == nullptr || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", name.c_str());
        exit(1);
    }
}

// Runs mapper on the log and frames, standard output to a file; checks that
// it printed a record for every frame. Returns its wall time.
double time_mapper(const std::string &log, const std::vector<std::string> &frames)
{
    std::string tool = std::string(PK_BIN_DIR) + "/mapper";
    std::vector<std::string> args = {tool, log};
    args.insert(args.end(), frames.begin(), frames.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open("records.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    double t = seconds_since(t0);
    long lines = 0;
    if (FILE *f = fopen("records.txt", "r")) {
        for (int c; (c = fgetc(f)) != EOF;)
            lines += c == '\n';
        fclose(f);
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || lines != (long)frames.size() + 2) {
        fprintf(stderr, "mapper failed or printed %ld lines for %zu frames\n", lines,
                frames.size());
        exit(1);
    }
    return t;
}

// Seconds per frame of opening and closing each frame, with or without
// wcs_centre between.
double time_in_process(const std::vector<std::string> &frames, bool with_wcs)
{
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string &name : frames) {
        fitsfile *f = nullptr;
        int status = 0;
        ffopentest(CFITSIO_SONAME, &f, name.c_str(), READONLY, &status);
        double ra, dec;
        if (with_wcs && wcs_centre(f, &ra, &dec) != 0)
            check(1, name + ": wcs_centre");
        ffclos(f, &status);
        check(status, name);
    }
    return seconds_since(t0) / (double)frames.size();
}

}  // namespace

int main()
{
    fs::create_directory("frames");
    std::vector<std::string> all, tenth, one;
    for (int k = 0; k < frame_count; k++)
        all.push_back(write_frame(k));
    for (int k = 0; k < frame_count; k += 10)
        tenth.push_back(all[k]);
    one.push_back(all[frame_count / 2]);
    write_log("long.log", log_lines);
    write_log("short.log", 1);

    double t_all = 1e30, t_tenth = 1e30, t_one = 1e30, t_one_short = 1e30;
    double open_close = 1e30, with_wcs = 1e30;
    for (int r = 0; r < rounds; r++) {
        t_all = std::min(t_all, time_mapper("long.log", all));
        t_tenth = std::min(t_tenth, time_mapper("long.log", tenth));
        t_one = std::min(t_one, time_mapper("long.log", one));
        t_one_short = std::min(t_one_short, time_mapper("short.log", {all[0]}));
        open_close = std::min(open_close, time_in_process(all, false));
        with_wcs = std::min(with_wcs, time_in_process(all, true));
    }
    double per_all = (t_all - t_one) / (frame_count - 1);
    double per_tenth = (t_tenth - t_one) / ((double)tenth.size() - 1);
    printf("mapper, %d-line log: fixed cost %.2f ms (start-up %.2f ms, reading the log %.2f ms)\n",
           log_lines, 1e3 * t_one, 1e3 * t_one_short, 1e3 * (t_one - t_one_short));
    printf("per frame: %.1f us with %d frames, %.1f us with %zu frames; %zu-frame / %d-frame %.2f "
           "(target within 1.2)\n",
           1e6 * per_all, frame_count, 1e6 * per_tenth, tenth.size(), tenth.size(), frame_count,
           per_tenth / per_all);
    printf("whole runs: %.1f ms for %d frames, %.1f ms for %zu frames\n", 1e3 * t_all, frame_count,
           1e3 * t_tenth, tenth.size());
    double wcs = with_wcs - open_close;
    printf("floor, CFITSIO open and close: %.1f us per frame; mapper per frame / floor %.2f\n",
           1e6 * open_close, per_all / open_close);
    printf("wcs_centre alone: %.1f us per frame, %.0f%% of mapper's cost per frame\n", 1e6 * wcs,
           100 * wcs / per_all);
    fs::remove_all("frames");
    fs::remove("long.log");
    fs::remove("short.log");
    fs::remove("records.txt");
    return 0;
}
