/*
 * Runs framewatch as a process on streams or numbered files of small PGM frames and checks when it
 * dumps, what it writes and how it fails. Frames are a flat sky of 10 with optional bright SPOTs.
 * stream concatenates them for -I on standard input, and write_frames writes them as numbered
 * files starting at 1. dumped_frames pulls the frame numbers out of the Dump Frame lines. Each
 * test compares those numbers, and the out_, max_, sum_ or dbg_ files left in a fresh TempDir,
 * with values derived from a window of 2n + 1 frames, 31 by default.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/jpeg_readback.h"
#include "support/pgm_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;

const int W = 16, H = 12;

// One bright pixel in one frame: (frame, x, y) -> value over a sky of 10.
struct SPOT {
    int frame, x, y;
    unsigned value;
};

std::string frame_bytes(int f, const std::vector<SPOT> &spots, int w = W, int h = H)
{
    // Frame f is a w x h PGM with maxval 255. Spots of other frames are ignored, and a later spot
    // at the same place in the same frame wins.
    std::vector<unsigned> values((size_t)w * h, 10);
    for (const SPOT &s : spots)
        if (s.frame == f)
            values[(size_t)s.y * w + s.x] = s.value;
    return pktest::pgm_bytes(w, h, 255, values);
}

// `count` frames as one stream for standard input.
std::string stream(int count, const std::vector<SPOT> &spots = {})
{
    std::string all;
    for (int f = 0; f < count; f++)
        all += frame_bytes(f, spots);
    return all;
}

// The same frames as numbered files <dir>/cam00000001.pgm, ...
void write_frames(const TempDir &dir, int count, const std::vector<SPOT> &spots = {})
{
    for (int f = 0; f < count; f++) {
        char name[32];
        // Files are numbered from 1, so frame index f goes to file f + 1: cam00000001.pgm holds
        // frame 0.
        snprintf(name, sizeof name, "cam%08d.pgm", f + 1);
        std::ofstream(dir.file(name), std::ios::binary) << frame_bytes(f, spots);
    }
}

// The frame numbers of the "Dump Frame: %05d" lines of standard output.
std::vector<int> dumped_frames(const std::string &out)
{
    std::vector<int> frames;
    size_t at = 0;
    while ((at = out.find("Dump Frame: ", at)) != std::string::npos) {
        // Takes the five digits after the 12-character label; stepping past the label lets the
        // next find move on.
        frames.push_back(std::stoi(out.substr(at + 12, 5)));
        at += 12;
    }
    return frames;
}

std::vector<std::string> files_with(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    for (const std::string &name : pktest::list_files(dir))
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    return names;
}

TEST(framewatch_test, when_frames_are_examined_and_dumped)
{
    struct CASE {
        const char *why;
        int frames;
        std::vector<SPOT> spots;
        std::vector<std::string> options;
        std::vector<int> dumps;
    };
    // Frame numbers are zero-based stream indices. With the default n = 15, examination starts at
    // frame 31, whose window is frames 1 to 31 and whose middle is frame 16. A spot in frame 15 is
    // therefore never examined. After the dump at 40 (spot 25), the spot in frame 50 would be
    // examined at 65, inside the 30 skipped frames, while frame 56 dumps at 71. -x dumps every 31
    // frames. With -n 2, frame 7 is the middle at 7 + 2.
    std::vector<CASE> cases = {
        {"31 frames fill the window: nothing is examined", 31, {{16, 3, 3, 250}}, {}, {}},
        {"frame 31 examines frame 16 against frames 1 to 31", 32, {{16, 3, 3, 250}}, {}, {31}},
        {"the spot in frame 15 has left the middle by frame 31", 40, {{15, 3, 3, 250}}, {}, {}},
        {"after a dump at 40, frames 41 to 70 are not examined", 80,
         {{25, 1, 1, 250}, {50, 5, 5, 250}, {56, 9, 9, 250}}, {}, {40, 71}},
        {"-x dumps every window", 100, {}, {"-x"}, {31, 62, 93}},
        {"-n 2: a window of 5, frame 7 is its middle at i = 9", 12, {{7, 2, 2, 250}},
         {"-n", "2"}, {9}},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        std::vector<std::string> args = c.options;
        args.push_back("-I");
        auto run = run_tool("framewatch", args, dir.path(), stream(c.frames, c.spots));
        EXPECT_EQ(run.status, 0) << c.why << "\n" << run.err;
        EXPECT_EQ(run.err, "") << c.why;
        EXPECT_EQ(dumped_frames(run.out), c.dumps) << c.why << "\n" << run.out;
        std::vector<std::string> jpegs;
        // Dumps write out_00000000.jpg, out_00000001.jpg and so on, counted from 0, and nothing
        // else may be left in the directory.
        for (size_t k = 0; k < c.dumps.size(); k++) {
            char name[32];
            snprintf(name, sizeof name, "out_%08zu.jpg", k);
            jpegs.push_back(name);
        }
        EXPECT_EQ(pktest::list_files(dir.path()), jpegs) << c.why;
    }
}

// Frame 16 is 131 at (4, 4) and frames 1 to 10 are 83 there, the rest 0, so
// at frame 31 the difference is 131 - 961 / 31 = 100 exactly.
std::string exactly_100()
{
    std::string all;
    for (int f = 0; f < 32; f++) {
        std::vector<unsigned> values((size_t)W * H, 0);
        values[4 * W + 4] = f == 16 ? 131 : (f >= 1 && f <= 10 ? 83 : 0);
        all += pktest::pgm_bytes(W, H, 255, values);
    }
    return all;
}

TEST(framewatch_test, threshold_is_strict_and_set_by_l)
{
    TempDir dir;
    // The map orders the cases by their arguments. "1e2" shows that -l is read as a number equal
    // to 100, and so is not exceeded.
    std::map<std::vector<std::string>, std::vector<int>> cases = {
        {{"-I"}, {}},                  // 100 is not above 100
        {{"-I", "-l", "99.9"}, {31}},
        {{"-I", "-l", "50"}, {31}},
        {{"-I", "-l", "100"}, {}},
        {{"-I", "-l", "1e2"}, {}},
    };
    for (const auto &[args, dumps] : cases) {
        TempDir run_dir;
        auto run = run_tool("framewatch", args, run_dir.path(), exactly_100());
        EXPECT_EQ(run.status, 0) << args.back();
        EXPECT_EQ(dumped_frames(run.out), dumps) << args.back();
    }
}

TEST(framewatch_test, frame_line_and_its_time)
{
    TempDir dir;
    std::vector<SPOT> spot = {{16, 3, 3, 250}};
    // Frame 31 at 25 frames a second is 1 s and 6 frames, shown as 00:00:01/06.
    auto plain = run_tool("framewatch", {"-I"}, dir.path(), stream(32, spot));
    // The window maximum is 10 everywhere but 250: q[1] = 10, q[5] = 10, q[8] = 10.
    EXPECT_EQ(plain.out,
              "Dump Frame: 00031 00:00:01/06, Window 31, Time: Not available, Stats 5.0 10.0 20.0\n");

    // Dump at frame 31: the -t time plus (31 + 15 + 1) frame intervals.
    struct CASE {
        std::vector<std::string> args;
        const char *time;
    } cases[] = {
        {{"-t", "2023-01-04T12:00:00", "-I"}, "2023-01-04T12:00:01"},
        {{"-t", "2023-01-04T12:00:00", "-f", "1", "-I"}, "2023-01-04T12:00:47"},
        {{"-t", "2023-01-04T23:59:59", "-f", "1", "-I"}, "2023-01-05T00:00:46"},
        {{"-t", "noon", "-I"}, "Not available"},
    };
    // At the default 25 frames a second, 47 intervals are 1.88 s and show as one whole second.
    // With -f 1 they are 47 s, which can carry the time over midnight into the next day, and an
    // unparsable -t gives "Not available".
    for (const CASE &c : cases) {
        TempDir run_dir;
        auto run = run_tool("framewatch", c.args, run_dir.path(), stream(32, spot));
        EXPECT_EQ(run.status, 0);
        // c.args[1] is the -t value, named in the failure message.
        EXPECT_NE(run.out.find(std::string("Time: ") + c.time + ", "), std::string::npos)
            << c.args[1] << "\n" << run.out;
    }
}

// The clock field counts 25 frames a second whatever -f says: frame 90061
// is 01:00:02/11. A window of 2 x 398 + 1 = 797 frames with -x dumps at
// multiples of 797, and 90061 = 113 x 797.
TEST(framewatch_test, clock_field_of_frame_90061)
{
    TempDir dir;
    std::string one = pktest::pgm_bytes(2, 2, 255, {1, 2, 3, 4});
    std::string all;
    // The stream holds 90062 tiny frames, indices 0 to 90061, so it is reserved once instead of
    // growing on each append.
    all.reserve(one.size() * 90062);
    for (int f = 0; f < 90062; f++)
        all += one;
    auto run = run_tool("framewatch", {"-x", "-n", "398", "-f", "60", "-I"}, dir.path(), all);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Dump Frame: 90061 01:00:02/11, Window 797, "), std::string::npos);
}

TEST(framewatch_test, numbered_files_and_their_end)
{
    TempDir dir;
    write_frames(dir, 40, {{20, 7, 5, 250}});
    auto run = run_tool("framewatch", {"cam"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // The spot's frame is written as cam00000021.pgm, index 20; as with the stream, it is dumped
    // 15 frames later, at 35.
    EXPECT_EQ(dumped_frames(run.out), std::vector<int>{35});
    auto jpeg = pktest::read_jpeg(dir.file("out_00000000.jpg"));
    ASSERT_EQ(jpeg.width, W);
    // The maximum hold shows the spot: white against the sky at 10 (min 5, max 20).
    EXPECT_EQ(jpeg.at(7, 5) & 0xff, 255u);
    EXPECT_LT(jpeg.at(2, 2) & 0xff, 160u);
}

TEST(framewatch_test, fits_evidence_and_a_second_run)
{
    TempDir dir;
    std::string frames = stream(32, {{16, 3, 3, 250}});
    auto first = run_tool("framewatch", {"-F", "-I"}, dir.path(), frames);
    ASSERT_EQ(first.status, 0) << first.err;
    // The FITS files are named by the dump frame in eight digits.
    auto max = pktest::read_fits(dir.file("max_00000031.fit"));
    auto sum = pktest::read_fits(dir.file("sum_00000031.fit"));
    EXPECT_EQ(max.bitpix, 16);
    EXPECT_EQ(max.pixels[3 * W + 3], 250.0f);
    EXPECT_EQ(max.pixels[0], 10.0f);
    // The window holds frames 1 to 31.
    EXPECT_EQ(sum.pixels[0], 310.0f);
    // Thirty sky frames of 10 plus the spot's 250 give 550.
    EXPECT_EQ(sum.pixels[3 * W + 3], 550.0f);
    EXPECT_NE(max.find("COMMENT Frame: 00031"), -1);
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 2);

    // The max file exists now: CFITSIO refuses to create it (status 105).
    auto second = run_tool("framewatch", {"-F", "-I"}, dir.path(), frames);
    EXPECT_EQ(second.status, 105);
    EXPECT_NE(second.err.find("File access"), std::string::npos);
    // The dump is still reported before the FITS write fails.
    EXPECT_EQ(dumped_frames(second.out), std::vector<int>{31});
}

TEST(framewatch_test, d_dumps_the_window_oldest_first)
{
    TempDir dir;
    auto run = run_tool("framewatch", {"-d", "-I"}, dir.path(), stream(32, {{16, 3, 3, 250}}));
    ASSERT_EQ(run.status, 0) << run.err;
    auto debug = files_with(dir.path(), "dbg_");
    // -d writes one dbg_ JPEG for each frame in the window, 31 in all.
    ASSERT_EQ(debug.size(), 31u);
    // Frame 16 is the 16th oldest of frames 1 to 31: dbg_00000015.jpg.
    auto spot = pktest::read_jpeg(dir.file("dbg_00000015.jpg"));
    auto plain = pktest::read_jpeg(dir.file("dbg_00000014.jpg"));
    ASSERT_EQ(spot.width, W);
    EXPECT_EQ(spot.at(3, 3) & 0xff, 255u);
    // The same pixel in an ordinary frame is sky and so stays dark.
    EXPECT_LT(plain.at(3, 3) & 0xff, 60u);
}

TEST(framewatch_test, broken_streams)
{
    // The 40 good frames are indices 0 to 39, so whatever is appended counts as frame 40.
    std::string good = stream(40, {{16, 3, 3, 250}});
    struct CASE {
        const char *why;
        std::string input;
        int status;
        std::string err;  // the whole report; netpbm's own words after "PGM image: "
        std::vector<int> dumps;
    } cases[] = {
        {"no frames at all", "", 0, "", {}},
        {"a blank line after the last frame", good + "\n", 0, "", {31}},
        {"a frame of another size after a dump", good + frame_bytes(0, {}, W + 1, H), 2,
         "Images not the same size 17x12 != 16x12\n", {31}},
        {"another height", good + frame_bytes(0, {}, W, H - 1), 2,
         "Images not the same size 16x11 != 16x12\n", {31}},
        {"a frame cut short", good + frame_bytes(0, {}).substr(0, 50), 2,
         "Could not read frame 40\nthe header declares 16 x 12 pixels, more than the 37 bytes "
         "left in the file hold\n",
         {31}},
        {"garbage after the frames", good + "hello", 2,
         "Could not read frame 40\nnot a PGM image: ", {31}},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        auto run = run_tool("framewatch", {"-I"}, dir.path(), c.input);
        EXPECT_EQ(run.status, c.status) << c.why;
        // Entries ending in ": " are checked only at the start, because netpbm's own wording
        // follows.
        if (c.err.ends_with(": ")) {
            EXPECT_TRUE(run.err.starts_with(c.err) && run.err.ends_with("\n")) << c.why << run.err;
        } else {
            EXPECT_EQ(run.err, c.err) << c.why;
        }
        EXPECT_EQ(dumped_frames(run.out), c.dumps) << c.why;
        // The dump before the failure is complete.
        if (!c.dumps.empty()) {
            EXPECT_EQ(pktest::read_jpeg(dir.file("out_00000000.jpg")).width, W) << c.why;
        }
    }
}

TEST(framewatch_test, usage_and_refused_values)
{
    std::string usage =
        "-t time\tTime of first frame in ISO format\n"
        "-f n\tFrame rate (default 25 fps)\n"
        "-d\tDump all frames at each detection (default just dump stacks)\n"
        "-l n\tDetection threshold (default 100)\n"
        "-I\tTake frames on stdin\n"
        "-F\tGenerate FITS files\n"
        "-n n\tDetection window = 2*n+1 (default n = 15)\n"
        "-x\tDon't attempt to detect, only regular image dump\n";
    // Each of these sets must print the usage on standard output, exit with 1 and leave no files.
    // The values must parse completely and be finite, -f must be above 0, and -n must be a
    // non-negative whole number.
    std::vector<std::vector<std::string>> refused = {
        {"-H"}, {}, {"-x"}, {"-l", "abc", "-I"}, {"-l", "10x", "-I"}, {"-l", "nan", "-I"},
        {"-f", "0", "-I"}, {"-f", "fast", "-I"}, {"-n", "-1", "-I"}, {"-n", "3.5", "-I"},
    };
    for (const auto &args : refused) {
        TempDir dir;
        auto run = run_tool("framewatch", args, dir.path());
        EXPECT_EQ(run.status, 1) << (args.empty() ? "no operand" : args[0]);
        EXPECT_EQ(run.out, usage);
        EXPECT_TRUE(pktest::list_files(dir.path()).empty());
    }
}

}  // namespace
