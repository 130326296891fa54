/*
 * Runs reelview as a process on small synthetic SER videos and checks the grey JPEG images it
 * writes, named out_ with an eight-digit index. An image appears for each frame index from 15 on,
 * and its levels are compared with those worked out from a banded first frame. Other tests pin
 * down the refusals that exit 2, the missing input or operand that exit 1, and the carriage-return
 * progress line shown only on a terminal. Each case reads the directory listing back, so it also
 * shows that a refused run writes no image.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/jpeg_readback.h"
#include "support/ser_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::SERFIXTURE;
using pktest::TempDir;

// 48 is three 16-column bands wide, and both sizes are whole multiples of the 8 x 8 blocks that
// level_at samples.
const int W = 48, H = 32;

// An 8-bit W x H video of `count` frames with a trailer; value(frame, x, y)
// gives each sample.
SERFIXTURE video(int count, const std::function<int(int, int, int)> &value)
{
    // Fields not set here, such as date_time and pixel_depth, keep the fixture's defaults;
    // refusals_write_nothing overrides them one at a time.
    SERFIXTURE ser;
    ser.width = W;
    ser.height = H;
    ser.frame_count = count;
    // Samples go frame by frame, then row by row; each value is cast to 16 bits, so a value
    // outside 0..65535 would wrap.
    for (int f = 0; f < count; f++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                ser.samples.push_back((uint16_t)value(f, x, y));
    // One timestamp per frame, counted from date_time and 333333 units apart; clearing this vector
    // leaves the file without a trailer.
    for (int f = 0; f < count; f++)
        ser.timestamps.push_back(ser.date_time + f * 333333LL);
    return ser;
}

// Frame 0 has three bands of 16 columns in its top 16 rows (0, 31, 62) and
// 31 in its bottom rows; every later frame is 0 except 31 in the middle band
// of the top rows. Image 15 is frame 0 - (frames 0..15) / 31: 0, 15, 60
// across the top and 30 below, so with the stretch from 0 to 60 the top
// bands show 0, 64 and 255 and the bottom 128. Dividing by the frames seen
// so far (16), or showing another frame, gives other levels.
int banded(int f, int x, int y)
{
    // x / 16 gives band 0, 1 or 2 across the 48 columns.
    int band = x / 16;
    if (f == 0)
        return y < 16 ? 31 * band : 31;
    return y < 16 && band == 1 ? 31 : 0;
}

std::vector<std::string> image_names(int first, int last)
{
    std::vector<std::string> names;
    for (int k = first; k <= last; k++) {
        char name[32];
        // The index is padded to eight digits, as in out_00000015.jpg.
        snprintf(name, sizeof name, "out_%08d.jpg", k);
        names.push_back(name);
    }
    return names;
}

// The grey level in the middle of the 8 x 8 block at (x, y).
int level_at(const pktest::JPEGPIXELS &jpeg, int x, int y)
{
    // Only the low byte of the packed colour is kept; where the picture is grey it equals the
    // other channels, as the check at (20, 4) requires.
    return (int)(jpeg.at(x + 4, y + 4) & 0xff);
}

TEST(reelview_test, forty_frames_give_images_15_to_39)
{
    TempDir dir;
    pktest::write_ser(dir.file("v.ser"), video(40, banded));
    // The second operand is accepted and changes none of the outputs checked here.
    auto run = run_tool("reelview", {"v.ser", "ignored"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    // 40 frames give 25 images, indices 15 to 39, and the sorted listing puts them before v.ser.
    std::vector<std::string> expected = image_names(15, 39);
    expected.push_back("v.ser");
    EXPECT_EQ(pktest::list_files(dir.path()), expected);

    auto first = pktest::read_jpeg(dir.file("out_00000015.jpg"));
    ASSERT_EQ(first.width, W);
    ASSERT_EQ(first.height, H);
    struct CASE {
        const char *where;
        int x, y, level;
    } cases[] = {
        {"top left, darkest", 0, 0, 0},    {"top middle", 16, 0, 64},
        {"top right, brightest", 40, 8, 255}, {"bottom left", 0, 16, 128},
        {"bottom right", 40, 24, 128},
    };
    for (const CASE &c : cases)
        EXPECT_NEAR(level_at(first, c.x, c.y), c.level, 3) << c.where;
    // (20, 4) is in the middle band, so all three channels must sit near 64.
    EXPECT_TRUE(pktest::colour_near(first.at(20, 4), 0x404040, 3)) << "grey, all channels equal";
}

TEST(reelview_test, fifteen_frames_or_fewer_write_nothing)
{
    // With 0, 1 or 15 frames there is no frame of index 15, so the run succeeds silently and
    // writes no image; 16 frames is the least that gives one.
    for (int count : {0, 1, 15}) {
        TempDir dir;
        pktest::write_ser(dir.file("v.ser"), video(count, banded));
        auto run = run_tool("reelview", {"v.ser"}, dir.path());
        EXPECT_EQ(run.status, 0) << count << " frames: " << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(pktest::list_files(dir.path()), std::vector<std::string>{"v.ser"}) << count;
    }
    TempDir dir;
    pktest::write_ser(dir.file("v.ser"), video(16, banded));
    ASSERT_EQ(run_tool("reelview", {"v.ser"}, dir.path()).status, 0);
    EXPECT_EQ(pktest::list_files(dir.path()),
              (std::vector<std::string>{"out_00000015.jpg", "v.ser"}));
}

TEST(reelview_test, constant_difference_frame_renders_black)
{
    // Every frame is 93: each difference frame is flat, min equals max.
    TempDir dir;
    // Every difference is zero, so minimum and maximum are equal; both images, 15 and 16, must
    // come out black within 2.
    pktest::write_ser(dir.file("v.ser"), video(17, [](int, int, int) { return 93; }));
    auto run = run_tool("reelview", {"v.ser"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string &name : image_names(15, 16)) {
        auto jpeg = pktest::read_jpeg(dir.file(name));
        ASSERT_EQ(jpeg.width, W) << name;
        for (uint32_t c : jpeg.colours)
            ASSERT_TRUE(pktest::colour_near(c, 0x000000, 2)) << name;
    }
}

TEST(reelview_test, refusals_write_nothing)
{
    // Each case changes one thing in an otherwise readable 20-frame video, so that change alone
    // explains the refusal.
    SERFIXTURE zero_start = video(20, banded);
    zero_start.date_time = 0;
    SERFIXTURE negative_start = video(20, banded);
    negative_start.date_time = -5;
    SERFIXTURE no_trailer = video(20, banded);
    no_trailer.timestamps.clear();
    SERFIXTURE bad_depth = video(20, banded);
    bad_depth.pixel_depth = 0;
    struct CASE {
        const char *reason;
        std::string bytes;
        std::string err;
    } cases[] = {
        {"zero start time, frames readable", pktest::ser_bytes(zero_start), "No timestamps in file!\n"},
        {"negative start time", pktest::ser_bytes(negative_start), "No timestamps in file!\n"},
        {"no trailer", pktest::ser_bytes(no_trailer), "No timestamps in file!\n"},
        {"shorter than a header", pktest::ser_bytes(zero_start).substr(0, 177), "No timestamps in file!\n"},
        {"pixel depth 0", pktest::ser_bytes(bad_depth), "Invalid SER header in v.ser\n"},
    };
    // A header cut to 177 bytes gives the same message as missing timestamps, while pixel depth 0
    // is reported as an invalid header; every case exits 2 and leaves only v.ser.
    for (const CASE &c : cases) {
        TempDir dir;
        pktest::write_bytes(dir.file("v.ser"), c.bytes);
        auto run = run_tool("reelview", {"v.ser"}, dir.path());
        EXPECT_EQ(run.status, 2) << c.reason;
        EXPECT_EQ(run.err, c.err) << c.reason;
        EXPECT_EQ(pktest::list_files(dir.path()), std::vector<std::string>{"v.ser"}) << c.reason;
    }
}

TEST(reelview_test, missing_input_or_operand)
{
    TempDir dir;
    auto run = run_tool("reelview", {"nothing.ser"}, dir.path());
    // A missing input exits 1, the same status as a missing operand.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Could not open input filename nothing.ser\n");
    run = run_tool("reelview", {}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Usage: reelview video.ser\n") << "no operand: the usage, not a failed open";
}

TEST(reelview_test, progress_line_only_on_a_terminal)
{
    TempDir dir;
    pktest::write_ser(dir.file("v.ser"), video(3, banded));
    // Each frame rewrites one line behind a carriage return, and \r\n ends it; 3 frames give no
    // image, yet the count still covers every frame.
    EXPECT_EQ(pktest::run_on_terminal("reelview", dir.path(), {"v.ser"}),
              "\rframe 1 of 3\rframe 2 of 3\rframe 3 of 3\r\n");
}

}  // namespace
