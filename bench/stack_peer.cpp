// stack_images over 50 frames of 2048 x 2048 with zero shifts, once per
// combination method, as output megapixels per second; beside it, in the
// same run, numpy.median(stack, axis=0) for the median and astropy's
// sigma_clip(stack, sigma=3, axis=0).mean(axis=0) for the sigma-clipped mean
// through /usr/bin/python3 when they can be imported, and the peak resident
// memory of each side. The peers read the same pixels from a raw file in the
// temporary directory, which is removed afterwards.
#include <sys/resource.h>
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

#include "bench_support.h"
#include "imgcore/stack.h"

namespace fs = std::filesystem;

namespace {

const long side = 2048;
const int nframes = 50;

struct METHOD {
    COMBINE_TYPE type;
    const char *name;
    const char *peer_name;    // null: no peer
    const char *peer_import;  // Python import line of the peer
    const char *peer_expr;    // over the (frames, height, width) float32 array a
    double target;            // ratio aimed at against the peer
};

const METHOD methods[] = {
    {COMBINE_ROBUST, "robust", nullptr, nullptr, nullptr, 0},
    {COMBINE_MAX, "max", nullptr, nullptr, nullptr, 0},
    {COMBINE_MIN, "min", nullptr, nullptr, nullptr, 0},
    {COMBINE_MEDIAN, "median", "numpy.median", "import numpy as np", "np.median(a, axis=0)", 3},
    {COMBINE_MEAN, "mean", nullptr, nullptr, nullptr, 0},
    {COMBINE_SUBSTACK, "substack", nullptr, nullptr, nullptr, 0},
    {COMBINE_SIGMACLIP, "sigmaclip", "astropy sigma_clip",
     "from astropy.stats import sigma_clip",
     "sigma_clip(a, sigma=3, axis=0).mean(axis=0)", 5},
};

// One star field seen 50 times through fresh sky noise (approximately
// Gaussian, sigma 10, from four uniform deviates), plus a few hot pixels per
// frame for the rejecting methods to find.
std::vector<float *> make_stack()
{
    pkbench::PLANE base = pkbench::star_field(side, side, 1);
    std::vector<float *> planes;
    uint64_t s = 12345;
    auto uniform = [&s]() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (float)((s >> 40) * (1.0 / 16777216.0));
    };
    for (int k = 0; k < nframes; k++) {
        auto *p = static_cast<float *>(malloc(side * side * sizeof(float)));
        if (p == nullptr) {
            fprintf(stderr, "cannot allocate frame %d\n", k);
            exit(1);
        }
        for (long i = 0; i < side * side; i++)
            p[i] = base[i] + 17.32f * (uniform() + uniform() + uniform() + uniform() - 2.0f);
        for (int h = 0; h < 200; h++)
            p[(long)(uniform() * (side * side - 1))] = 60000.0f;
        planes.push_back(p);
    }
    return planes;
}

bool python_has(const char *import_line)
{
    std::string command = std::string("/usr/bin/python3 -c '") + import_line + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

fs::path write_raw(const std::vector<float *> &planes)
{
    fs::path raw = fs::temp_directory_path() / ("pk_stack_" + std::to_string(getpid()) + ".raw");
    FILE *f = fopen(raw.c_str(), "wb");
    if (f == nullptr)
        return {};
    bool ok = true;
    for (float *p : planes)
        ok = ok && fwrite(p, sizeof(float), side * side, f) == (size_t)(side * side);
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        fs::remove(raw);
        return {};
    }
    return raw;
}

struct PEER_RUN {
    double seconds = -1;
    long peak_kb = 0;
};

