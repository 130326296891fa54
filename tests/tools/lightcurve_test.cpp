// lightcurve run as a process on synthetic nights rendered through a known
// WCS: a 1 % transit recovered against an ensemble that leaves the varying
// comparison out, mid-exposure times and air mass, stars leaving the frame
// or saturated flagged, frames without WCS or unreadable skipped, refusals.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "skyframe/skyframe.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;

// A star placed by its plane position in the view of frame 0; write_night turns that position into
// sky coordinates, so the tool can only find the star through the WCS.
struct PLANTED {
    const char *name;
    double x, y, mag;  // plane position in frame 0, magnitude
};

// Target T1 in the middle; C3 varies by 5 % over the night.
const std::vector<PLANTED> field = {
    {"T1", 80.2, 60.4, 10.0},  {"C1", 30.6, 30.1, 10.2}, {"C2", 130.3, 30.7, 10.1},
    {"C3", 30.1, 90.5, 10.3},  {"C4", 129.7, 90.2, 9.9}, {"C5", 80.5, 20.3, 10.4},
};

// The view that every frame starts from: a 160 x 120 plane at a fixed pointing, with the remaining
// settings taken from default_skyview.
SKYVIEW base_view()
{
    SKYVIEW v = default_skyview();
    v.ra = 83.8;
    v.dec = -5.4;
    v.width = 160;
    v.height = 120;
    v.gain = 0;  // no photon noise: the depth is then known to far better than 5 %
    v.read_noise = 3;
    return v;
}

// The sky position that falls on plane position (x, y) of v (Newton steps
// on sky_to_plane).
void sky_at(const SKYVIEW &v, double x, double y, double *ra, double *dec)
{
    *ra = v.ra;
    *dec = v.dec;
    // Dividing v.scale by 3600 turns arcseconds per pixel into degrees per pixel, the step size
    // for the corrections below.
    double s = v.scale / 3600;
    // Eight Newton steps starting at the view centre: each maps the current guess to the plane and
    // moves it by the pixel error times the scale. The RA step is divided by cos(dec) and negated
    // because plane x grows as RA falls.
    for (int k = 0; k < 8; k++) {
        double px = 0, py = 0;
        sky_to_plane(&v, *ra, *dec, &px, &py);
        *ra -= (px - x) * -s / std::cos(*dec * M_PI / 180);
        *dec -= (py - y) * s;
    }
}

// Settings of one synthetic night; by default 30 frames, no drift, site keywords written and the
// standard field of six stars.
struct NIGHT {
    int frames = 30;
    double drift = 0;       // pixels per frame the stars move to the left
    // When false, SITELAT and SITELONG are left out, so the tool has no site and writes no air
    // mass.
    bool site = true;
    std::vector<PLANTED> stars = field;
};

// Frames 10 to 19 are in transit, ten of the default thirty.
bool in_transit(int k) { return k >= 10 && k < 20; }

