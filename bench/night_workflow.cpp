// A night of 40 frames of 4096 x 2048 16-bit pixels calibrated by rawprep
// and rendered by platemark -C: as the two plain sequential commands, then
// through workflows/night.smk with one job and with two jobs at a time, and
// as the same per-frame jobs in a plain pool of one and of two processes
// (the reference: what the machine gives two such jobs at that moment).
// Prints the times, the speed-up of two jobs (target: at least 1.8 on a
// two-core machine) and the peak memory of one job of each kind. Skipped
// when snakemake is not installed. Then the real-sky night of the demo with
// plate solving, through the workflow with one and with two jobs.
// Runs in the current directory (run-bench.sh gives a scratch one).
#include <fitsio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

const long width = 4096, height = 2048;
const int frames = 40;
const int rounds = 3;

struct RUN {
    double seconds = -1;  // wall time, -1 when the command failed
    long peak_kib = 0;    // largest resident set of the process and its reaped children
};

void check(int status, const std::string &what)
{
    if (status != 0) {
        fprintf(stderr, "night_workflow: %s failed with CFITSIO status %d\n", what.c_str(), status);
        exit(1);
    }
}

void write_frame(const std::string &path, const pkbench::PLANE &plane, int index)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {width, height};
    ffinit(&f, ("!" + path).c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    std::string date = "2026-12-14T21:" + std::to_string(10 + index) + ":00";
    double exptime = 30;
    ffpky(f, TSTRING, "OBJECT", (void *)"M42", nullptr, &status);
    ffpky(f, TSTRING, "OBSERVER", (void *)"Bench", nullptr, &status);
    ffpky(f, TSTRING, "TELESCOP", (void *)"Bench 200/1000", nullptr, &status);
    ffpky(f, TSTRING, "INSTRUME", (void *)"Bench CMOS 4096", nullptr, &status);
    ffpky(f, TSTRING, "FILTER", (void *)"L", nullptr, &status);
    ffpky(f, TSTRING, "DATE-OBS", (void *)date.c_str(), nullptr, &status);
    ffpky(f, TDOUBLE, "EXPTIME", &exptime, "seconds", &status);
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, width * height, (void *)plane.data(), &status);
    ffclos(f, &status);
    check(status, "writing " + path);
}

