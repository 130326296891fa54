// nightreport against the I/O floor, paired in alternating rounds: 100
// frames of 4096 x 4096 (16-bit, a star field of the bench's mixture, one
// file linked under 100 names so that every run reads from the page
// cache, with platemark's pictures beside them as the night workflow leaves
// them) measured and reported by the whole tool, against a loop that only
// opens each frame and reads its pixels as floats once. The target is at
// most 3 times the floor. Then the page of a 1000-frame night (small
// frames, its thumbnails and plots as for any night) opened in headless
// Chromium: the target is under 2 s. The browser part is skipped with its
// reason when Chromium or Selenium is missing.
#include <fitsio.h>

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

const int rounds = 3;
// The page test script of the source tree: beside this file when the
// compiler named it by its full path, else three levels above the program
// (build/<type>/bench/).
std::string tests_dir()
{
    fs::path here = fs::path(PK_SOURCE_DIR) / "tests/report";
    if (fs::exists(here / "page_test.py"))
        return here.string();
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path() / "tests/report").string();
}

void write_frame(const std::string &name, long w, long h, uint64_t seed, int minute)
{
    pkbench::PLANE p = pkbench::star_field(w, h, seed);
    for (float &v : p)
        v = std::min(std::max(v, 0.0f), 65535.0f);
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {w, h};
    ffinit(&f, ("!" + name).c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    char date[32];
    snprintf(date, sizeof date, "2026-12-14T%02d:%02d:00", 20 + minute / 60, minute % 60);
    ffpky(f, TSTRING, "DATE-OBS", date, nullptr, &status);
    double exptime = 30;
    ffpky(f, TDOUBLE, "EXPTIME", &exptime, nullptr, &status);
    ffppr(f, TFLOAT, 1, w * h, p.data(), &status);
    ffclos(f, &status);
    if (status != 0) {
        fprintf(stderr, "nightreport_floor: cannot write %s\n", name.c_str());
        exit(1);
    }
}

// A night of n frames as the workflow leaves it: one file of w x h and
// n - 1 hard links to it in cal/, and platemark's picture of each in jpeg/
// (one made by the tool's first run, linked likewise).
void make_night(const std::string &dir, int n, long w, long h, const std::string &tool)
{
    fs::remove_all(dir);
    fs::create_directories(dir + "/cal");
    fs::create_directories(dir + "/jpeg");
    write_frame(dir + "/cal/f_0001.fit", w, h, 42, 0);
    if (std::system((tool + " -o " + dir + "/first " + dir + " > /dev/null").c_str()) != 0)
        exit(1);
    for (int k = 1; k <= n; k++) {
        char name[64];
        snprintf(name, sizeof name, "f_%04d.fit", k);
        if (k > 1)
            fs::create_hard_link(dir + "/cal/f_0001.fit", dir + "/cal/" + name);
        fs::create_hard_link(dir + "/first/pictures/0001_f_0001.fit.jpg", dir + "/jpeg/" + name + ".jpg");
    }
    fs::remove_all(dir + "/first");
}

double read_floor(const std::string &dir)
{
    auto t0 = std::chrono::steady_clock::now();
    std::vector<float> plane;
    for (const auto &e : fs::directory_iterator(dir + "/cal")) {
        fitsfile *f = nullptr;
        int status = 0, any = 0;
        long naxes[2] = {0, 0};
        ffopen(&f, e.path().c_str(), READONLY, &status);
        ffgisz(f, 2, naxes, &status);
        plane.resize((size_t)(naxes[0] * naxes[1]));
        ffgpv(f, TFLOAT, 1, naxes[0] * naxes[1], nullptr, plane.data(), &any, &status);
        ffclos(f, &status);
        if (status != 0) {
            fprintf(stderr, "nightreport_floor: cannot read %s\n", e.path().c_str());
            exit(1);
        }
    }
    return pkbench::seconds_since(t0);
}

double timed(const std::string &cmd)
{
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "nightreport_floor: %s failed\n", cmd.c_str());
        exit(1);
    }
    return pkbench::seconds_since(t0);
}

}  // namespace

int main()
{
    std::string tool = std::string(PK_BIN_DIR) + "/nightreport";
    make_night("night100", 100, 4096, 4096, tool);
    read_floor("night100");  // into the page cache
    double floor_best = 1e30, tool_best = 1e30;
    for (int r = 0; r < rounds; r++) {
        floor_best = std::min(floor_best, read_floor("night100"));
        tool_best = std::min(tool_best, timed(tool + " night100 > /dev/null"));
    }
    printf("100 frames of 4096 x 4096: reading their pixels %.2f s, nightreport %.2f s: %.2f x the floor "
           "(target at most 3)\n", floor_best, tool_best, tool_best / floor_best);
    fs::remove_all("night100");

    make_night("night1000", 1000, 256, 256, tool);
    double report = timed(tool + " night1000 > /dev/null");
    std::string open = "/usr/bin/python3 " + tests_dir() + "/page_test.py " + PK_BIN_DIR + " --time-open night1000";
    FILE *p = popen(open.c_str(), "r");
    char line[256] = "";
    bool got = p != nullptr && fgets(line, sizeof line, p) != nullptr;
    int status = p != nullptr ? pclose(p) : -1;
    if (!got || status != 0)
        printf("1000-frame page: written in %.2f s; not opened (%s)", report, got ? line : "no browser\n");
    else
        printf("1000-frame page: written in %.2f s, opened in headless Chromium in %.2f s (target under 2)\n",
               report, atof(line));
    fs::remove_all("night1000");
    return 0;
}
