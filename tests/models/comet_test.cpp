/*
 * Exercises the comet-tracking code on synthetic frames. max_pixel's search box is checked first.
 * track_object is run in two modes: without a fit record it takes a centroid, and with one it fits
 * a Gaussian, marks frames that are too wide and keeps going after a failed fit. Then stack_images
 * is checked, and comet_stack, which builds a comet stack and a star stack from a SCENE of
 * jittered stars and a moving comet and writes FITS files by verbosity. The comet_stack tests run
 * inside IN_DIR because it writes into the current directory. pointers() hands the planes of a
 * frame vector to the C-style calls, so that vector must not grow while they are in use.
 */
#include "models/comet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/plane_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::FRAME;

using PLANE = std::unique_ptr<float, decltype(&free)>;

// Adds a round Gaussian of peak a and width s to every pixel, evaluated at integer pixel
// coordinates. A centre on whole numbers therefore puts exactly a on that pixel, which the
// exact-value tests rely on.
void add_gaussian(FRAME &f, double cx, double cy, double a, double s)
{
    for (long y = 0; y < f.naxes[1]; y++)
        for (long x = 0; x < f.naxes[0]; x++) {
            double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            f.at(x, y) += (float)(a * std::exp(-r2 / (2 * s * s)));
        }
}

// The returned pointers point into each frame's own storage. They stay valid only while frames is
// neither resized nor destroyed.
std::vector<float *> pointers(std::vector<FRAME> &frames)
{
    std::vector<float *> p;
    for (auto &f : frames)
        p.push_back(f.data());
    return p;
}

// With centre 10.5 and half-width 2 the box spans 8.5 .. 12.5, so pixels 8 .. 12 are searched in
// both axes. The position is overwritten only when a pixel above 0 is found.
TEST(comet_test, max_pixel_searches_its_box)
{
    struct CASE {
        long bright_x, bright_y;
        bool found;
        const char *why;
    } cases[] = {
        {12, 12, true, "last row and column of rows 8 .. 12"},
        {8, 8, true, "first row and column"},
        {13, 10, false, "column 13 = ceil(12.5) is past the box"},
        {10, 7, false, "row 7 is before the box"},
    };
    for (auto &c : cases) {
        FRAME f(30, 30);
        // The lone bright pixel is the only one above 0, so a miss must return 0 and leave the
        // position alone.
        f.at(c.bright_x, c.bright_y) = 50;
        double pos[2] = {10.5, 10.5};
        float v = max_pixel(f.data(), f.naxes, pos, 2);
        EXPECT_EQ(v, c.found ? 50.0f : 0.0f) << c.why;
        EXPECT_EQ(pos[0], c.found ? (double)c.bright_x : 10.5) << c.why;
        EXPECT_EQ(pos[1], c.found ? (double)c.bright_y : 10.5) << c.why;
    }

    // With centre 10 and half-width 3, rows 7 .. 13 are searched. (11, 9) wins over (9, 10)
    // because row 9 is scanned first, even though its column is larger.
    FRAME tie(30, 30);
    tie.at(11, 9) = 7;
    tie.at(9, 10) = 7;
    double pos[2] = {10, 10};
    EXPECT_EQ(max_pixel(tie.data(), tie.naxes, pos, 3), 7.0f);
    EXPECT_EQ(pos[0], 11) << "the first of equal maxima, row by row";
    EXPECT_EQ(pos[1], 9);

    // Every pixel is -5, so a maximum that starts from 0 is never beaten: the call returns 0
    // rather than -5.
    FRAME negative(30, 30, -5.0f);
    double still[2] = {3.25, 4.75};
    EXPECT_EQ(max_pixel(negative.data(), negative.naxes, still, 2), 0.0f);
    EXPECT_EQ(still[0], 3.25) << "nothing above 0: position kept";
    EXPECT_EQ(still[1], 4.75);

    // A half-width of 4 around 0.5 reaches past column and row 0. The search must clip the box to
    // the plane and still find the corner pixel.
    FRAME corner(30, 30);
    corner.at(0, 0) = 3;
    double off[2] = {0.5, 0.5};
    EXPECT_EQ(max_pixel(corner.data(), corner.naxes, off, 4), 3.0f) << "box cut by the edge";
}

// xshift and yshift carry the starting position. xcentre and ycentre hold arbitrary values that
// the static-star test expects copied into every output record. rot is the per-frame step: frame i
// ends with i times it.
COORD start_at(double x, double y, double search = 0, double rot = 0)
{
    COORD c{};
    c.xshift = x;
    c.yshift = y;
    c.search_radius = search;
    c.xcentre = 31;
    c.ycentre = 17;
    c.rot = rot;
    return c;
}