// Runs argv in dir with its output sent to log, timed.
RUN run(const std::vector<std::string> &argv, const std::string &dir, const std::string &log)
{
    fflush(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || freopen(log.c_str(), "w", stdout) == nullptr ||
            dup2(fileno(stdout), fileno(stderr)) < 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int wstatus = 0;
    struct rusage usage {};
    RUN r;
    if (pid < 0 || wait4(pid, &wstatus, 0, &usage) != pid)
        return r;
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        r.seconds = pkbench::seconds_since(t0);
    r.peak_kib = usage.ru_maxrss;
    return r;
}

RUN must_run(const std::vector<std::string> &argv, const std::string &dir, const std::string &what)
{
    std::string log = fs::absolute(what + ".log").string();
    RUN r = run(argv, dir, log);
    if (r.seconds < 0) {
        fprintf(stderr, "night_workflow: %s failed, see %s\n", what.c_str(), log.c_str());
        exit(1);
    }
    return r;
}

std::string frame_name(int i)
{
    char name[32];
    snprintf(name, sizeof name, "frame_%02d.fit", i + 1);
    return name;
}

void write_night()
{
    fs::create_directories("night");
    write_frame("night/dark.fit", pkbench::PLANE(width * height, 300.0f), 0);
    write_frame("night/flat.fit", pkbench::PLANE(width * height, 25000.0f), 0);
    for (int i = 0; i < frames; i++)
        write_frame("night/" + frame_name(i), pkbench::star_field(width, height, 100 + i), i);
}

// The plain way: one rawprep and one platemark over the whole night.
RUN sequential()
{
    fs::create_directories("seq/cal");
    fs::create_directories("seq/jpeg");
    std::vector<std::string> calibrate = {"rawprep", "-d", "dark.fit", "-f", "flat.fit", "-w", "../seq/cal/"};
    std::vector<std::string> render = {"platemark", "-C"};
    for (int i = 0; i < frames; i++) {
        calibrate.push_back(frame_name(i));
        render.push_back("../cal/" + frame_name(i));
    }
    RUN c = must_run(calibrate, "night", "sequential_rawprep");
    RUN r = must_run(render, "seq/jpeg", "sequential_platemark");
    fs::remove_all("seq");
    return {c.seconds + r.seconds, std::max(c.peak_kib, r.peak_kib)};
}

// The workflow with the given number of jobs through the local profile,
// asked for the pictures only (the calibrated frames come with them; no
// pointing records). A dry run (-n) does everything but the jobs: start-up,
// reading the workflow and planning them.
RUN workflow(const fs::path &snakefile, int jobs, bool dry = false)
{
    std::string out = "wf" + std::to_string(jobs);
    // The targets first: --config takes every word after it.
    std::vector<std::string> argv = {"snakemake"};
    for (int i = 0; i < frames; i++)
        argv.push_back(out + "/jpeg/" + frame_name(i) + ".jpg");
    if (dry)
        argv.push_back("-n");
    for (const std::string &a : {std::string("-s"), snakefile.string(), std::string("--profile"),
                                 (snakefile.parent_path() / "profiles" / "local").string(), std::string("-j"),
                                 std::to_string(jobs), std::string("--config"), std::string("raw=night"),
                                 std::string("dark=night/dark.fit"), std::string("flat=night/flat.fit"),
                                 "out=" + out, std::string("pattern=frame_*.fit"), std::string("solve=no")})
        argv.push_back(a);
    RUN r = must_run(argv, ".", (dry ? "dry_run_j" : "workflow_j") + std::to_string(jobs));
    fs::remove_all(out);
    fs::remove_all(".snakemake");
    return r;
}

// The same per-frame jobs without a workflow engine, the reference for what
// the machine gives them: a pool of `jobs` processes, each taking the next
// frame and running its rawprep and then its platemark.
RUN plain_pool(int jobs)
{
    fs::create_directories("pool/cal");
    fs::create_directories("pool/jpeg");
    fflush(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int next = 0, running = 0;
    bool failed = false;
    while (next < frames || running > 0) {
        if (next < frames && running < jobs) {
            std::string frame = frame_name(next++);
            pid_t pid = fork();
            if (pid == 0) {
                bool ok = run({"rawprep", "-d", "dark.fit", "-f", "flat.fit", "-w", "../pool/cal/", frame}, "night",
                              "/dev/null").seconds >= 0 &&
                          run({"platemark", "-C", "../cal/" + frame}, "pool/jpeg", "/dev/null").seconds >= 0;
                _exit(ok ? 0 : 1);
            }
            running += pid > 0;
            failed |= pid < 0;
            continue;
        }
        int wstatus = 0;
        if (wait(&wstatus) < 0)
            break;
        running--;
        failed |= !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0;
    }
    RUN r;
    if (!failed)
        r.seconds = pkbench::seconds_since(t0);
    fs::remove_all("pool");
    if (failed) {
        fprintf(stderr, "night_workflow: a job of the plain pool failed\n");
        exit(1);
    }
    return r;
}

void keep_best(RUN &best, const RUN &run)
{
    if (best.seconds < 0 || run.seconds < best.seconds)
        best.seconds = run.seconds;
    best.peak_kib = std::max(best.peak_kib, run.peak_kib);
}

// One job of each kind as the workflow runs it, for its peak memory.
void job_memory()
{
    fs::create_directories("one/cal");
    fs::create_directories("one/jpeg");
    std::string frame = frame_name(0);
    RUN c = must_run({"rawprep", "-d", "dark.fit", "-f", "flat.fit", "-w", "../one/cal/", frame}, "night",
                     "job_calibrate");
    RUN r = must_run({"platemark", "-C", "../cal/" + frame}, "one/jpeg", "job_render");
    long frame_kib = (long)(fs::file_size("night/" + frame) / 1024);
    printf("night_workflow: peak memory per job: calibrate %.0f MiB, render %.0f MiB "
           "(a 16-bit frame file is %.0f MiB)\n",
           c.peak_kib / 1024.0, r.peak_kib / 1024.0, frame_kib / 1024.0);
    fs::remove_all("one");
}

// The real-sky night of the demo (frames rendered from the index stars)
// through the whole workflow with solving, masters made from its raw darks
// and flats, with the given number of jobs.
RUN solving_workflow(const fs::path &snakefile, int jobs)
{
    std::string out = "solve" + std::to_string(jobs);
    std::vector<std::string> argv = {"snakemake", "-s", snakefile.string(), "--profile",
                                     (snakefile.parent_path() / "profiles" / "local").string(), "-j",
                                     std::to_string(jobs), "--config", "raw=sky", "out=" + out,
                                     "pattern=sky_*.fit", "darks=sky/dark_*.fit", "flats=sky/flat_*.fit"};
    RUN r = must_run(argv, ".", "solving_j" + std::to_string(jobs));
    fs::remove_all(out);
    fs::remove_all(".snakemake");
    return r;
}

bool have_solver()
{
    return std::system("solve-field --help > /dev/null 2>&1") == 0 && fs::exists("/usr/share/astrometry");
}

bool have_snakemake()
{
    return std::system("snakemake --version > /dev/null 2>&1") == 0;
}

}  // namespace

int main()
{
    // The tools of this build, not whatever else is on PATH.
    std::string path = std::string(PK_BIN_DIR) + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    if (!have_snakemake()) {
        printf("night_workflow: skipped, snakemake is not installed (Debian package snakemake)\n");
        return 0;
    }
    // The source tree is where this file was compiled from.
    fs::path snakefile = fs::path(PK_SOURCE_DIR) / "workflows" / "night.smk";
    if (!fs::exists(snakefile)) {
        fprintf(stderr, "night_workflow: no workflow at %s\n", snakefile.c_str());
        return 1;
    }
    double load[1] = {0};
    getloadavg(load, 1);
    printf("night_workflow: writing %d frames of %ld x %ld (load average %.1f on %ld cores)\n", frames, width,
           height, load[0], sysconf(_SC_NPROCESSORS_ONLN));
    write_night();
    job_memory();
    // The best of a few turns of each, taken in turns so that a busy spell
    // of the machine does not fall on one of them only.
    RUN seq, one, two, dry, pool_one, pool_two;
    for (int round = 0; round < rounds; round++) {
        keep_best(seq, sequential());
        keep_best(one, workflow(snakefile, 1));
        keep_best(two, workflow(snakefile, 2));
        keep_best(dry, workflow(snakefile, 2, true));
        keep_best(pool_one, plain_pool(1));
        keep_best(pool_two, plain_pool(2));
    }
    printf("night_workflow: %d frames calibrated and rendered: sequential commands %.1f s, "
           "workflow -j 1 %.1f s, -j 2 %.1f s (of which %.1f s start-up and planning, a dry run)\n",
           frames, seq.seconds, one.seconds, two.seconds, dry.seconds);
    printf("night_workflow: speed-up of -j 2 against -j 1: %.2f (target >= 1.8), %.2f without the start-up; "
           "against the sequential commands %.2f\n",
           one.seconds / two.seconds, (one.seconds - dry.seconds) / (two.seconds - dry.seconds),
           seq.seconds / two.seconds);
    printf("night_workflow: the same jobs in a plain pool of processes: one at a time %.1f s, two %.1f s, "
           "speed-up %.2f (what the machine gives them now)\n",
           pool_one.seconds, pool_two.seconds, pool_one.seconds / pool_two.seconds);
    printf("night_workflow: peak memory of a whole -j 2 run (snakemake or its largest job): %.0f MiB\n",
           two.peak_kib / 1024.0);
    fs::remove_all("night");

    if (!have_solver()) {
        printf("night_workflow: solving skipped, astrometry.net or its index files are not installed\n");
        return 0;
    }
    const int sky_frames = 8;
    check(std::system(("demo_gen_sky sky " + std::to_string(sky_frames) + " > /dev/null").c_str()),
          "demo_gen_sky");
    RUN solve_one, solve_two;
    for (int round = 0; round < 2; round++) {
        keep_best(solve_one, solving_workflow(snakefile, 1));
        keep_best(solve_two, solving_workflow(snakefile, 2));
    }
    printf("night_workflow: the real-sky night of %d frames of 2048 x 1536, masters made, calibrated, solved, "
           "rendered: -j 1 %.1f s, -j 2 %.1f s, speed-up %.2f (target >= 1.8)\n",
           sky_frames, solve_one.seconds, solve_two.seconds, solve_one.seconds / solve_two.seconds);
    fs::remove_all("sky");
    return 0;
}
