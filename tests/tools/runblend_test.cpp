/*
 * Checks runblend, which writes an 8-bit TIFF for each input frame, named W, the half window n in
 * four digits, an underscore and the input path as given. The rounding helpers from blend.h are
 * called directly, and the rest runs the tool as a process and reads the samples back. From the
 * expected values, each output is the sum of the current frame and up to 2n frames before it,
 * divided by 2n+1. With -d the output is instead the frame minus that rounded mean, plus 64,
 * modulo 256. Failures, the output path and the usage text follow.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../tools/runblend/blend.h"
#include "support/ser_fixture.h"
#include "support/tiff_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;

// A picture of one colour.
void write_flat(const std::string &path, int width, int height, uint32_t colour)
{
    pktest::write_rgb_tiff(path, width, height, std::vector<uint32_t>((size_t)width * height, colour));
}

// The samples of a written output, top row first, or empty when unreadable.
std::vector<uint16_t> samples_of(const std::string &path)
{
    return pktest::read_tiff_samples(path).values;
}

// Expected samples of a flat picture: rgb copied once per pixel, interleaved as the TIFF stores
// them.
std::vector<uint16_t> repeated(size_t pixels, std::vector<uint16_t> rgb)
{
    std::vector<uint16_t> out;
    for (size_t p = 0; p < pixels; p++)
        out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

TEST(runblend_test, output_byte_rounding)
{
    struct CASE {
        const char *reason;
        float mean;
        int byte;
    } cases[] = {
        {"250 / 25, the default window", 250.0f / 25.0f, 10},
        {"exactly 10.5 stays below 11", 10.5f, 10},
        {"10.501 reaches 11", 10.501f, 11},
        {"10.499", 10.499f, 10},
        {"zero", 0.0f, 0},
        {"rounding noise below zero", -1e-5f, 0},
        {"brightest", 255.0f, 255},
    };
    // A mean is rounded to the nearest byte with the tie at 10.5 going down, and a tiny negative
    // mean gives 0.
    for (const CASE &c : cases)
        EXPECT_EQ(blend_byte(c.mean), c.byte) << c.reason;
    // difference_byte(frame, mean) is frame - mean + 64 modulo 256: 105 - 175 + 64 = -6 becomes
    // 250, and 250 - 0 + 64 = 314 becomes 58.
    EXPECT_EQ(difference_byte(100, 100), 64) << "equal to the mean";
    EXPECT_EQ(difference_byte(105, 175), 250) << "70 below the mean wraps";
    EXPECT_EQ(difference_byte(250, 0), 58) << "far above the mean wraps";
}

TEST(runblend_test, first_output_is_the_frame_over_the_full_window)
{
    TempDir dir;
    // With the default n = 12 the window is 25 frames but only one exists, so each channel is
    // divided by 25: 250, 125 and 25 give 10, 5 and 1.
    write_flat(dir.file("f001.tif"), 3, 2, 0xFA7D19);  // 250, 125, 25
    auto run = run_tool("runblend", {"f001.tif"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    // W0012_ names the default half window, padded to four digits.
    auto out = pktest::read_tiff_samples(dir.file("W0012_f001.tif"));
    EXPECT_EQ(out.width, 3);
    EXPECT_EQ(out.height, 2);
    EXPECT_EQ(out.bits, 8);
    EXPECT_EQ(out.values, repeated(6, {10, 5, 1}));
}

TEST(runblend_test, trailing_mean_over_three_frames)
{
    TempDir dir;
    // -n 1 makes a window of three frames.
    std::vector<std::string> args = {"-n", "1"};
    int grey[] = {30, 60, 90, 120};
    for (int k = 0; k < 4; k++) {
        std::string name = "f" + std::to_string(k) + ".tif";
        // grey * 0x010101 puts the same level in all three channels.
        write_flat(dir.file(name), 2, 2, (uint32_t)grey[k] * 0x010101);
        args.push_back(name);
    }
    auto run = run_tool("runblend", args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // (30)/3, (30+60)/3, (30+60+90)/3, then frame 0 has left: (60+90+120)/3.
    uint16_t expected[] = {10, 30, 60, 90};
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(samples_of(dir.file("W0001_f" + std::to_string(k) + ".tif")),
                  repeated(4, {expected[k], expected[k], expected[k]}))
            << "output " << k;
}

TEST(runblend_test, difference_mode_lifts_by_64_and_wraps)
{
    // Left pixel 210, 210, 105 (the last 70 below the mean 175); right
    // pixel 100 throughout (equal to its mean once the window is full).
    TempDir dir;
    uint32_t left[] = {210, 210, 105};
    std::vector<std::string> args = {"-d", "-n", "1"};
    for (int k = 0; k < 3; k++) {
        std::string name = "f" + std::to_string(k) + ".tif";
        pktest::write_rgb_tiff(dir.file(name), 2, 1, {left[k] * 0x010101, 100 * 0x010101});
        args.push_back(name);
    }
    auto run = run_tool("runblend", args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    struct CASE {
        const char *reason;
        uint16_t left, right;
    } cases[] = {
        {"means 70 and 33", 204, 131},
        {"means 140 and 67", 134, 97},
        {"means 175 and 100", 250, 64},
    };
    // Means are rounded before the subtraction: the right pixel's second mean, 200 / 3, becomes
    // 67, so 100 - 67 + 64 = 97; the left pixel's third, 525 / 3 = 175, gives 105 - 175 + 64,
    // which wraps to 250.
    for (int k = 0; k < 3; k++) {
        const CASE &c = cases[k];
        EXPECT_EQ(samples_of(dir.file("W0001_f" + std::to_string(k) + ".tif")),
                  (std::vector<uint16_t>{c.left, c.left, c.left, c.right, c.right, c.right}))
            << c.reason;
    }
}

TEST(runblend_test, window_of_one_frame_copies_or_gives_64)
{
    // Distinct colours in both rows, so a turned or mixed picture shows.
    std::vector<uint32_t> picture = {0x102030, 0xFF0000, 0x00FF7F, 0x000000, 0xFFFFFF, 0x7F8081};
    std::vector<uint16_t> stored;
    for (uint32_t c : picture)
        stored.insert(stored.end(), {(uint16_t)(c >> 16), (uint16_t)(c >> 8 & 0xff), (uint16_t)(c & 0xff)});
    TempDir dir;
    pktest::write_rgb_tiff(dir.file("a.tif"), 3, 2, picture);
    // b.tif holds the same pixels in reverse order, so an output that took a's samples, or a
    // turned picture, would not match.
    pktest::write_rgb_tiff(dir.file("b.tif"), 3, 2, std::vector<uint32_t>(picture.rbegin(), picture.rend()));
    // -n 0 makes a one-frame window, so each output is its own frame unchanged.
    ASSERT_EQ(run_tool("runblend", {"-n", "0", "a.tif", "b.tif"}, dir.path()).status, 0);
    EXPECT_EQ(samples_of(dir.file("W0000_a.tif")), stored);
    std::vector<uint16_t> reversed;
    for (auto it = picture.rbegin(); it != picture.rend(); ++it)
        reversed.insert(reversed.end(), {(uint16_t)(*it >> 16), (uint16_t)(*it >> 8 & 0xff), (uint16_t)(*it & 0xff)});
    EXPECT_EQ(samples_of(dir.file("W0000_b.tif")), reversed);

    // In difference mode each frame equals its own one-frame mean, so every sample is 0 + 64; this
    // run writes over the W0000_ files from the run above.
    ASSERT_EQ(run_tool("runblend", {"-d", "-n", "0", "a.tif", "b.tif"}, dir.path()).status, 0);
    EXPECT_EQ(samples_of(dir.file("W0000_a.tif")), std::vector<uint16_t>(18, 64));
    EXPECT_EQ(samples_of(dir.file("W0000_b.tif")), std::vector<uint16_t>(18, 64));
}

TEST(runblend_test, failures_keep_the_outputs_written_before)
{
    struct CASE {
        const char *reason;
        int second_width;
        bool second_is_tiff;
        int status;
        std::string err;
    } cases[] = {
        {"second frame of another size", 2, true, 2, "Images not the same size b.tif 2x2 != 4x2\n"},
        {"second input not a TIFF", 4, false, 5, "Cannot open TIFF input b.tif\n"},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        // Every frame is 4 x 2 at grey 100, so W0012_a.tif holds 100 / 25 = 4 in each of its 24
        // samples.
        write_flat(dir.file("a.tif"), 4, 2, 0x646464);
        if (c.second_is_tiff)
            write_flat(dir.file("b.tif"), c.second_width, 2, 0x646464);
        else
            pktest::write_bytes(dir.file("b.tif"), "P5\n4 2\n255\n01234567");
        write_flat(dir.file("c.tif"), 4, 2, 0x646464);
        auto run = run_tool("runblend", {"a.tif", "b.tif", "c.tif"}, dir.path());
        EXPECT_EQ(run.status, c.status) << c.reason;
        EXPECT_EQ(run.err, c.err) << c.reason;
        // The output of a.tif survives the failure on b.tif, and c.tif is never reached.
        EXPECT_EQ(pktest::list_files(dir.path()),
                  (std::vector<std::string>{"W0012_a.tif", "a.tif", "b.tif", "c.tif"}))
            << c.reason;
        EXPECT_EQ(samples_of(dir.file("W0012_a.tif")), std::vector<uint16_t>(24, 4)) << c.reason;
    }
}

TEST(runblend_test, directory_part_stays_in_the_output_name)
{
    TempDir dir;
    // The W0012_ prefix goes before the whole path, so the output belongs in a directory W0012_in
    // that does not exist yet, and the run exits 8.
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0777), 0);
    write_flat(dir.file("in/f001.tif"), 2, 2, 0x323232);
    auto run = run_tool("runblend", {"in/f001.tif"}, dir.path());
    EXPECT_EQ(run.status, 8) << "W0012_in does not exist";
    EXPECT_NE(run.err.find("Could not write TIFF W0012_in/f001.tif\n"), std::string::npos) << run.err;

    // Once W0012_in exists, the same run succeeds; 0x32 = 50 over 25 frames gives 2 in each of the
    // 12 samples.
    ASSERT_EQ(mkdir(dir.file("W0012_in").c_str(), 0777), 0);
    run = run_tool("runblend", {"in/f001.tif"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(samples_of(dir.file("W0012_in/f001.tif")), std::vector<uint16_t>(12, 2));
}

TEST(runblend_test, usage)
{
    // The whole of standard output must be exactly this one line.
    const std::string usage = "-n n\tAverage window = 2*n+1 (default n = 12)\n";
    struct CASE {
        const char *reason;
        std::vector<std::string> args;
    } cases[] = {
        {"no file", {}},
        {"only options", {"-d", "-n", "3"}},
        {"-H", {"-H", "a.tif"}},
        {"negative half window", {"-n", "-1", "a.tif"}},
        {"half window beyond an int", {"-n", "99999999999", "a.tif"}},
    };
    // Each refusal exits 1 with that line on standard output, nothing on standard error and no
    // output file; a half window too large for an int is refused like a negative one.
    for (const CASE &c : cases) {
        TempDir dir;
        write_flat(dir.file("a.tif"), 2, 2, 0);
        auto run = run_tool("runblend", c.args, dir.path());
        EXPECT_EQ(run.status, 1) << c.reason;
        EXPECT_EQ(run.out, usage) << c.reason;
        EXPECT_EQ(run.err, "") << c.reason;
        EXPECT_EQ(pktest::list_files(dir.path()), std::vector<std::string>{"a.tif"}) << c.reason;
    }
    TempDir dir;
    write_flat(dir.file("a.tif"), 2, 2, 0x191919);
    // -x is skipped while -n 0 still applies, so 0x19 = 25 comes through a one-frame window as 25.
    auto run = run_tool("runblend", {"-x", "-n", "0", "a.tif"}, dir.path());
    EXPECT_EQ(run.status, 0) << "unknown options are passed over";
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(samples_of(dir.file("W0000_a.tif")), std::vector<uint16_t>(12, 25));
}

}  // namespace
