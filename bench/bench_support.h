// Shared pieces of the benchmarks: a synthetic star field, wall-clock
// timing, ratios against a reference measured in the same run, and the
// scipy.ndimage peer run through Debian's python3 when it is installed.
#pragma once

#include <benchmark/benchmark.h>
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
#include <map>
#include <string>
#include <vector>

namespace pkbench {

using PLANE = std::vector<float>;

// Sky 1000 with Gaussian noise of 10 and one star per 2000 pixels, each a
// Gaussian of sigma 1.5 with a peak up to 30000: a modern CMOS frame's
// mixture of flat noise and sharp bright structure.
inline PLANE star_field(long w, long h, uint64_t seed)
{
    uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    auto uniform = [&s]() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return ((s >> 11) + 0.5) / 9007199254740992.0;
    };
    PLANE p(w * h);
    for (float &v : p)
        v = (float)(1000.0 + 10.0 * std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()));
    for (long i = 0; i < w * h / 2000; i++) {
        double cx = uniform() * w, cy = uniform() * h, peak = 30000.0 * uniform() * uniform();
        for (long y = std::max(0L, (long)cy - 6); y < std::min(h, (long)cy + 7); y++)
            for (long x = std::max(0L, (long)cx - 6); x < std::min(w, (long)cx + 7); x++) {
                double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                p[x + y * w] += (float)(peak * std::exp(-r2 / (2 * 1.5 * 1.5)));
            }
    }
    return p;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run of a program as a child process, its output silenced.
struct CHILDRUN {
    double seconds = -1;  // wall time; -1 when the run failed
    long peak_kib = 0;    // its largest resident set
};

// Runs argv (argv[0] the program's path) and waits for it.
inline CHILDRUN run_child(const std::vector<std::string> &argv)
{
    fflush(stdout);  // or the child's stdout would repeat what is buffered
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage usage{};
    wait4(pid, &wstatus, 0, &usage);
    CHILDRUN r;
    double t = seconds_since(t0);
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        r.seconds = t;
    r.peak_kib = usage.ru_maxrss;
    return r;
}

// Seconds per iteration of the reference runs, by name; the fast runs that
// follow them report "x_<reference>" = reference time / own time.
inline std::map<std::string, double> &references()
{
    static std::map<std::string, double> r;
    return r;
}

inline void record_reference(const std::string &name, double seconds_per_iteration)
{
    references()[name] = seconds_per_iteration;
}

inline void report_ratio(benchmark::State &state, const std::string &name, double own_seconds)
{
    auto it = references().find(name);
    if (it != references().end() && own_seconds > 0)
        state.counters["x_" + name] = it->second / own_seconds;
}

inline bool have_scipy()
{
    static int found = -1;
    if (found < 0)
        found = std::system("/usr/bin/python3 -c 'import scipy.ndimage' >/dev/null 2>&1") == 0;
    return found == 1;
}

// Runs `operation` (a Python expression over the float32 array `a`) on the
// plane with scipy.ndimage and returns the seconds it took, measured inside
// Python around that expression only; -1 when it cannot be run.
inline double scipy_seconds(const PLANE &plane, long w, long h, const std::string &operation)
{
    namespace fs = std::filesystem;
    static int serial = 0;
    fs::path dir = fs::temp_directory_path();
    std::string stem = "pk_bench_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    fs::path raw = dir / (stem + ".raw"), script = dir / (stem + ".py");
    FILE *f = fopen(raw.c_str(), "wb");
    if (f == nullptr)
        return -1;
    fwrite(plane.data(), sizeof(float), plane.size(), f);
    fclose(f);
    f = fopen(script.c_str(), "w");
    if (f == nullptr)
        return -1;
    fprintf(f,
            "import sys, time\nimport numpy as np\nimport scipy.ndimage as ndi\n"
            "a = np.fromfile(sys.argv[1], dtype=np.float32).reshape(%ld, %ld)\n"
            "t0 = time.perf_counter()\nb = %s\nprint(time.perf_counter() - t0)\n",
            h, w, operation.c_str());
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

// A benchmark body for the scipy peer: one timed run, recorded as reference.
inline void run_scipy(benchmark::State &state, const PLANE &plane, long w, long h,
                      const std::string &operation, const std::string &reference)
{
    if (!have_scipy()) {
        state.SkipWithError("python3-scipy is not installed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        double s = scipy_seconds(plane, w, h, operation);
        if (s < 0) {
            state.SkipWithError("scipy run failed");
            return;
        }
        state.SetIterationTime(s);
        total += s;
    }
    record_reference(reference, total / state.iterations());
}

}  // namespace pkbench
