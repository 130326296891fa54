// platesolve run as a process on frames rendered from the stars of the
// installed Tycho-2 index files (skyframe): solved hinted and blind against
// the truth they were rendered with, the written WCS read back by WCSLIB and
// by astropy; unsolvable frames, a solver that never ends, a solver that is
// not installed, interruptions, names with spaces and quotes, a frame that
// already has a WCS; every frame that is not solved left byte for byte.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fits/wcs.h"
#include "skyframe/skyframe.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using pktest::read_file;
using pktest::run_tool;
using pktest::TempDir;
using NAMES = std::vector<std::string>;

constexpr double D2R = 3.14159265358979323846 / 180;
const char INDEX_DIR[] = "/usr/share/astrometry";

// The Praesepe field through a camera of 640 x 480 pixels of 9.6"/pixel
// (1.7 x 1.3 degrees, the narrowest the installed index files solve
// readily), rolled 17 degrees.
SKYVIEW wide_view()
{
    SKYVIEW v = default_skyview();
    v.ra = 130.1;
    v.dec = 19.67;
    v.scale = 9.6;
    v.roll = 17.0;
    v.width = 640;
    v.height = 480;
    v.seed = 26;
    return v;
}

// 20 x 15 arcminutes of the same field: too narrow for any quadrangle of
// the installed index files.
SKYVIEW narrow_view()
{
    SKYVIEW v = wide_view();
    v.scale = 3.0;
    v.width = 400;
    v.height = 300;
    return v;
}

// "hh mm ss.ss" and "+dd mm ss.s" of a position, as a mount's driver
// writes OBJCTRA and OBJCTDEC.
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

// The header a camera writes: the mount's position 4' east and 3' south of
// the truth, the focal length and the binned pixel size that give the
// view's scale.
std::vector<std::string> camera_cards(const SKYVIEW &v)
{
    double focal = 400.0, pixel = v.scale * focal / 206.264806247 / 2;
    char px[64];
    snprintf(px, sizeof px, "XPIXSZ = %.6f", pixel);
    return {"OBJCTRA = '" + hms(v.ra + 4.0 / 60 / std::cos(v.dec * D2R)) + "'",
            "OBJCTDEC = '" + dms(v.dec - 3.0 / 60) + "'", "FOCALLEN = 400.0", px,
            "XBINNING = 2", "EXPTIME = 30.0"};
}

// The bytes of a rendered frame, made once per view and header.
std::string render_bytes(const SKYVIEW &v, const std::vector<std::string> &cards, bool stars)
{
    TempDir dir;
    std::string why, path = dir.file("frame.fit");
    float *plane = stars ? render_index_frame(&v, INDEX_DIR, 3.0, &why) : render_sky(&v, {});
    EXPECT_NE(plane, nullptr) << why;
    if (plane == nullptr)
        return "";
    EXPECT_EQ(write_sky_frame(path.c_str(), plane, v.width, v.height, cards), 0);
    free(plane);
    return read_file(path);
}

const std::string &wide_frame()
{
    static const std::string bytes = render_bytes(wide_view(), camera_cards(wide_view()), true);
    return bytes;
}

// A blind solve tries every index file at every scale, from seconds to
// minutes depending on the field: this one, near the Hyades, takes about 3 s.
SKYVIEW blind_view()
{
    SKYVIEW v = wide_view();
    v.ra = 60.0;
    v.dec = 20.0;
    v.roll = 10.0;
    return v;
}

const std::string &blind_frame()
{
    static const std::string bytes = render_bytes(blind_view(), {"EXPTIME = 30.0"}, true);
    return bytes;
}

void put(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

struct LINE {
    std::string file, state;
    double ra = NAN, dec = NAN, scale = NAN, rotation = NAN, seconds = NAN;
    long matched = -1;
};

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    return parts;
}

double number_or_nan(const std::string &s)
{
    return s == "-" ? NAN : std::stod(s);
}

// The lines of standard output, each of the eight tab-separated fields.
std::vector<LINE> lines_of(const std::string &out)
{
    std::vector<LINE> lines;
    for (const std::string &text : split(out, '\n')) {
        std::vector<std::string> f = split(text, '\t');
        EXPECT_EQ(f.size(), 8u) << text;
        if (f.size() != 8)
            continue;
        LINE l;
        l.file = f[0];
        l.state = f[1];
        l.ra = number_or_nan(f[2]);
        l.dec = number_or_nan(f[3]);
        l.scale = number_or_nan(f[4]);
        l.rotation = number_or_nan(f[5]);
        l.matched = f[6] == "-" ? -1 : std::stol(f[6]);
        l.seconds = std::stod(f[7]);
        lines.push_back(l);
    }
    return lines;
}