// Writes night_NN.fit, and targets.txt (T1 as kind T, the others as C).
void write_night(const TempDir &dir, const NIGHT &n)
{
    SKYVIEW v0 = base_view();
    std::vector<SKYSTAR> sky;
    // Each line of the list gives kind, name, the letter x, RA, Dec, then the fields 8 0 0 0
    // written unchanged.
    std::ofstream list(dir.file("targets.txt"));
    list << "# target and comparisons\n";
    for (const PLANTED &p : n.stars) {
        double ra = 0, dec = 0;
        sky_at(v0, p.x, p.y, &ra, &dec);
        sky.push_back({ra, dec, p.mag});
        // Ten significant digits keep RA and Dec far finer than a pixel.
        list << (p.name[0] == 'T' ? "T " : "C ") << p.name << " x " << std::setprecision(10) << ra
             << " " << dec << " 8 0 0 0\n";
    }
    for (int k = 0; k < n.frames; k++) {
        SKYVIEW v = v0;
        // The pointing wanders by up to a pixel and drifts; the WCS written
        // is 0.6 pixel off the rendering, so every star is recentred.
        double dx = 0.8 * std::sin(k * 1.7) + n.drift * k, dy = 0.7 * std::cos(k * 2.3);
        // c scales RA steps by declination so that dx and dy stay in plane pixels.
        double s = v.scale / 3600, c = std::cos(v.dec * M_PI / 180);
        // Lowering the view's RA by dx pixels carries every star dx pixels to the left, which is
        // how drift moves them across the frame.
        v.ra = v0.ra - dx * s / c;
        v.dec = v0.dec - dy * s;
        v.seed = 10 + 100003UL * (unsigned long)k;  // independent noise streams
        std::vector<SKYSTAR> now = sky;
        for (size_t i = 0; i < n.stars.size(); i++) {
            if (std::string(n.stars[i].name) == "T1" && in_transit(k))
                now[i].mag -= 2.5 * std::log10(0.99);
            if (std::string(n.stars[i].name) == "C3")
                now[i].mag -= 2.5 * std::log10(1 + 0.05 * std::sin(2 * M_PI * k / 20.0));
        }
        // The plane from render_sky is released with free once it has been written.
        float *plane = render_sky(&v, now);
        SKYVIEW w = v;
        // The header WCS is shifted 0.6 pixel in RA from the rendered pointing, so positions
        // predicted from it are off and each star has to be recentred.
        w.ra += 0.6 * s / c;
        std::vector<std::string> cards = view_wcs_cards(&w);
        char date[64];
        // Frames start two minutes apart from 22:00, the hour rolling over every 30 frames: frame
        // 31 would start at 23:02.
        snprintf(date, sizeof date, "DATE-OBS= '2026-12-14T%02d:%02d:00'", 22 + (2 * k) / 60, (2 * k) % 60);
        cards.push_back(date);
        // 60 s exposures put mid-exposure 30 s after each start.
        cards.push_back("EXPTIME = 60.0");
        if (n.site) {
            cards.push_back("SITELAT = '+40:30:00'");
            cards.push_back("SITELONG= -3.7");
        }
        char name[32];
        snprintf(name, sizeof name, "night_%02d.fit", k);
        // A failed ASSERT here returns only from write_night; the calling test goes on and fails
        // later on the missing frames.
        ASSERT_EQ(write_sky_frame(dir.file(name).c_str(), plane, v.width, v.height, cards), 0);
        free(plane);
    }
}

// Frame names in the same order and pattern write_night uses, so CSV rows line up with frame
// index.
std::vector<std::string> night_files(int frames)
{
    std::vector<std::string> names;
    for (int k = 0; k < frames; k++) {
        char name[32];
        snprintf(name, sizeof name, "night_%02d.fit", k);
        names.push_back(name);
    }
    return names;
}

// A parsed CSV: lines starting with '# ' are comments, the first other line is the header and the
// rest are rows.
struct TABLE {
    std::vector<std::string> comments;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // Index of the named header field; an unknown name records a failure and returns 0 so callers
    // can still index the row.
    int column(const std::string &name) const
    {
        for (size_t k = 0; k < columns.size(); k++)
            if (columns[k] == name)
                return (int)k;
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
};

// getline drops an empty last field, so a trailing comma adds it back: 'a,b,' gives three fields,
// the last one empty.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, ','))
        fields.push_back(f);
    if (!line.empty() && line.back() == ',')
        fields.push_back("");
    return fields;
}

TABLE read_csv(const std::string &path)
{
    TABLE t;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // rfind from position 0 tests for a '# ' prefix.
        if (line.rfind("# ", 0) == 0)
            t.comments.push_back(line);
        else if (t.columns.empty())
            t.columns = split(line);
        else
            t.rows.push_back(split(line));
    }
    return t;
}

// The first comment line containing the text, or an empty string when none does; tests compare
// against empty to demand presence.
std::string comment_about(const TABLE &t, const std::string &text)
{
    for (const std::string &c : t.comments)
        if (c.find(text) != std::string::npos)
            return c;
    return "";
}

// The frame names go after the options, in frame order.
std::vector<std::string> with_frames(std::vector<std::string> args, int frames)
{
    for (const std::string &f : night_files(frames))
        args.push_back(f);
    return args;
}

