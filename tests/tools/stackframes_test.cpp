// stackframes run as a process on frames of one synthetic sky seen with
// different pointings and rolls (skyframe): the stack against the
// noiseless reference view it must reproduce, through the WCSs and through
// the stars; a frame that does not register dropped and named; the memory
// bound held, its bands changing no pixel; a comet at known rates; the
// failures and their statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "skyframe/skyframe.h"
#include "stars/stars.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;
using NAMES = std::vector<std::string>;

const long W = 256, H = 192;
const double SKY = 1000, NOISE = 8;

SKYVIEW view(double dra_px, double ddec_px, double roll, unsigned long seed)
{
    SKYVIEW v = default_skyview();
    v.ra = 40.0 + dra_px * 3.0 / 3600 / std::cos(20.0 * M_PI / 180);
    v.dec = 20.0 + ddec_px * 3.0 / 3600;
    v.scale = 3.0;
    v.roll = roll;
    v.width = W;
    v.height = H;
    v.fwhm = 2.5;
    v.sky = SKY;
    v.read_noise = NOISE;
    v.gain = 0;  // read noise only, the same everywhere
    v.seed = seed;
    return v;
}

// The stars of the sky all frames look at, spread wider than any frame.
std::vector<SKYSTAR> sky_stars()
{
    SKYVIEW wide = view(0, 0, 0, 1);
    wide.width = 3 * W;
    wide.height = 3 * H;
    std::vector<SKYSTAR> stars;
    add_field_stars(&wide, 500, 9.0, 14.5, 42, &stars);
    return stars;
}

// Where frame k looks: shifts of up to 20 pixels and rolls all round.
const struct POINTING {
    double dx, dy, roll;
} pointings[] = {{0, 0, 0}, {14, -9, 11}, {-18, 6, -25}, {7, 17, 183}, {-5, -15, 92}};
const int NFRAMES = 5;

std::string date_obs(int k)
{
    char text[32];
    snprintf(text, sizeof text, "2026-12-14T22:%02d:00", 10 * k);
    return text;
}

// Writes frame k as a 16-bit frame, with its WCS or without, and returns
// its name.
std::string write_frame(const TempDir &dir, const std::vector<SKYSTAR> &stars, int k, bool wcs,
                        const std::string &stem = "f")
{
    SKYVIEW v = view(pointings[k].dx, pointings[k].dy, pointings[k].roll, 100 + k);
    float *plane = render_sky(&v, stars);
    std::vector<std::string> cards = wcs ? view_wcs_cards(&v) : std::vector<std::string>{};
    cards.push_back("EXPTIME = " + std::to_string(60 + 10 * k));
    cards.push_back("DATE-OBS= '" + date_obs(k) + "'");
    std::string name = stem + std::to_string(k) + ".fit";
    EXPECT_EQ(write_sky_frame(dir.file(name).c_str(), plane, W, H, cards), 0);
    free(plane);
    return name;
}

// The reference view without noise: what a perfect stack shows.
std::vector<float> truth(const std::vector<SKYSTAR> &stars)
{
    SKYVIEW v = view(0, 0, 0, 1);
    v.read_noise = 0;
    float *plane = render_sky(&v, stars);
    std::vector<float> t(plane, plane + W * H);
    free(plane);
    return t;
}

// rms of the stack less the truth over the sky that every frame covered,
// away from every star (the truth within 0.5 ADU of the sky level).
double sky_noise(const std::vector<float> &stack, const std::vector<float> &t,
                 const std::vector<float> &coverage, float full)
{
    double ss = 0;
    long n = 0;
    for (long y = 3; y < H - 3; y++)
        for (long x = 3; x < W - 3; x++) {
            size_t k = (size_t)(y * W + x);
            if (coverage[k] != full || t[k] > SKY + 0.5)
                continue;
            double d = stack[k] - t[k];
            ss += d * d;
            n++;
        }
    return n > 1000 ? std::sqrt(ss / (double)n) : 1e9;
}