double arcsec_between(double ra1, double dec1, double ra2, double dec2)
{
    double c = std::sin(dec1 * D2R) * std::sin(dec2 * D2R) +
               std::cos(dec1 * D2R) * std::cos(dec2 * D2R) * std::cos((ra1 - ra2) * D2R);
    return std::acos(std::fmin(1.0, c)) / D2R * 3600;
}

// The solution a line reports against the view the frame was rendered
// through: centre within 1", roll within 0.05 degrees, scale within 0.1 %.
void expect_truth(const LINE &l, const SKYVIEW &v, const char *why)
{
    EXPECT_EQ(l.state, "solved") << why;
    EXPECT_LT(arcsec_between(l.ra, l.dec, v.ra, v.dec), 1.0) << why;
    EXPECT_NEAR(l.rotation, v.roll, 0.05) << why;
    EXPECT_NEAR(l.scale, v.scale, v.scale * 0.001) << why;
    EXPECT_GE(l.matched, 10) << why;
}

// Every byte after the primary header: the pixels, which a solution never
// touches.
std::string data_of(const std::string &bytes)
{
    size_t end = 0;
    for (size_t at = 0; at + 80 <= bytes.size(); at += 80)
        if (bytes.compare(at, 8, "END     ") == 0) {
            end = (at / 2880 + 1) * 2880;
            break;
        }
    return bytes.substr(end);
}

// Pixel positions WCSLIB (through the fits unit) gives the sky positions,
// 0-based.
std::vector<std::pair<double, double>> wcslib_pixels(const std::string &path,
                                                     const std::vector<SKYSTAR> &sky)
{
    std::vector<std::pair<double, double>> pix;
    fitsfile *f = nullptr;
    int status = 0;
    if (ffopen(&f, path.c_str(), READONLY, &status) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return pix;
    }
    for (const SKYSTAR &s : sky) {
        double p[2] = {NAN, NAN};
        EXPECT_LE(wcs_coord2pix(f, s.ra * D2R, s.dec * D2R, p), 0);
        pix.push_back({p[0], p[1]});
    }
    ffclos(f, &status);
    return pix;
}

// The same through astropy (Debian's python3), with SIP when the header
// has it.
std::vector<std::pair<double, double>> astropy_pixels(const TempDir &dir, const std::string &path,
                                                      const std::vector<SKYSTAR> &sky)
{
    std::string script = dir.file("readback.py"), list = dir.file("sky.txt");
    std::ofstream(script) << "import sys\n"
                             "from astropy.io import fits\n"
                             "from astropy.wcs import WCS\n"
                             "import numpy as np\n"
                             "w = WCS(fits.getheader(sys.argv[1]))\n"
                             "sky = np.loadtxt(sys.argv[2], ndmin=2)\n"
                             "x, y = w.all_world2pix(sky[:, 0], sky[:, 1], 0, tolerance=1e-9)\n"
                             "for a, b in zip(x, y): print('%.9f %.9f' % (a, b))\n";
    std::ofstream out(list);
    out.precision(15);
    for (const SKYSTAR &s : sky)
        out << s.ra << " " << s.dec << "\n";
    out.close();
    std::string cmd = "/usr/bin/python3 '" + script + "' '" + path + "' '" + list + "' 2>&1";
    std::vector<std::pair<double, double>> pix;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return pix;
    double x, y;
    while (fscanf(p, "%lf %lf", &x, &y) == 2)
        pix.push_back({x, y});
    pclose(p);
    return pix;
}

// Sky positions spread over the view, corners included.
std::vector<SKYSTAR> probe_positions(const SKYVIEW &v)
{
    std::vector<SKYSTAR> sky;
    add_field_stars(&v, 12, 10, 10, 5, &sky);
    return sky;
}