// The peer's own time around the expression and its process's peak memory.
PEER_RUN run_peer(const METHOD &m, const fs::path &raw)
{
    fs::path script = fs::temp_directory_path() / ("pk_stack_" + std::to_string(getpid()) + ".py");
    FILE *f = fopen(script.c_str(), "w");
    if (f == nullptr)
        return {};
    fprintf(f,
            "import sys, time, resource\nimport numpy as np\n%s\n"
            "a = np.fromfile(sys.argv[1], dtype=np.float32).reshape(%d, %ld, %ld)\n"
            "t0 = time.perf_counter()\nb = %s\nt = time.perf_counter() - t0\n"
            "print(t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n",
            m.peer_import, nframes, side, side, m.peer_expr);
    fclose(f);
    PEER_RUN run;
    std::string command = "/usr/bin/python3 " + script.string() + " " + raw.string();
    if (FILE *p = popen(command.c_str(), "r")) {
        if (fscanf(p, "%lf %ld", &run.seconds, &run.peak_kb) != 2)
            run.seconds = -1;
        pclose(p);
    }
    fs::remove(script);
    return run;
}

double time_stack(const std::vector<float *> &planes, COMBINE_TYPE type)
{
    long naxes[2] = {side, side};
    std::vector<COORD> coords(nframes, COORD{});
    auto t0 = std::chrono::steady_clock::now();
    float *out = stack_images(0, nframes, planes.data(), naxes, 1, coords.data(), type, 0.0f, 0);
    double t = pkbench::seconds_since(t0);
    if (out == nullptr) {
        fprintf(stderr, "stack_images failed\n");
        exit(1);
    }
    free(out);
    return t;
}

// Best of three for the quick methods: the machine is shared, and the best
// run is the one least disturbed.
double best_stack_time(const std::vector<float *> &planes, COMBINE_TYPE type)
{
    double best = time_stack(planes, type);
    for (int round = 1; round < 3 && best < 3.0; round++)
        best = std::min(best, time_stack(planes, type));
    return best;
}

long peak_kb()
{
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main()
{
    std::vector<float *> planes = make_stack();
    double stack_mib = nframes * side * side * sizeof(float) / 1048576.0;
    double mpix = side * side / 1e6;

    std::vector<PEER_RUN> peers(std::size(methods));
    bool have_numpy = python_has("import numpy");
    fs::path raw;
    if (have_numpy)
        raw = write_raw(planes);
    for (size_t i = 0; i < std::size(methods); i++) {
        const METHOD &m = methods[i];
        if (m.peer_name != nullptr && !raw.empty() && python_has(m.peer_import))
            peers[i] = run_peer(m, raw);
    }
    if (!raw.empty())
        fs::remove(raw);

    printf("stack_images: %d frames of %ld x %ld, zero shifts, scale 1 (%.0f MiB of frames)\n",
           nframes, side, side, stack_mib);
    printf("%-10s %9s %9s   %-20s %9s %9s %8s %15s\n", "method", "seconds", "Mpix/s", "peer",
           "peer s", "ratio", "target", "peer peak MiB");
    std::vector<double> seconds(std::size(methods));
    for (size_t i = 0; i < std::size(methods); i++) {
        const METHOD &m = methods[i];
        double t = seconds[i] = best_stack_time(planes, m.type);
        printf("%-10s %9.2f %9.2f", m.name, t, mpix / t);
        if (m.peer_name == nullptr)
            printf("\n");
        else if (peers[i].seconds <= 0)
            printf("   %-20s (not available)\n", m.peer_name);
        else
            printf("   %-20s %9.2f %8.1fx %7.0fx %15.0f\n", m.peer_name, peers[i].seconds,
                   peers[i].seconds / t, m.target, peers[i].peak_kb / 1024.0);
        fflush(stdout);
    }
    // The rejecting means against the plain mean of the same run: at most 5x.
    auto time_of = [&seconds](COMBINE_TYPE type) {
        for (size_t i = 0; i < std::size(methods); i++)
            if (methods[i].type == type)
                return seconds[i];
        return 0.0;
    };
    double mean = time_of(COMBINE_MEAN);
    printf("robust / mean %.2fx, substack / mean %.2fx (target at most 5x each)\n",
           time_of(COMBINE_ROBUST) / mean, time_of(COMBINE_SUBSTACK) / mean);
    printf("peak memory (ru_maxrss) of this process: %.0f MiB, of which the frames are %.0f MiB\n",
           peak_kb() / 1024.0, stack_mib);
    for (float *p : planes)
        free(p);
    return 0;
}
