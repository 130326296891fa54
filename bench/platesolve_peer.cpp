// platesolve against bare solve-field on 20 frames of a night at the
// telescope: 2048 x 1536 pixels of 3"/pixel (1.7 x 1.3 degrees) round
// twenty named fields, rendered from the stars of the installed Tycho-2
// index files with three times as many fainter field stars that no index
// holds, a random roll and the mount's position a few arcminutes off (in
// OBJCTRA/OBJCTDEC, with FOCALLEN and XPIXSZ for the scale). Each frame is
// solved by platesolve and by solve-field given the same hints (position,
// radius 2 degrees, scale within 10 %) on the image itself, so that it
// finds the stars its own way; the two runs of a frame follow each other,
// in alternating order. Prints the seconds of each, the ratio of the
// totals (target: at most 0.8), platesolve's longest frame (target: at most
// 6 s) and its errors against the truth (targets: centre within 1", roll
// within 0.05 degrees, scale within 0.1 %); then one platesolve run over
// all twenty frames. Everything is written into a temporary directory
// removed afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imgcore/program.h"
#include "skyframe/skyframe.h"

namespace fs = std::filesystem;

namespace {

constexpr double D2R = 3.14159265358979323846 / 180;
const char INDEX_DIR[] = "/usr/share/astrometry";

struct FIELD {
    const char *name;
    double ra, dec;  // degrees
};

// Messier objects of a year's nights, both hemispheres.
const FIELD fields[20] = {
    {"m1", 83.633, 22.015},   {"m3", 205.548, 28.377},  {"m8", 270.904, -24.387},
    {"m11", 282.771, -6.272}, {"m13", 250.423, 36.461}, {"m16", 274.700, -13.807},
    {"m27", 299.902, 22.721}, {"m31", 10.685, 41.269},  {"m33", 23.462, 30.660},
    {"m35", 92.225, 24.333},  {"m42", 83.822, -5.391},  {"m44", 130.100, 19.667},
    {"m45", 56.750, 24.117},  {"m51", 202.470, 47.195}, {"m57", 283.396, 33.029},
    {"m67", 132.846, 11.814}, {"m81", 148.888, 69.065}, {"m83", 204.254, -29.866},
    {"m101", 210.802, 54.349}, {"m104", 189.998, -11.623},
};

struct FRAME {
    std::string file;
    SKYVIEW view;
    double mount_ra, mount_dec;  // the hint, degrees
    double focal = 600, pixel = 0;  // mm, micrometres
};

struct RUN {
    double seconds = -1;
    bool solved = false;
    double ra = NAN, dec = NAN, scale = NAN, rotation = NAN;
    double own_seconds = NAN;  // platesolve's own figure for the frame
};

std::string hms(double deg)
{
    double h = deg / 15;
    int hh = (int)h, mm = (int)((h - hh) * 60);
    char text[32];
    snprintf(text, sizeof text, "%02d %02d %05.2f", hh, mm, ((h - hh) * 60 - mm) * 60);
    return text;
}

std::string dms(double deg)
{
    double a = std::fabs(deg);
    int dd = (int)a, mm = (int)((a - dd) * 60);
    char text[32];
    snprintf(text, sizeof text, "%c%02d %02d %04.1f", deg < 0 ? '-' : '+', dd, mm,
             ((a - dd) * 60 - mm) * 60);
    return text;
}

std::string number(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.8g", v);
    return text;
}

std::vector<FRAME> make_frames(const fs::path &dir)
{
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<FRAME> frames;
    for (int i = 0; i < 20; i++) {
        FRAME f;
        f.view = default_skyview();
        f.view.ra = fields[i].ra;
        f.view.dec = fields[i].dec;
        f.view.scale = 3.0;
        f.view.roll = 360 * u(rng);
        f.view.width = 2048;
        f.view.height = 1536;
        f.view.seed = 100 + i;
        // A mount a few arcminutes off.
        double off = (2 + 4 * u(rng)) / 60, angle = 360 * u(rng) * D2R;
        f.mount_dec = f.view.dec + off * std::cos(angle);
        f.mount_ra = f.view.ra + off * std::sin(angle) / std::cos(f.view.dec * D2R);
        f.pixel = f.view.scale * f.focal / 206.264806247;
        f.file = std::string("frame_") + fields[i].name + ".fit";
        std::string why;
        float *plane = render_index_frame(&f.view, INDEX_DIR, 3.0, &why);
        if (plane == nullptr) {
            fprintf(stderr, "cannot render %s: %s\n", f.file.c_str(), why.c_str());
            exit(1);
        }
        char px[64];
        snprintf(px, sizeof px, "XPIXSZ = %.6f", f.pixel);
        std::vector<std::string> cards = {"OBJCTRA = '" + hms(f.mount_ra) + "'",
                                          "OBJCTDEC = '" + dms(f.mount_dec) + "'",
                                          "FOCALLEN = " + number(f.focal), px, "XBINNING = 1",
                                          "EXPTIME = 60.0"};
        if (write_sky_frame((dir / f.file).c_str(), plane, 2048, 1536, cards) != 0) {
            fprintf(stderr, "cannot write %s\n", f.file.c_str());
            exit(1);
        }
        free(plane);
        frames.push_back(f);
    }
    return frames;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    return parts;
}

// platesolve's lines, by file.
void read_lines(const std::string &log, std::vector<FRAME> &frames, std::vector<RUN> &runs)
{
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() != 8)
            continue;
        for (size_t k = 0; k < frames.size(); k++) {
            if (frames[k].file != f[0])
                continue;
            RUN &r = runs[k];
            r.solved = f[1] == "solved";
            if (r.solved) {
                r.ra = std::stod(f[2]);
                r.dec = std::stod(f[3]);
                r.scale = std::stod(f[4]);
                r.rotation = std::stod(f[5]);
            }
            r.own_seconds = std::stod(f[7]);
        }
    }
}