void expect_wcslib_and_astropy_agree(const std::string &path, const SKYVIEW &v)
{
    TempDir dir;
    std::vector<SKYSTAR> sky = probe_positions(v);
    auto a = wcslib_pixels(path, sky), b = astropy_pixels(dir, path, sky);
    ASSERT_EQ(a.size(), sky.size());
    ASSERT_EQ(b.size(), sky.size()) << "astropy could not read " << path;
    for (size_t i = 0; i < sky.size(); i++) {
        EXPECT_NEAR(a[i].first, b[i].first, 1e-5) << "position " << i;
        EXPECT_NEAR(a[i].second, b[i].second, 1e-5) << "position " << i;
        double tx, ty;
        sky_to_plane(&v, sky[i].ra, sky[i].dec, &tx, &ty);
        EXPECT_NEAR(a[i].first, tx, 0.1) << "the truth, position " << i;
        EXPECT_NEAR(a[i].second, ty, 0.1) << "the truth, position " << i;
    }
}

// A directory of stand-in solvers put in front of PATH.
std::string path_with(const std::string &dir)
{
    return "PATH=" + dir + ":" + getenv("PATH");
}

void write_script(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

std::vector<pid_t> pids_in(const std::string &path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    long p;
    while (in >> p)
        pids.push_back((pid_t)p);
    return pids;
}

TEST(platesolve_test, usage_errors_exit_1_and_touch_nothing)
{
    TempDir dir;
    put(dir.file("a.fit"), wide_frame());
    struct CASE {
        NAMES args;
        const char *err;  // its first line; null: getopt's own message
        const char *why;
    } cases[] = {
        {{}, "No frames given", "no operands"},
        {{"-r", "130", "a.fit"}, "-r and -d go together", "-r alone"},
        {{"-r", "25:00:00", "-d", "10", "a.fit"},
         "Right ascension must be degrees (0 to 360) or hours as h:m:s", "RA"},
        {{"-r", "130", "-d", "95", "a.fit"}, "Declination must be degrees (-90 to 90) or d:m:s",
         "Dec"},
        {{"-s", "0", "a.fit"},
         "Scale must be arcseconds per pixel above 0, with a tolerance of 0 to 90 percent: -s 1.5 "
         "or -s 1.5,5",
         "scale 0"},
        {{"-s", "2,95", "a.fit"},
         "Scale must be arcseconds per pixel above 0, with a tolerance of 0 to 90 percent: -s 1.5 "
         "or -s 1.5,5",
         "tolerance"},
        {{"-S", "1", "a.fit"}, "SIP order must be a whole number from 2 to 9", "SIP 1"},
        {{"-S", "2.5", "a.fit"}, "SIP order must be a whole number from 2 to 9", "SIP 2.5"},
        {{"-t", "0", "a.fit"}, "Time-out must be 1 to 86400 seconds", "time-out"},
        {{"-R", "x", "a.fit"}, "Radius must be 0.001 to 180 degrees", "radius"},
        {{"-I", "nodir", "a.fit"}, "Index directory nodir is not a directory", "-I"},
        {{"-I", ".", "-c", "a.fit", "a.fit"}, "-c and -I cannot be used together", "-I and -c"},
        {{"-c", "none.cfg", "a.fit"}, "Cannot read the configuration none.cfg", "-c"},
        {{"-o", "a.fit", "a.fit"}, "Output directory a.fit is not a directory", "-o"},
        {{"-x", "a.fit"}, nullptr, "unknown option"},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("platesolve", c.args, dir.path());
        EXPECT_EQ(run.status, 1) << c.why;
        EXPECT_EQ(run.out, "") << c.why;
        EXPECT_NE(run.err.find("Usage: platesolve"), std::string::npos) << c.why;
        if (c.err != nullptr) {
            EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << c.why;
        }
    }
    EXPECT_EQ(pktest::list_files(dir.path()), NAMES{"a.fit"});
    EXPECT_EQ(read_file(dir.file("a.fit")), wide_frame());
}

TEST(platesolve_test, a_hinted_frame_is_solved_in_place_as_the_truth_and_read_alike_by_wcslib_and_astropy)
{
    TempDir dir, tmp;
    put(dir.file("m44.fit"), wide_frame());
    auto run = run_tool("platesolve", {"m44.fit"}, dir.path(), "", {"TMPDIR=" + tmp.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<LINE> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].file, "m44.fit");
    expect_truth(lines[0], wide_view(), "hinted");
    EXPECT_LE(lines[0].seconds, 6.0);

    std::string solved = read_file(dir.file("m44.fit"));
    EXPECT_EQ(data_of(solved), data_of(wide_frame())) << "the pixels stay as they were";
    pktest::FITSIMAGE img = pktest::read_fits(dir.file("m44.fit"));
    EXPECT_EQ(img.value("CTYPE1"), "'RA---TAN'");
    EXPECT_EQ(img.value("CTYPE2"), "'DEC--TAN'");
    EXPECT_EQ(img.value("PLTSOLVD"), "T");
    EXPECT_EQ(img.count("A_ORDER"), 0);
    EXPECT_EQ(img.value("OBJCTRA"), "'" + hms(130.1 + 4.0 / 60 / std::cos(19.67 * D2R)) + "'")
        << "the rest of the header stays";
    int history = img.find("HISTORY platesolve: solved by solve-field");
    ASSERT_GE(history, 0);
    EXPECT_NE(img.cards[history].find("with index"), std::string::npos) << img.cards[history];
    EXPECT_GE(img.find("HISTORY platesolve: "), 0);
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 1);
    EXPECT_EQ(pktest::list_files(dir.path()), NAMES{"m44.fit"});
    expect_wcslib_and_astropy_agree(dir.file("m44.fit"), wide_view());
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the scratch directory is gone";
}