TEST(comet_test, track_object_on_a_static_star)
{
    // Narrow enough that nothing of the star reaches the column or row
    // that centroid2d's window gains or loses when the position moves by a
    // rounding error off 20.
    std::vector<FRAME> frames(4, FRAME(40, 40, 100.0f));
    for (auto &f : frames)
        add_gaussian(f, 20, 20, 800, 1.0);
    std::vector<float *> fp = pointers(frames);
    // The sky level of each frame, taken off before the centroid. It matches the 100 the frames
    // were filled with.
    std::vector<float> background(4, 100.0f);
    std::vector<COORD> coords(4);
    for (auto &c : coords)
        c.search_radius = -42;
    // Passing a null fit record selects the centroid path, so sigma and sky stay 0 below.
    ASSERT_EQ(track_object(4, fp.data(), frames[0].naxes, background.data(),
                           start_at(20, 20, 0, 0.01), 5, coords.data(), nullptr),
              0);
    for (int i = 0; i < 4; i++) {
        const COORD &c = coords[i];
        EXPECT_EQ(c.type, 0);
        EXPECT_NEAR(c.xshift, 0, 1e-4);
        EXPECT_NEAR(c.yshift, 0, 1e-4);
        EXPECT_NEAR(c.xguide, 20, 1e-4);
        EXPECT_NEAR(c.yguide, 20, 1e-4);
        EXPECT_EQ(c.xcentre, 31);
        EXPECT_EQ(c.ycentre, 17);
        // A rot of 0.01 per frame accumulates: frame 3 expects 0.03.
        EXPECT_DOUBLE_EQ(c.rot, i * 0.01);
        EXPECT_EQ(c.sigma, 0);
        EXPECT_EQ(c.sky, 0);
        // With the sky taken off, the pixel sum of a unit-width Gaussian of peak 800 is about
        // 2π·800 ≈ 5026.5.
        EXPECT_NEAR(c.amplitude, 800 * 2 * M_PI, 10) << "the centroid sum";
        EXPECT_EQ(c.search_radius, -42) << "not written";
    }
}

TEST(comet_test, track_object_follows_a_moving_star)
{
    std::vector<FRAME> frames;
    for (int i = 0; i < 6; i++) {
        frames.emplace_back(60, 40, 50.0f);
        // The star moves 5 columns right and 2 rows down per frame, so frame 5 has it at (35, 22).
        add_gaussian(frames.back(), 10 + 5 * i, 12 + 2 * i, 600, 1.5);
    }
    std::vector<float *> fp = pointers(frames);
    std::vector<float> background(6, 50.0f);
    std::vector<COORD> coords(6);
    // Only max_sigma is set. Passing the record makes track_object fit a Gaussian, whose amplitude
    // is the peak (600) and not the sum.
    GAUSSFIT fit{};
    fit.max_sigma = 10;
    ASSERT_EQ(track_object(6, fp.data(), frames[0].naxes, background.data(),
                           start_at(10, 12, 8), 4, coords.data(), &fit),
              0);
    for (int i = 0; i < 6; i++) {
        // Shifts are relative to frame 0, while xguide is the absolute position: frame 2 expects
        // shift 10 and guide 20.
        EXPECT_NEAR(coords[i].xshift, 5 * i, 0.02) << "frame " << i;
        EXPECT_NEAR(coords[i].yshift, 2 * i, 0.02) << "frame " << i;
        EXPECT_NEAR(coords[i].xguide, 10 + 5 * i, 0.02);
        EXPECT_NEAR(coords[i].sigma, 1.5, 0.05);
        EXPECT_NEAR(coords[i].amplitude, 600, 10);
        EXPECT_NEAR(coords[i].sky, 50, 0.5);
        EXPECT_EQ(coords[i].type, 0);
    }
}