RUN run_platesolve(const std::string &bin, const fs::path &dir, const FRAME &f)
{
    std::vector<FRAME> one = {f};
    std::vector<RUN> runs(1);
    std::string log = (dir / "platesolve.log").string();
    fs::remove(log);
    PROGRAMRUN p = run_program({bin + "/platesolve", "-o", "solved", f.file}, dir.string(), log, 120);
    read_lines(log, one, runs);
    runs[0].seconds = p.seconds;
    return runs[0];
}

// solve-field on the image, with platesolve's hints and settings.
RUN run_solve_field(const fs::path &dir, const FRAME &f)
{
    fs::path scratch = dir / "sf";
    fs::remove_all(scratch);
    fs::create_directory(scratch);
    double s = f.view.scale;  // what FOCALLEN and XPIXSZ give
    std::vector<std::string> argv = {
        "solve-field", "--no-plots", "--overwrite", "--dir", scratch.string(), "--temp-dir",
        scratch.string(), "--new-fits", "none", "--index-xyls", "none", "--rdls", "none",
        "--crpix-center", "--tweak-order", "1", "--cpulimit", "30", "--ra", number(f.mount_ra),
        "--dec", number(f.mount_dec), "--radius", "2", "--scale-units", "arcsecperpix",
        "--scale-low", number(s * 0.9), "--scale-high", number(s * 1.1), f.file};
    PROGRAMRUN p = run_program(argv, dir.string(), (dir / "solve-field.log").string(), 120);
    RUN r;
    r.seconds = p.seconds;
    std::string stem = f.file.substr(0, f.file.size() - 4);
    r.solved = fs::exists(scratch / (stem + ".solved"));
    return r;
}

double arcsec_between(double ra1, double dec1, double ra2, double dec2)
{
    double c = std::sin(dec1 * D2R) * std::sin(dec2 * D2R) +
               std::cos(dec1 * D2R) * std::cos(dec2 * D2R) * std::cos((ra1 - ra2) * D2R);
    return std::acos(std::fmin(1.0, c)) / D2R * 3600;
}

double roll_error(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 360);
    return std::min(d, 360 - d);
}

}  // namespace

int main()
{
    if (find_program("solve-field").empty()) {
        printf("solve-field is not installed (Debian package astrometry.net): skipped\n");
        return 0;
    }
    fs::path dir = fs::temp_directory_path() / ("pk_platesolve_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "solved");
    std::string bin = PK_BIN_DIR;
    std::vector<FRAME> frames = make_frames(dir);

    printf("%-14s %9s %9s %9s  %8s %8s %9s\n", "frame", "platesolve", "own", "solve-field",
           "centre\"", "roll", "scale%");
    double total_ps = 0, total_sf = 0, longest = 0, worst_centre = 0, worst_roll = 0,
           worst_scale = 0;
    int solved_ps = 0, solved_sf = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const FRAME &f = frames[i];
        RUN ps, sf;
        if (i % 2 == 0) {
            ps = run_platesolve(bin, dir, f);
            sf = run_solve_field(dir, f);
        } else {
            sf = run_solve_field(dir, f);
            ps = run_platesolve(bin, dir, f);
        }
        total_ps += ps.seconds;
        total_sf += sf.seconds;
        solved_sf += sf.solved;
        double centre = NAN, roll = NAN, scale = NAN;
        if (ps.solved) {
            solved_ps++;
            centre = arcsec_between(ps.ra, ps.dec, f.view.ra, f.view.dec);
            roll = roll_error(ps.rotation, f.view.roll);
            scale = 100 * std::fabs(ps.scale / f.view.scale - 1);
            worst_centre = std::max(worst_centre, centre);
            worst_roll = std::max(worst_roll, roll);
            worst_scale = std::max(worst_scale, scale);
            longest = std::max(longest, ps.own_seconds);
        }
        printf("%-14s %9.2f %9.2f %9.2f%s  %8.3f %8.4f %9.5f\n", f.file.c_str(), ps.seconds,
               ps.own_seconds, sf.seconds, sf.solved ? " " : "!", centre, roll, scale);
        fflush(stdout);
    }
    printf("solved: platesolve %d of 20, solve-field %d of 20\n", solved_ps, solved_sf);
    printf("total: platesolve %.2f s, solve-field %.2f s, ratio %.3f (target <= 0.8)\n", total_ps,
           total_sf, total_sf > 0 ? total_ps / total_sf : NAN);
    printf("platesolve's longest frame %.2f s (target <= 6); worst centre %.3f\" (<= 1), roll "
           "%.4f deg (<= 0.05), scale %.5f %% (<= 0.1)\n",
           longest, worst_centre, worst_roll, worst_scale);

    std::vector<std::string> argv = {bin + "/platesolve", "-o", "solved"};
    for (const FRAME &f : frames)
        argv.push_back(f.file);
    PROGRAMRUN batch = run_program(argv, dir.string(), (dir / "batch.log").string(), 600);
    printf("one platesolve run over the 20 frames: %.2f s (%s)\n", batch.seconds,
           program_end_text(batch).c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