TEST(platesolve_test, a_frame_without_hints_is_solved_blind)
{
    TempDir dir;
    put(dir.file("blind.fit"), blind_frame());
    auto run = run_tool("platesolve", {"-o", "out", "blind.fit"}, dir.path());
    // -o names a directory that must exist.
    EXPECT_EQ(run.status, 1);
    fs::create_directory(dir.file("out"));
    run = run_tool("platesolve", {"-o", "out", "blind.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<LINE> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u);
    expect_truth(lines[0], blind_view(), "blind");
    EXPECT_EQ(read_file(dir.file("blind.fit")), blind_frame()) << "-o leaves the frame alone";
    pktest::FITSIMAGE img = pktest::read_fits(dir.file("out/blind.fit"));
    EXPECT_EQ(img.value("PLTSOLVD"), "T");
    EXPECT_GE(img.find("HISTORY platesolve: "), 0);
    int hints = -1;
    for (size_t k = 0; k < img.cards.size(); k++)
        if (img.cards[k].find("solved blind") != std::string::npos)
            hints = (int)k;
    EXPECT_GE(hints, 0);
    EXPECT_EQ(pktest::expect_fits_valid(dir.file("out")), 1);
}

// Every keyword of an older solution goes, whatever its convention, and
// the new one is the only one; with -S the SIP terms come along and both
// readers agree on them too.
TEST(platesolve_test, an_older_wcs_is_replaced_whole_and_sip_terms_are_written_when_asked)
{
    TempDir dir;
    std::vector<std::string> old = camera_cards(wide_view());
    for (const char *card :
         {"CTYPE1 = 'RA---SIN'", "CTYPE2 = 'DEC--SIN'", "CRVAL1 = 10.0", "CRVAL2 = 20.0",
          "CRPIX1 = 1.0", "CRPIX2 = 1.0", "CDELT1 = -0.001", "CDELT2 = 0.001", "CROTA2 = 45.0",
          "PC001001 = -1.0", "PC1_2 = 0.5", "LONPOLE = 180.0", "EQUINOX = 1950.0",
          "RADECSYS = 'FK4'", "CTYPE1A = 'RA---TAN'", "CRVAL1A = 1.0", "A_ORDER = 2",
          "A_2_0 = 1e-5", "PLTRAH = 8", "AMDX1 = 1.0", "WAT0_001 = 'system=image'",
          "PLTSOLVD = F"})
        old.push_back(card);
    std::string bytes = render_bytes(wide_view(), old, true);
    put(dir.file("old.fit"), bytes);
    put(dir.file("sip.fit"), bytes);
    auto run = run_tool("platesolve", {"old.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    expect_truth(lines_of(run.out).at(0), wide_view(), "older WCS");
    pktest::FITSIMAGE img = pktest::read_fits(dir.file("old.fit"));
    for (const char *key : {"CTYPE1", "CRVAL1", "CRPIX1", "CD1_1", "EQUINOX", "PLTSOLVD"})
        EXPECT_EQ(img.count(key), 1) << key;
    for (const char *key : {"CDELT1", "CDELT2", "CROTA2", "PC001001", "PC1_2", "LONPOLE",
                            "RADECSYS", "CTYPE1A", "CRVAL1A", "A_ORDER", "A_2_0", "PLTRAH",
                            "AMDX1", "WAT0_001"})
        EXPECT_EQ(img.count(key), 0) << key;
    EXPECT_EQ(img.value("CTYPE1"), "'RA---TAN'");
    EXPECT_EQ(img.value("PLTSOLVD"), "T");

    run = run_tool("platesolve", {"-S", "3", "sip.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    expect_truth(lines_of(run.out).at(0), wide_view(), "SIP");
    img = pktest::read_fits(dir.file("sip.fit"));
    EXPECT_EQ(img.value("CTYPE1"), "'RA---TAN-SIP'");
    EXPECT_EQ(img.value("A_ORDER"), "3");
    EXPECT_EQ(img.count("A_2_0"), 1);
    EXPECT_EQ(img.count("BP_ORDER"), 1);
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 2);
    expect_wcslib_and_astropy_agree(dir.file("sip.fit"), wide_view());
}

// A blank frame and one of 20 arcminutes are reported and left as they
// were, and the frames after them are solved; the names carry blanks and
// quotes to the solver's scratch files unharmed.
TEST(platesolve_test, unsolvable_frames_are_reported_untouched_and_the_run_goes_on)
{
    TempDir dir, tmp;
    std::string blank = render_bytes(wide_view(), camera_cards(wide_view()), false);
    std::string narrow = render_bytes(narrow_view(), camera_cards(narrow_view()), true);
    put(dir.file("blank.fit"), blank);
    put(dir.file("narrow 20'.fit"), narrow);
    put(dir.file("night 1 \"m44\".fit"), wide_frame());
    auto t0 = std::chrono::steady_clock::now();
    auto run = run_tool("platesolve", {"-t", "10", "blank.fit", "narrow 20'.fit", "night 1 \"m44\".fit"},
                        dir.path(), "", {"TMPDIR=" + tmp.path()});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(run.status, 2);
    std::vector<LINE> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0].file, "blank.fit");
    EXPECT_EQ(lines[0].state, "unsolved");
    EXPECT_TRUE(std::isnan(lines[0].ra));
    EXPECT_EQ(lines[1].file, "narrow 20'.fit");
    EXPECT_EQ(lines[1].state, "unsolved");
    EXPECT_LE(lines[1].seconds, 10 + 2);
    EXPECT_EQ(lines[2].file, "night 1 \"m44\".fit");
    expect_truth(lines[2], wide_view(), "after the unsolved ones");
    EXPECT_LT(seconds, 40);
    std::vector<std::string> err = split(run.err, '\n');
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "blank.fit: only 0 stars found, at least 4 are needed");
    EXPECT_EQ(err[1].rfind("narrow 20'.fit: solve-field found no solution for ", 0), 0u) << err[1];
    EXPECT_EQ(read_file(dir.file("blank.fit")), blank);
    EXPECT_EQ(read_file(dir.file("narrow 20'.fit")), narrow);

    // A frame compressed as a whole could be read but not written back.
    put(dir.file("m44.fit"), wide_frame());
    ASSERT_EQ(std::system(("gzip '" + dir.file("m44.fit") + "'").c_str()), 0);
    std::string gz = read_file(dir.file("m44.fit.gz"));
    run = run_tool("platesolve", {"m44.fit.gz"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "m44.fit.gz: a compressed file cannot take a solution: uncompress it first\n");
    EXPECT_EQ(read_file(dir.file("m44.fit.gz")), gz);
    fs::remove(dir.file("m44.fit.gz"));
    EXPECT_EQ(read_file(dir.file("narrow 20'.fit")), narrow);
    EXPECT_EQ(pktest::read_fits(dir.file("night 1 \"m44\".fit")).value("PLTSOLVD"), "T");
    EXPECT_EQ(pktest::list_files(dir.path()),
              (NAMES{"blank.fit", "narrow 20'.fit", "night 1 \"m44\".fit"}));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Stand-in solvers: one that never ends (the time-out holds, its whole
// group is killed, no scratch directory or temporary file stays), and one
// that fails with a message.
TEST(platesolve_test, a_solver_that_never_ends_is_stopped_at_the_time_out_and_leaves_nothing)
{
    TempDir dir, fake, tmp;
    put(dir.file("m44.fit"), wide_frame());
    std::string pids = fake.file("pids");
    write_script(fake.file("solve-field"),
                 "echo $$ >> '" + pids + "'\nsleep 1000 &\necho $! >> '" + pids + "'\nwait\n");
    auto t0 = std::chrono::steady_clock::now();
    auto run = run_tool("platesolve", {"-t", "2", "m44.fit"}, dir.path(), "",
                        {path_with(fake.path()), "TMPDIR=" + tmp.path()});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "m44.fit: solve-field did not finish within 2 s\n");
    std::vector<LINE> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].state, "unsolved");
    EXPECT_LE(lines[0].seconds, 2 + 2);
    EXPECT_LT(seconds, 2 + 4);
    std::vector<pid_t> started = pids_in(pids);
    ASSERT_EQ(started.size(), 2u);
    for (pid_t p : started)
        EXPECT_NE(kill(p, 0), 0) << "process " << p << " outlived the run";
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_EQ(pktest::list_files(dir.path()), NAMES{"m44.fit"});
    EXPECT_EQ(read_file(dir.file("m44.fit")), wide_frame());

    write_script(fake.file("solve-field"), "echo 'index files: none found' >&2\nexit 2\n");
    run = run_tool("platesolve", {"m44.fit"}, dir.path(), "", {path_with(fake.path())});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "m44.fit: solve-field failed (exit status 2): index files: none found\n");
    EXPECT_EQ(read_file(dir.file("m44.fit")), wide_frame());
}

TEST(platesolve_test, without_solve_field_the_run_says_what_to_install)
{
    TempDir dir, empty;
    put(dir.file("m44.fit"), wide_frame());
    auto run = run_tool("platesolve", {"m44.fit"}, dir.path(), "", {"PATH=" + empty.path()});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "platesolve: solve-field not found in PATH: install the Debian package "
                       "astrometry.net and index files such as "
                       "astrometry-data-tycho2-10-19-littleendian\n");
    EXPECT_EQ(read_file(dir.file("m44.fit")), wide_frame());
}