// The stars of a plane as the stacker's own detector finds them.
STARLIST stars_of(const std::vector<float> &plane)
{
    long naxes[2] = {W, H};
    STARFIND how = default_starfind();
    how.threshold = 10;
    how.edge = 10;
    STARLIST l{};
    EXPECT_EQ(find_stars(plane.data(), naxes, &how, &l), 0);
    return l;
}

struct STARCHECK {
    double offset;  // mean distance of the stack's stars from where they belong, pixels
    double size;    // median rms extent (a) of the stack's stars over the reference frame's
};

// Each bright star of the stack against the truth's star nearest to it.
STARCHECK check_stars(const std::vector<float> &stack, const std::vector<float> &t,
                      const std::vector<float> &single)
{
    STARLIST s = stars_of(stack), r = stars_of(t), f = stars_of(single);
    double sum = 0;
    long n = 0;
    std::vector<double> a, b;
    for (long k = 0; k < s.n && k < 40; k++) {
        double best = 1e9;
        for (long j = 0; j < r.n; j++)
            best = std::min(best, std::hypot(s.stars[k].x - r.stars[j].x, s.stars[k].y - r.stars[j].y));
        if (best < 2) {
            sum += best;
            n++;
        }
        a.push_back(s.stars[k].a);
    }
    for (long k = 0; k < f.n && k < 40; k++)
        b.push_back(f.stars[k].a);
    free_stars(&s);
    free_stars(&r);
    free_stars(&f);
    EXPECT_GT(n, 15);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a.empty() || b.empty() || n == 0)
        return {1e9, 1e9};
    return {sum / (double)n, a[a.size() / 2] / b[b.size() / 2]};
}

NAMES all_frames(const TempDir &dir, const std::vector<SKYSTAR> &stars, bool wcs)
{
    NAMES names;
    for (int k = 0; k < NFRAMES; k++)
        names.push_back(write_frame(dir, stars, k, wcs));
    return names;
}