TEST(comet_test, wide_frames_are_marked_and_left_out_of_the_stack)
{
    std::vector<FRAME> frames(3, FRAME(40, 40, 100.0f));
    add_gaussian(frames[0], 20, 20, 800, 1.5);
    // A width of 4.0 exceeds max_sigma 2.5, so frame 1 alone gets type 1.
    add_gaussian(frames[1], 20, 20, 300, 4.0);
    add_gaussian(frames[2], 20, 20, 800, 1.5);
    std::vector<float *> fp = pointers(frames);
    std::vector<float> background(3, 100.0f);
    std::vector<COORD> coords(3);
    GAUSSFIT fit{};
    fit.max_sigma = 2.5;
    ASSERT_EQ(track_object(3, fp.data(), frames[0].naxes, background.data(), start_at(20, 20),
                           6, coords.data(), &fit),
              0);
    EXPECT_EQ(coords[0].type, 0);
    EXPECT_EQ(coords[1].type, 1) << "sigma " << coords[1].sigma;
    EXPECT_EQ(coords[2].type, 0);

    // The stack is allocated for the caller, and PLANE releases it with free. Fill -1 and
    // COMBINE_MEAN apply to frames 0 .. 2, but type-1 frames are skipped.
    PLANE stack(stack_images(0, 3, fp.data(), frames[0].naxes, 1, coords.data(), COMBINE_MEAN,
                             -1.0f, 0),
                free);
    ASSERT_NE(stack, nullptr);
    // Exact equality holds because every shift is 0 and the mean of two equal floats is that
    // float.
    for (long k = 0; k < 40 * 40; k++)
        ASSERT_EQ(stack.get()[k], frames[0].p[k]) << "only frames 0 and 2, which are equal";
}