// SIGINT or SIGTERM while the solver runs: the run ends by the signal, the
// solver's group with it, the frame as it was, no scratch directory left.
TEST(platesolve_test, an_interrupted_run_leaves_the_frame_and_no_leftovers)
{
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir, fake, tmp;
        put(dir.file("m44.fit"), wide_frame());
        std::string pids = fake.file("pids");
        write_script(fake.file("solve-field"),
                     "sleep 1000 &\necho $! >> '" + pids + "'\necho $$ >> '" + pids + "'\nwait\n");
        std::string tool = std::string(getenv("PK_BIN_DIR")) + "/platesolve";
        std::string path = path_with(fake.path()).substr(5);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            setenv("PATH", path.c_str(), 1);
            setenv("TMPDIR", tmp.path().c_str(), 1);
            if (chdir(dir.path().c_str()) != 0 || !freopen("/dev/null", "w", stdout))
                _exit(126);
            execl(tool.c_str(), tool.c_str(), "m44.fit", (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 1000 && pids_in(pids).size() < 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(pids_in(pids).size(), 2u);
        kill(child, sig);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        for (pid_t p : pids_in(pids))
            EXPECT_NE(kill(p, 0), 0) << "process " << p << " outlived the run";
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        EXPECT_EQ(pktest::list_files(dir.path()), NAMES{"m44.fit"});
        EXPECT_EQ(read_file(dir.file("m44.fit")), wide_frame());
    }
}

// Index files from a directory of one's own, its name with a blank, and
// -k, which changes nothing.
TEST(platesolve_test, index_files_of_a_directory_of_ones_own)
{
    TempDir dir;
    fs::create_directory(dir.file("my index"));
    for (const auto &e : fs::directory_iterator(INDEX_DIR))
        fs::create_symlink(e.path(), dir.file("my index/" + e.path().filename().string()));
    put(dir.file("m44.fit"), wide_frame());
    auto run = run_tool("platesolve", {"-k", "-I", "my index", "m44.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    expect_truth(lines_of(run.out).at(0), wide_view(), "-I");

    fs::create_directory(dir.file("empty"));
    put(dir.file("again.fit"), wide_frame());
    run = run_tool("platesolve", {"-I", "empty", "again.fit"}, dir.path());
    EXPECT_EQ(run.status, 2);
    // The solver's own words, not its plumbing.
    EXPECT_EQ(run.err.rfind("again.fit: solve-field failed (exit status 255): You must list at "
                            "least one index in the config file",
                            0),
              0u)
        << run.err;
    EXPECT_EQ(read_file(dir.file("again.fit")), wide_frame());
}

}  // namespace