TEST(lightcurve_test, recovers_the_transit_and_leaves_the_varying_comparison_out)
{
    TempDir dir;
    NIGHT n;
    write_night(dir, n);
    auto run = run_tool("lightcurve", with_frames({"-t", "targets.txt"}, n.frames), dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The summary is looked for inside standard output rather than compared as the whole text.
    EXPECT_NE(run.out.find("lightcurve: 30 frames measured, 0 skipped\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("lightcurve.csv and lightcurve.png written\n"), std::string::npos);

    TABLE t = read_csv(dir.file("lightcurve.csv"));
    ASSERT_EQ(t.rows.size(), 30u);
    std::vector<std::string> head = {"file", "JD_UTC", "BJD_TDB", "airmass", "flux", "flux_err",
                                     "dmag", "dmag_err", "flag", "C1", "C2", "C3", "C4", "C5"};
    EXPECT_EQ(t.columns, head);
    // C3's 5 % variation must get it left out for scatter, while each steady comparison gets a
    // weight written starting with '0.'.
    EXPECT_NE(comment_about(t, "comparison C3").find("left out: scatter"), std::string::npos)
        << comment_about(t, "comparison C3");
    for (const char *used : {"comparison C1", "comparison C2", "comparison C4", "comparison C5"})
        EXPECT_NE(comment_about(t, used).find("weight 0."), std::string::npos) << used;
    EXPECT_NE(comment_about(t, "target T1"), "");
    EXPECT_NE(comment_about(t, "exact pixel overlap"), "");

    // Mean dmag inside and outside the transit; depth turns their difference into a flux fraction:
    // 0.0109 mag gives 1 - 10^(-0.4 x 0.0109), about 0.010.
    double in_sum = 0, out_sum = 0;
    int in_n = 0, out_n = 0;
    for (size_t k = 0; k < t.rows.size(); k++) {
        const auto &r = t.rows[k];
        ASSERT_EQ(r.size(), head.size());
        EXPECT_EQ(r[t.column("flag")], "0") << "frame " << k;
        double d = atof(r[t.column("dmag")].c_str());
        (in_transit((int)k) ? in_sum : out_sum) += d;
        (in_transit((int)k) ? in_n : out_n)++;
        double am = atof(r[t.column("airmass")].c_str());
        EXPECT_GT(am, 1.0);
        EXPECT_LT(am, 3.0) << "Orion seen from Madrid in a December evening";
    }
    double depth = 1 - std::pow(10.0, -0.4 * (in_sum / in_n - out_sum / out_n));
    EXPECT_NEAR(depth, 0.01, 0.0005) << "within 5 % of the 1 % transit";

    // Mid-exposure of the first frame: 22:00:00 plus 30 s.
    double jd = atof(t.rows[0][t.column("JD_UTC")].c_str());
    EXPECT_NEAR(jd, 2461388.5 + (22 * 3600 + 30) / 86400.0, 1e-8);
    // The Earth is about 8 light-minutes from the barycentre; TT - UTC is 69.184 s.
    double bjd = atof(t.rows[0][t.column("BJD_TDB")].c_str());
    // BJD - JD in seconds is 69.184 plus a light-time term of up to about 500 s either way; 505 s
    // leaves a small margin.
    EXPECT_LT(std::fabs((bjd - jd) * 86400 - 69.184), 505.0);

    std::string png = pktest::read_file(dir.file("lightcurve.png"));
    ASSERT_GT(png.size(), 24u);
    // Bytes 1 to 3 of a PNG signature read 'PNG', and the IHDR chunk holds width and height as
    // big-endian 32-bit values at offsets 16 and 20.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&png](size_t at) {
        return ((unsigned char)png[at] << 24) | ((unsigned char)png[at + 1] << 16) |
               ((unsigned char)png[at + 2] << 8) | (unsigned char)png[at + 3];
    };
    // The plot must be 1000 x 700 pixels.
    EXPECT_EQ(be32(16), 1000u);
    EXPECT_EQ(be32(20), 700u);
}

TEST(lightcurve_test, a_star_leaving_the_frame_and_a_saturated_one_give_flagged_points)
{
    TempDir dir;
    NIGHT n;
    n.frames = 20;
    n.drift = 0.8;  // 15 pixels to the left over the night
    n.site = false;
    // EDGE starts 22 px from the left border; after about 15 px of drift its sky annulus, outer
    // radius 12 with -S 7,12, runs off the frame.
    n.stars.push_back({"EDGE", 22.0, 60.0, 10.2});
    // Magnitude 5.5 is far brighter than the rest of the field, so its pixels saturate in every
    // frame.
    n.stars.push_back({"BRIGHT", 80.0, 100.0, 5.5});
    write_night(dir, n);
    // -A sets the aperture radius, -S the inner and outer sky radii and -o the CSV name; the plot
    // takes the same base name, lc.png.
    auto run = run_tool("lightcurve", with_frames({"-t", "targets.txt", "-A", "4", "-S", "7,12", "-o", "lc.csv"}, n.frames),
                        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    TABLE t = read_csv(dir.file("lc.csv"));
    ASSERT_EQ(t.rows.size(), 20u);
    int edge = t.column("EDGE"), bright = t.column("BRIGHT");
    EXPECT_NE(t.rows[0][edge], "") << "on the frame at first";
    EXPECT_EQ(t.rows[19][edge], "") << "its annulus is off the frame at the end";
    for (const auto &r : t.rows) {
        EXPECT_EQ(r[bright], "") << "saturated in every frame";
        EXPECT_EQ(r[t.column("airmass")], "") << "no site, no air mass";
    }
    // Never measured, BRIGHT is left out of the ensemble with the count 0 in its comment.
    EXPECT_NE(comment_about(t, "comparison BRIGHT").find("left out: measured in only 0 frames"),
              std::string::npos);
    // Without site keywords the comments note that the geocentre was used.
    EXPECT_NE(comment_about(t, "geocentre"), "");
    EXPECT_TRUE(std::ifstream(dir.file("lc.png")).good());

    // The target itself leaving the frame flags its rows, and only those.
    NIGHT far = n;
    // T1 at x 20 drifts off the frame, while C1, moved to x 100.6, and the other comparisons stay
    // inside.
    far.stars = {{"T1", 20.0, 60.0, 10.0}, {"C1", 100.6, 30.1, 10.2}, {"C2", 130.3, 30.7, 10.1},
                 {"C4", 129.7, 90.2, 9.9}};
    TempDir dir2;
    write_night(dir2, far);
    run = run_tool("lightcurve", with_frames({"-t", "targets.txt", "-A", "4", "-S", "7,12"}, far.frames), dir2.path());
    ASSERT_EQ(run.status, 0) << run.err;
    t = read_csv(dir2.file("lightcurve.csv"));
    EXPECT_EQ(t.rows[0][t.column("flag")], "0");
    EXPECT_EQ(t.rows[19][t.column("flag")], "1");
    // A flagged row has an empty dmag but still carries comparison values.
    EXPECT_EQ(t.rows[19][t.column("dmag")], "");
    EXPECT_NE(t.rows[19][t.column("C1")], "");
}

TEST(lightcurve_test, frames_without_wcs_or_unreadable_are_listed_and_skipped)
{
    TempDir dir;
    NIGHT n;
    n.frames = 6;
    write_night(dir, n);
    // nodate.fit lacks a WCS as well, yet its message names DATE-OBS, so the date is the check
    // reported first; junk.fit is plain text.
    pktest::write_fits(dir.file("nowcs.fit"), USHORT_IMG, 40, 30, std::vector<float>(1200, 100.0f),
                       {"DATE-OBS= '2026-12-14T23:00:00'"});
    pktest::write_fits(dir.file("nodate.fit"), USHORT_IMG, 40, 30, std::vector<float>(1200, 100.0f));
    std::ofstream(dir.file("junk.fit")) << "not a FITS file\n";
    auto run = run_tool("lightcurve", with_frames({"-t", "targets.txt", "nowcs.fit", "junk.fit", "nodate.fit"}, n.frames),
                        dir.path());
    // Status 2 when some frames are skipped but others measured; the skip messages follow
    // command-line order.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "lightcurve: nowcs.fit: no celestial WCS in the header (solve it with platesolve); skipped\n"
                       "lightcurve: junk.fit: cannot be read as a FITS image; skipped\n"
                       "lightcurve: nodate.fit: no DATE-OBS in the header; skipped\n");
    EXPECT_NE(run.out.find("lightcurve: 6 frames measured, 3 skipped\n"), std::string::npos);
    EXPECT_EQ(read_csv(dir.file("lightcurve.csv")).rows.size(), 6u);

    // With every frame skipped the status is 3 and no CSV file is created.
    run = run_tool("lightcurve", {"-t", "targets.txt", "-o", "none.csv", "nowcs.fit", "junk.fit"}, dir.path());
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("lightcurve: no frame could be measured\n"), std::string::npos);
    EXPECT_FALSE(std::ifstream(dir.file("none.csv")).good()) << "nothing written";
}

TEST(lightcurve_test, picks_comparisons_itself_with_a)
{
    TempDir dir;
    NIGHT n;
    n.frames = 12;
    write_night(dir, n);
    // The target alone, at the position of T1.
    std::ifstream in(dir.file("targets.txt"));
    std::string line, target;
    while (std::getline(in, line))
        if (line.rfind("T ", 0) == 0)
            target = line;
    std::ofstream(dir.file("target.txt")) << target << "\n";
    // -a 3 asks for three comparisons chosen by the tool; they appear as columns A1 to A3.
    auto run = run_tool("lightcurve", with_frames({"-t", "target.txt", "-a", "3"}, n.frames), dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    TABLE t = read_csv(dir.file("lightcurve.csv"));
    // The comparison columns follow the nine fixed columns, file to flag.
    std::vector<std::string> comps(t.columns.begin() + 9, t.columns.end());
    EXPECT_EQ(comps, (std::vector<std::string>{"A1", "A2", "A3"}));
    // The three nearest T1's magnitude 10.0 are C4 (9.9), C2 (10.1), C1 (10.2).
    for (const char *name : {"comparison A1", "comparison A2", "comparison A3"})
        EXPECT_NE(comment_about(t, name), "") << name;
}

TEST(lightcurve_test, refusals)
{
    TempDir dir;
    // One target and no comparison: enough to get past the earlier checks and reach the
    // no-comparison refusal.
    std::ofstream(dir.file("one.txt")) << "T V1 x 83.8 -5.4 8 0 0 0\n";
    std::ofstream(dir.file("exists.csv")) << "keep\n";
    // f.fit is never created, so each refusal has to come before any frame is read; status 1 marks
    // argument errors and 4 an existing output.
    struct CASE {
        std::vector<std::string> args;
        int status;
        const char *message;  // the start of standard error
    } cases[] = {
        {{"f.fit"}, 1, "lightcurve: a target list is needed (-t)\n"},
        {{"-t", "one.txt"}, 1, "lightcurve: no frames given\n"},
        {{"-t", "one.txt", "-A", "0", "f.fit"}, 1, "lightcurve: the aperture radius must be pixels above 0"},
        {{"-t", "one.txt", "-A", "5", "-S", "4,8", "f.fit"}, 1, "lightcurve: the aperture must not reach past the sky annulus\n"},
        {{"-t", "one.txt", "-S", "8", "f.fit"}, 1, "lightcurve: the sky annulus is given as inner,outer"},
        {{"-t", "one.txt", "-L", "40", "f.fit"}, 1, "lightcurve: -L and -l go together\n"},
        {{"-t", "missing.txt", "f.fit"}, 1, "lightcurve: cannot open the target list missing.txt: No such file or directory\n"},
        {{"-t", "one.txt", "f.fit"}, 1, "lightcurve: the target list one.txt holds no comparison star"},
        {{"-t", "one.txt", "-o", "exists.csv", "f.fit"}, 4, "lightcurve: cannot write exists.csv: File exists\n"},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("lightcurve", c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.args[0];
        // rfind at 0 checks the start of standard error, since some messages continue with more
        // text.
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    }
    // The refused output file keeps its contents.
    EXPECT_EQ(pktest::read_file(dir.file("exists.csv")), "keep\n");
}

}  // namespace