TEST(comet_test, failed_fit_is_reported_and_tracking_goes_on)
{
    std::vector<FRAME> frames(3, FRAME(40, 40, 100.0f));
    add_gaussian(frames[0], 20, 20, 800, 1.5);
    // One hot pixel on a flat sky gives the fit too little to work with, so it returns -1.
    frames[1].at(20, 20) += 500;  // one pixel: too few for a fit
    add_gaussian(frames[2], 20, 20, 700, 1.5);
    std::vector<float *> fp = pointers(frames);
    std::vector<float> background(3, 100.0f);
    std::vector<COORD> coords(3);
    GAUSSFIT fit{};
    fit.max_sigma = 5;
    // Capture must start before the call for the message to be caught. GetCapturedStderr then
    // stops it.
    testing::internal::CaptureStderr();
    ASSERT_EQ(track_object(3, fp.data(), frames[0].naxes, background.data(), start_at(20, 20),
                           6, coords.data(), &fit),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Gauss fit failed -1\n");
    // A failed fit leaves the fit record unchanged, so frame 1 reports frame 0's values.
    EXPECT_EQ(coords[1].amplitude, coords[0].amplitude) << "the fit record as it was";
    EXPECT_EQ(coords[1].sigma, coords[0].sigma);
    EXPECT_NEAR(coords[2].amplitude, 700, 10) << "the next frame is fitted again";
}

// Runs the stacker in a temporary directory with its standard output
// (the frame lists of every stack) captured.
struct IN_DIR {
    // Saved before chdir so that the destructor can return to it. An IN_DIR must go out of scope
    // before the TempDir it points into.
    std::string previous;
    explicit IN_DIR(const std::string &dir)
    {
        char buf[4096];
        previous = getcwd(buf, sizeof buf) != nullptr ? buf : ".";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~IN_DIR() { EXPECT_EQ(chdir(previous.c_str()), 0); }
};

// A star field seen through n frames that wander by whole pixels, with a
// comet moving 4 pixels right and 1 down per frame against the stars.
struct SCENE {
    static constexpr long W = 96, H = 64;
    std::vector<FRAME> frames;
    std::vector<COORD> stars, comet;
    // Every star stays where the comet stack, moved by the comet's total
    // shift, still covers it: a frame pixel whose partner in that stack is
    // off the plane is replaced by the sky level.
    double star_pos[4][2] = {{45, 12}, {70, 12}, {50, 55}, {85, 50}};
    double comet_start[2] = {20, 28};

    explicit SCENE(int n)
    {
        for (int i = 0; i < n; i++) {
            // Whole-pixel jitter per frame, with frame 0 always at (0, 0). Frame 1 gives (0, 1),
            // frame 2 (1, 0), frame 3 (-1, 0) and frame 5 (1, 1).
            int jx = i % 3 - (i > 0), jy = (i % 2) - (i > 0) * (i % 4 == 3);
            frames.emplace_back(W, H, 100.0f);
            for (auto &s : star_pos)
                add_gaussian(frames.back(), s[0] + jx, s[1] + jy, 800, 1.2);
            // The comet's motion against the stars is (4, 1) per frame, plus the same jitter as
            // the stars.
            add_gaussian(frames.back(), comet_start[0] + 4 * i + jx, comet_start[1] + i + jy, 500,
                         2.0);
            COORD st{}, co{};
            // The star list records each frame's jitter as its shift and puts a guide position 40,
            // 30 plus that jitter.
            st.xshift = jx;
            st.yshift = jy;
            st.xguide = 40 + jx;
            st.yguide = 30 + jy;
            // The comet list holds only the motion relative to the stars. comet_stack adds the
            // star shift in place, as the next test checks.
            co.xshift = 4 * i;
            co.yshift = i;
            stars.push_back(st);
            comet.push_back(co);
        }
    }
};

TEST(comet_test, comet_stack_separates_comet_and_stars)
{
    SCENE s(10);
    ASSERT_EQ(s.stars[0].xshift, 0);
    ASSERT_EQ(s.stars[0].yshift, 0);
    std::vector<float *> fp = pointers(s.frames);
    pktest::TempDir dir;
    PLANE result(nullptr, free);
    {
        // Declared after dir so that it is destroyed first, leaving the directory before it is
        // removed.
        IN_DIR in(dir.path());
        testing::internal::CaptureStdout();
        result.reset(comet_stack(0, 10, fp.data(), s.frames[0].naxes, 1, s.stars.data(),
                                 s.comet.data(), 2, 1));
        // Discarding the captured frame lists also ends the capture.
        testing::internal::GetCapturedStdout();
    }
    ASSERT_NE(result, nullptr);
    for (int i = 0; i < 10; i++) {
        // After the call each comet entry holds its total displacement, and the guide position is
        // copied from the star list.
        EXPECT_EQ(s.comet[i].xshift, 4 * i + s.stars[i].xshift) << "total displacement";
        EXPECT_EQ(s.comet[i].xguide, s.stars[i].xguide);
    }

    auto at = [](const std::vector<float> &p, double x, double y) {
        return p[(long)x + (long)y * SCENE::W];
    };
    std::vector<float> joined(result.get(), result.get() + SCENE::W * SCENE::H);
    pktest::FITSIMAGE comet = pktest::read_fits(dir.file("CS_comet_01.fit"));
    pktest::FITSIMAGE stars = pktest::read_fits(dir.file("CS_stars_01.fit"));
    const double cx = s.comet_start[0], cy = s.comet_start[1];
    // Sky 100 plus the comet's peak 500 gives about 600 at its frame-0 position.
    EXPECT_NEAR(at(comet.pixels, cx, cy), 600, 25) << "the comet in its own stack";
    EXPECT_NEAR(at(stars.pixels, cx, cy), 100, 15) << "no comet in the star stack";
    EXPECT_NEAR(at(joined, cx, cy), 600, 25) << "the comet, sharp, in the result";
    // Along the comet's path a star stack without the comet removed would
    // show its trail: frame 5 put the nucleus at (40, 33).
    EXPECT_NEAR(at(stars.pixels, cx + 20, cy + 5), 100, 15);
    EXPECT_NEAR(at(joined, cx + 20, cy + 5), 100, 15);
    for (auto &p : s.star_pos) {
        // Sky 100 plus a star peak of 800 to 1000 gives about 900.
        EXPECT_NEAR(at(stars.pixels, p[0], p[1]), 900, 25) << "star " << p[0] << " " << p[1];
        EXPECT_NEAR(at(comet.pixels, p[0], p[1]), 100, 25) << "no star in the comet stack";
        EXPECT_NEAR(at(joined, p[0], p[1]), 900, 30) << "the star, sharp, in the result";
    }
    // With 2 iterations at verbosity 1 the stacker writes 5 files, matching the verbosity-1 list
    // below.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 5);
}

// Builds a fresh scene of the given frame count and runs comet_stack in its own directory with
// scale -1. It returns the names of the files left behind, and checks that output is printed
// exactly when verbosity is not 0.
std::vector<std::string> stack_files(int start, int n, int frames, int iterations, int verbosity)
{
    SCENE s(frames);
    std::vector<float *> fp = pointers(s.frames);
    pktest::TempDir dir;
    // Destroyed before dir, in reverse order of declaration, so the listing happens while still
    // inside.
    IN_DIR in(dir.path());
    testing::internal::CaptureStdout();
    PLANE p(comet_stack(start, n, fp.data(), s.frames[0].naxes, -1, s.stars.data(),
                        s.comet.data(), iterations, verbosity),
            free);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(out.empty(), verbosity == 0) << "frame lists only when verbose";
    return pktest::list_files(dir.path());
}

TEST(comet_test, comet_stack_intermediate_files_by_verbosity)
{
    using NAMES = std::vector<std::string>;
    // Verbosity 0 writes nothing. 1 writes each iteration's comet and star stacks plus
    // CS_star_init. -1 drops CS_star_init. 2 adds one CS_tempstar per iteration and frame.
    EXPECT_EQ(stack_files(0, 2, 2, 2, 0), NAMES{});
    EXPECT_EQ(stack_files(0, 2, 2, 2, 1),
              (NAMES{"CS_comet_00.fit", "CS_comet_01.fit", "CS_star_init.fit", "CS_stars_00.fit",
                     "CS_stars_01.fit"}));
    EXPECT_EQ(stack_files(0, 2, 2, 2, -1),
              (NAMES{"CS_comet_00.fit", "CS_comet_01.fit", "CS_stars_00.fit", "CS_stars_01.fit"}));
    EXPECT_EQ(stack_files(0, 2, 2, 2, 2),
              (NAMES{"CS_comet_00.fit", "CS_comet_01.fit", "CS_star_init.fit", "CS_stars_00.fit",
                     "CS_stars_01.fit", "CS_tempstar_00_0000.fit", "CS_tempstar_00_0001.fit",
                     "CS_tempstar_01_0000.fit", "CS_tempstar_01_0001.fit"}));
    // A first frame other than 0: every step takes frames start .. start+n-1.
    EXPECT_EQ(stack_files(2, 2, 5, 1, 2),
              (NAMES{"CS_comet_00.fit", "CS_star_init.fit", "CS_stars_00.fit",
                     "CS_tempstar_00_0002.fit", "CS_tempstar_00_0003.fit"}));
}

TEST(comet_test, comet_stack_from_a_later_first_frame_uses_only_its_range)
{
    SCENE s(10);
    for (int i = 0; i < 2; i++)
        std::fill(s.frames[i].p.begin(), s.frames[i].p.end(), std::nanf(""));
    std::vector<float *> fp = pointers(s.frames);
    std::vector<COORD> comet_before = s.comet;
    PLANE p(comet_stack(2, 8, fp.data(), s.frames[0].naxes, 1, s.stars.data(), s.comet.data(), 2,
                        0),
            free);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(s.comet[i].xshift, comet_before[i].xshift) << "entry " << i << " untouched";
    // Only entries 2 .. 9, the range given, receive the star shift.
    for (int i = 2; i < 10; i++)
        EXPECT_EQ(s.comet[i].xshift, comet_before[i].xshift + s.stars[i].xshift);
    for (long k = 0; k < SCENE::W * SCENE::H; k++)
        ASSERT_FALSE(std::isnan(p.get()[k])) << "frames 0 and 1 are never read";
    // The comet list maps every frame's comet onto the position it has in
    // frame 0 less that frame's total shift.
    EXPECT_NEAR(p.get()[(long)s.comet_start[0] + (long)s.comet_start[1] * SCENE::W], 600, 30);
    // Pixel (45, 12) is the first star's position.
    EXPECT_NEAR(p.get()[45 + 12 * SCENE::W], 900, 30) << "a star";
}

TEST(comet_test, comet_stack_refusals_return_null)
{
    SCENE s(3);
    std::vector<float *> fp = pointers(s.frames);
    long *naxes = s.frames[0].naxes;
    struct CASE {
        int start, n, scale, iterations;
        bool null_stars, null_comet;
        const char *why;
    } cases[] = {
        {0, 3, 1, 1, true, false, "no star list"},
        {0, 3, 1, 1, false, true, "no comet list"},
        {0, 3, 1, 0, false, false, "no iteration"},
        {0, 3, 1, -2, false, false, "negative iterations"},
        {0, 3, 0, 1, false, false, "scale 0 stacks nothing"},
        {0, 3, 2, 1, false, false, "supersampled stacks do not fit the frames"},
        {-1, 3, 1, 1, false, false, "negative first frame"},
        {0, -1, 1, 1, false, false, "negative count"},
    };
    for (auto &c : cases) {
        // The list is copied before each case so a refusal can be shown to leave it unchanged.
        std::vector<COORD> comet_before = s.comet;
        float *p = comet_stack(c.start, c.n, fp.data(), naxes, c.scale,
                               c.null_stars ? nullptr : s.stars.data(),
                               c.null_comet ? nullptr : s.comet.data(), c.iterations, 0);
        EXPECT_EQ(p, nullptr) << c.why;
        // free on a null pointer does nothing, so this is harmless when the refusal holds.
        free(p);
        for (size_t i = 0; i < s.comet.size(); i++)
            EXPECT_EQ(s.comet[i].xshift, comet_before[i].xshift) << "list untouched: " << c.why;
    }
}

}  // namespace