NAMES with(NAMES args, const NAMES &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Five frames registered through their WCSs (or, without them, by their
// stars) and stacked: the stack's stars lie where the reference view has
// them and are no wider than a single frame's, and the sky noise is that
// of one frame over the square root of five (less, once interpolated).
TEST(stackframes_test, frames_stack_onto_the_reference_view)
{
    std::vector<SKYSTAR> stars = sky_stars();
    std::vector<float> t = truth(stars);
    struct CASE {
        bool wcs;
        NAMES options;
        double offset, size, noise;  // limits: pixels, ratio, ratio to NOISE / sqrt(5)
        const char *why;
    } cases[] = {
        {true, {}, 0.03, 1.05, 0.95, "WCS, Lanczos-3, clipped mean"},
        {true, {"-i", "bilinear", "-m", "mean"}, 0.03, 1.1, 0.8, "WCS, bilinear, mean"},
        {true, {"-m", "median"}, 0.03, 1.05, 1.15, "WCS, median"},
        {false, {}, 0.03, 1.05, 0.95, "stars, Lanczos-3"},
        {true, {"-R"}, 0.15, 1.1, 1.05, "rigid, nearest pixel"},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        NAMES frames = all_frames(dir, stars, c.wcs);
        pktest::TOOLRUN r = run_tool("stackframes", with(with({"-o", "stack.fit", "-c", "cov.fit"}, c.options), frames), dir.path());
        ASSERT_EQ(r.status, 0) << c.why << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.why;
        EXPECT_NE(r.out.find("stack.fit: 5 frames stacked"), std::string::npos) << r.out;
        pktest::FITSIMAGE s = pktest::read_fits(dir.file("stack.fit"));
        pktest::FITSIMAGE cov = pktest::read_fits(dir.file("cov.fit"));
        pktest::FITSIMAGE first = pktest::read_fits(dir.file(frames[0]));
        ASSERT_EQ(s.width, W);
        EXPECT_EQ(s.bitpix, -32);
        EXPECT_EQ(*std::max_element(cov.pixels.begin(), cov.pixels.end()), 5.0f);
        EXPECT_EQ(cov.pixels[(size_t)(H / 2 * W + W / 2)], 5.0f);
        EXPECT_NEAR(sky_noise(first.pixels, t, cov.pixels, 5.0f), NOISE, 0.3);
        EXPECT_LT(sky_noise(s.pixels, t, cov.pixels, 5.0f), c.noise * NOISE / std::sqrt(5.0)) << c.why;
        STARCHECK sc = check_stars(s.pixels, t, first.pixels);
        EXPECT_LT(sc.offset, c.offset) << c.why;
        EXPECT_LT(sc.size, c.size) << c.why;
        EXPECT_EQ(s.value("NCOMBINE"), "5");
        EXPECT_NEAR(std::stod(s.value("EXPTIME")), 80.0, 1e-9);
        EXPECT_NEAR(std::stod(s.value("TOTALEXP")), 400.0, 1e-9);
        EXPECT_EQ(s.value("CRVAL1"), first.value("CRVAL1")) << c.why;
        EXPECT_GE(s.find("HISTORY stackframes frame: f4.fit ("), 0) << c.why;
        EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 7);
    }
}

// A frame of another sky and a file that is no image are dropped, named on
// standard error and in HISTORY; the rest stacks. Without any frame that
// registers there is no stack.
TEST(stackframes_test, frames_that_do_not_register_are_dropped_and_named)
{
    std::vector<SKYSTAR> stars = sky_stars(), others;
    SKYVIEW elsewhere = view(0, 0, 0, 9);
    add_field_stars(&elsewhere, 150, 9.0, 14.5, 7, &others);
    TempDir dir;
    NAMES frames = {write_frame(dir, stars, 0, false), write_frame(dir, stars, 1, false),
                    write_frame(dir, others, 2, false, "other"), "notes.txt"};
    FILE *f = fopen(dir.file("notes.txt").c_str(), "w");
    fputs("not a frame\n", f);
    fclose(f);
    pktest::TOOLRUN r = run_tool("stackframes", frames, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stackframes: other2.fit dropped: does not register: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stackframes: notes.txt dropped: cannot be read"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("stack.fit: 2 frames stacked, 2 dropped"), std::string::npos) << r.out;
    pktest::FITSIMAGE s = pktest::read_fits(dir.file("stack.fit"));
    EXPECT_EQ(s.value("NCOMBINE"), "2");
    EXPECT_GE(s.find("HISTORY stackframes dropped: other2.fit: does not register"), 0);
    EXPECT_GE(s.find("HISTORY stackframes frame: f1.fit (stars ("), 0);

    pktest::TOOLRUN none = run_tool("stackframes", {"-o", "none.fit", frames[0], frames[2]}, dir.path());
    EXPECT_EQ(none.status, 0) << "the reference itself always registers";
    pktest::TOOLRUN bad = run_tool("stackframes", {"-o", "bad.fit", "notes.txt", frames[0]}, dir.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("the reference notes.txt cannot be read"), std::string::npos) << bad.err;
    EXPECT_EQ(pktest::list_files(dir.path()).size(), 6u) << "no bad.fit";
}

// Frames beyond the quality limits given are dropped and named with the
// measure that failed; without limits the same frames all stack.
TEST(stackframes_test, frames_beyond_the_quality_limits_are_dropped)
{
    std::vector<SKYSTAR> stars = sky_stars();
    TempDir dir;
    NAMES frames = {write_frame(dir, stars, 0, true), write_frame(dir, stars, 1, true)};
    SKYVIEW blurred = view(pointings[2].dx, pointings[2].dy, pointings[2].roll, 102);
    blurred.fwhm = 7.0;
    float *plane = render_sky(&blurred, stars);
    std::vector<std::string> cards = view_wcs_cards(&blurred);
    cards.push_back("EXPTIME = 60");
    ASSERT_EQ(write_sky_frame(dir.file("soft.fit").c_str(), plane, W, H, cards), 0);
    free(plane);
    frames.push_back("soft.fit");

    pktest::TOOLRUN all = run_tool("stackframes", frames, dir.path());
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("3 frames stacked"), std::string::npos) << all.out;

    NAMES limited = {"-o", "sharp.fit", "-F", "4", "-E", "1.5"};
    limited.insert(limited.end(), frames.begin(), frames.end());
    pktest::TOOLRUN r = run_tool("stackframes", limited, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stackframes: soft.fit dropped: beyond the quality limits: FWHM "),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("f1.fit dropped"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("sharp.fit: 2 frames stacked, 1 dropped"), std::string::npos) << r.out;

    pktest::TOOLRUN bad = run_tool("stackframes", {"-E", "0.5", frames[0]}, dir.path());
    EXPECT_EQ(bad.status, 1);
}

// Bands of a few rows give the pixels of one band; a bound that leaves no
// room is refused before anything is written.
TEST(stackframes_test, memory_bound_held_and_bands_change_nothing)
{
    std::vector<SKYSTAR> stars = sky_stars();
    TempDir dir;
    NAMES frames = all_frames(dir, stars, true);
    ASSERT_EQ(run_tool("stackframes", with({"-o", "one.fit"}, frames), dir.path()).status, 0);
    // 16 MiB of reserve and 1 MiB of file buffers leave room for 64 rows
    // of eight 256-pixel rows: three bands.
    pktest::TOOLRUN small = run_tool("stackframes", with({"-M", "17.5", "-o", "bands.fit"}, frames), dir.path());
    ASSERT_EQ(small.status, 0) << small.err;
    EXPECT_EQ(pktest::read_fits(dir.file("one.fit")).pixels, pktest::read_fits(dir.file("bands.fit")).pixels);
    pktest::TOOLRUN tiny = run_tool("stackframes", with({"-M", "2", "-o", "tiny.fit"}, frames), dir.path());
    EXPECT_EQ(tiny.status, 4);
    EXPECT_NE(tiny.err.find("stackframes: a memory bound of 2.0 MB is too small"), std::string::npos) << tiny.err;
    EXPECT_EQ(pktest::list_files(dir.path()).size(), 7u) << "no tiny.fit";
}

// -s 2: a grid twice as fine whose WCS keeps every star on its sky: the
// brightest star of the reference view at (x, y) peaks at (2x + 0.5, 2y +
// 0.5) of the stack.
TEST(stackframes_test, supersampled_stack_keeps_its_wcs)
{
    std::vector<SKYSTAR> stars = sky_stars();
    std::vector<float> t = truth(stars);
    TempDir dir;
    NAMES frames = all_frames(dir, stars, true);
    pktest::TOOLRUN r = run_tool("stackframes", with({"-s", "2"}, frames), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pktest::FITSIMAGE s = pktest::read_fits(dir.file("stack.fit"));
    pktest::FITSIMAGE first = pktest::read_fits(dir.file(frames[0]));
    ASSERT_EQ(s.width, 2 * W);
    ASSERT_EQ(s.height, 2 * H);
    EXPECT_NEAR(std::stod(s.value("CD2_2")), std::stod(first.value("CD2_2")) / 2, 1e-12);
    EXPECT_NEAR(std::stod(s.value("CRPIX1")), 2 * (std::stod(first.value("CRPIX1")) - 0.5) + 0.5, 1e-9);
    // The brightest unsaturated star of the view, away from the border.
    long tb = -1;
    for (long y = 20; y < H - 20; y++)
        for (long x = 20; x < W - 20; x++) {
            float v = t[(size_t)(y * W + x)];
            bool peak = v < 20000 && v > SKY + 500 && (tb < 0 || v > t[(size_t)tb]);
            for (long d = -2; peak && d <= 2; d++)
                for (long e = -2; peak && e <= 2; e++)
                    peak = t[(size_t)((y + d) * W + x + e)] <= v;
            if (peak)
                tb = y * W + x;
        }
    ASSERT_GE(tb, 0);
    double ex = 2.0 * (double)(tb % W) + 0.5, ey = 2.0 * (double)(tb / W) + 0.5;
    long sb = -1;
    for (long y = (long)ey - 4; y <= (long)ey + 4; y++)
        for (long x = (long)ex - 4; x <= (long)ex + 4; x++)
            if (sb < 0 || s.pixels[(size_t)(y * 2 * W + x)] > s.pixels[(size_t)sb])
                sb = y * 2 * W + x;
    EXPECT_NEAR((double)(sb % (2 * W)), ex, 1.0);
    EXPECT_NEAR((double)(sb / (2 * W)), ey, 1.0);
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 6);
}

double jd_of(int k)
{
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 22;
    t.tm_min = 10 * k;
    return 2440587.5 + (double)timegm(&t) / 86400.0;
}

// A comet moving 40"/h in RA and -25"/h in Dec against the stars, ten
// minutes between frames: from its target-list entry and by tracking it,
// the comet stack holds it sharp at its mean position and the star stack
// holds no comet there.
TEST(stackframes_test, comet_at_known_rates)
{
    std::vector<SKYSTAR> stars = sky_stars();
    TempDir dir;
    const double ra0 = 40.0 + 30 * 3.0 / 3600 / std::cos(20.0 * M_PI / 180), dec0 = 20.0 - 10 * 3.0 / 3600;
    const double ra_rate = 40, dec_rate = -25;  // arcseconds per hour
    NAMES frames;
    for (int k = 0; k < NFRAMES; k++) {
        SKYVIEW v = view(pointings[k].dx, pointings[k].dy, pointings[k].roll, 100 + k);
        double hours = (jd_of(k) + 30.0 / 86400 - jd_of(0) - 30.0 / 86400) * 24;
        std::vector<SKYSTAR> sky = stars;
        // The comet: a bright star moving; the coma does not change the
        // registration's point.
        sky.push_back({ra0 + ra_rate * hours / 3600, dec0 + dec_rate * hours / 3600, 8.0});
        float *plane = render_sky(&v, sky);
        std::vector<std::string> cards = view_wcs_cards(&v);
        cards.push_back("EXPTIME = 60");
        cards.push_back("DATE-OBS= '" + date_obs(k) + "'");
        frames.push_back("c" + std::to_string(k) + ".fit");
        ASSERT_EQ(write_sky_frame(dir.file(frames.back()).c_str(), plane, W, H, cards), 0);
        free(plane);
    }
    FILE *f = fopen(dir.file("targets.txt").c_str(), "w");
    fprintf(f, "# the comet\nM C2026X1 comet %.8f %.8f 8 0 0 0 %.8f %g 0 %g 0\n", ra0, dec0,
            jd_of(0) + 30.0 / 86400, ra_rate, dec_rate);
    fclose(f);
    // Where the comet is in the reference frame at each time, on average.
    SKYVIEW ref = view(0, 0, 0, 1);
    double mx = 0, my = 0, x0 = 0, y0 = 0;
    for (int k = 0; k < NFRAMES; k++) {
        double x, y, hours = (jd_of(k) - jd_of(0)) * 24;
        sky_to_plane(&ref, ra0 + ra_rate * hours / 3600, dec0 + dec_rate * hours / 3600, &x, &y);
        mx += x / NFRAMES;
        my += y / NFRAMES;
        if (k == 0) {
            x0 = x;
            y0 = y;
        }
    }
    char start[64];
    snprintf(start, sizeof start, "%.1f,%.1f", x0 + 1, y0 + 1);
    for (const NAMES &how : {NAMES{"-t", "targets.txt"}, NAMES{"-p", start}}) {
        pktest::TOOLRUN r = run_tool("stackframes", with(with({"-o", "comet.fit"}, how), frames), dir.path());
        ASSERT_EQ(r.status, 0) << how[0] << r.err;
        pktest::FITSIMAGE comet = pktest::read_fits(dir.file("comet_comet.fit"));
        pktest::FITSIMAGE starstack = pktest::read_fits(dir.file("comet_stars.fit"));
        pktest::FITSIMAGE both = pktest::read_fits(dir.file("comet.fit"));
        long px = std::lround(mx), py = std::lround(my), best = 0;
        for (long y = py - 4; y <= py + 4; y++)
            for (long x = px - 4; x <= px + 4; x++)
                if (comet.pixels[(size_t)(y * W + x)] > comet.pixels[(size_t)best])
                    best = y * W + x;
        EXPECT_LE(std::abs(best % W - px), 1) << how[0];
        EXPECT_LE(std::abs(best / W - py), 1) << how[0];
        // A sharp comet: its peak well above the sky, in the joined image too.
        EXPECT_GT(comet.pixels[(size_t)best] - SKY, 1000) << how[0];
        EXPECT_GT(both.pixels[(size_t)best] - SKY, 1000) << how[0];
        EXPECT_LT(starstack.pixels[(size_t)best] - SKY, 0.2 * (comet.pixels[(size_t)best] - SKY)) << how[0];
        EXPECT_GE(both.find("HISTORY stackframes stars and comet, comet mode"), 0);
        EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 8);
        for (const char *name : {"comet.fit", "comet_stars.fit", "comet_comet.fit"})
            remove(dir.file(name).c_str());
    }
}

// Failures, each with its status and a message naming what failed; no
// output appears.
TEST(stackframes_test, failures_have_their_status)
{
    std::vector<SKYSTAR> stars = sky_stars();
    TempDir dir;
    std::string frame = write_frame(dir, stars, 0, true);
    for (const char *name : {"taken.fit", "c_stars.fit"}) {
        FILE *f = fopen(dir.file(name).c_str(), "w");
        fputs("x", f);
        fclose(f);
    }
    struct CASE {
        NAMES args;
        int status;
        const char *message;
    } cases[] = {
        {{}, 1, "stackframes: no frames given"},
        {{"-m", "mode", frame}, 1, "stackframes: unknown method mode"},
        {{"-s", "9", frame}, 1, "stackframes: the scale must be a whole number of 1 to 4"},
        {{"-p", "3,4", "-s", "2", frame}, 1, "comet mode stacks at the frames' own scale"},
        {{"-o", "taken.fit", frame}, 3, "stackframes: cannot write taken.fit: File exists (name it !taken.fit"},
        {{"-o", "no/such/dir.fit", frame}, 3, "stackframes: cannot write no/such/dir.fit"},
        {{"-p", "3,4", "-o", "c.fit", frame}, 3, "stackframes: cannot write c_stars.fit: File exists"},
        {{"-r", "missing.fit", frame}, 2, "stackframes: the reference missing.fit cannot be read"},
        {{"-t", "missing.txt", frame}, 2, "stackframes: cannot open the target list missing.txt"},
    };
    for (const CASE &c : cases) {
        pktest::TOOLRUN r = run_tool("stackframes", c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(pktest::list_files(dir.path()), (NAMES{"c_stars.fit", "f0.fit", "taken.fit"}));
    EXPECT_EQ(run_tool("stackframes", {"-o", "!taken.fit", frame}, dir.path()).status, 0);
    remove(dir.file("c_stars.fit").c_str());
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 2);
}

// Progress shows on a terminal only; the summary stays on standard output.
TEST(stackframes_test, progress_on_a_terminal)
{
    std::vector<SKYSTAR> stars = sky_stars();
    TempDir dir;
    NAMES frames = all_frames(dir, stars, true);
    std::string shown = pktest::run_on_terminal("stackframes", dir.path(), frames);
    EXPECT_NE(shown.find("frame 5 of 5"), std::string::npos) << shown;
    EXPECT_NE(shown.find("band 1 of 1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("stack.fit: 5 frames stacked"), std::string::npos) << shown;
}

}  // namespace
