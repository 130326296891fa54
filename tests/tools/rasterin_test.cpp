/*
 * Runs rasterin as a process on small TIFF pictures in a temporary directory and checks the FITS
 * files it leaves. Each run gives one file per colour channel, named with R_, G_ or B_ before the
 * picture's file name and .fit after it, with the top row first. The tests also cover 16-bit
 * samples reduced to 8-bit levels, a run that meets an existing channel file, and inputs that
 * cannot be read. They cover pictures in another directory too, and read back the directory
 * listing to show which files a failing run leaves behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fits_fixture.h"
#include "support/tiff_fixture.h"
#include "support/tool_runner.h"

using pktest::TempDir;

namespace {

// 2 x 2: red top left, blue bottom right, grey (10, 20, 30) bottom left.
void write_corner(const std::string &path)
{
    // Samples go row by row, left to right, so the second is the black top right and the third the
    // grey bottom left; the expected pixel order below then shows whether rows come out top first
    // or flipped.
    pktest::write_rgb_tiff(path, 2, 2, {0xff0000, 0x000000, 0x0a141e, 0x0000ff});
}

}  // namespace

TEST(rasterin_test, splits_channels_with_the_top_row_first)
{
    TempDir dir;
    write_corner(dir.file("pic.tif"));
    pktest::TOOLRUN run = pktest::run_tool("rasterin", {"pic.tif"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    const struct {
        const char *file;
        std::vector<float> pixels;
    } expect[] = {
        {"R_pic.tif.fit", {255, 0, 10, 0}},
        {"G_pic.tif.fit", {0, 0, 20, 0}},
        {"B_pic.tif.fit", {0, 0, 30, 255}},
    };
    for (const auto &e : expect) {
        pktest::FITSIMAGE img = pktest::read_fits(dir.file(e.file));
        // The outputs are 16-bit integer images even though every input sample here is 8-bit.
        EXPECT_EQ(img.bitpix, 16) << e.file;
        EXPECT_EQ(img.width, 2);
        EXPECT_EQ(img.pixels, e.pixels) << e.file;
        EXPECT_EQ(img.count("HISTORY") + img.count("OBJECT") + img.count("DATE"), 0) << e.file;
    }
    // The validity check is expected to report 3, one for each channel file.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 3);
}

TEST(rasterin_test, sixteen_bit_picture_gives_its_8_bit_reduction)
{
    TempDir dir;
    // Two pixels of three interleaved 16-bit samples; 257 * k is 8-bit level k spread over 16
    // bits, so 65535 is level 255 and 257 * 7 = 1799 is level 7.
    pktest::write_tiff(dir.file("16.tif"), {2, 1, 3, 16, 2, {}}, {65535, 257 * 7, 0, 0, 0, 257 * 200});
    ASSERT_EQ(pktest::run_tool("rasterin", {"16.tif"}, dir.path()).status, 0);
    EXPECT_EQ(pktest::read_fits(dir.file("R_16.tif.fit")).pixels, (std::vector<float>{255, 0}));
    EXPECT_EQ(pktest::read_fits(dir.file("G_16.tif.fit")).pixels, (std::vector<float>{7, 0}));
    EXPECT_EQ(pktest::read_fits(dir.file("B_16.tif.fit")).pixels, (std::vector<float>{0, 200}));
}

TEST(rasterin_test, existing_channel_file_stops_the_run_and_is_kept)
{
    // R is written before G, so an existing R file stops the run before any output, while an
    // existing G file stops it only after R is complete.
    for (const char *existing : {"R_pic.tif.fit", "G_pic.tif.fit"}) {
        TempDir dir;
        write_corner(dir.file("pic.tif"));
        std::ofstream(dir.file(existing)) << "keep me";
        pktest::TOOLRUN run = pktest::run_tool("rasterin", {"pic.tif"}, dir.path());
        EXPECT_EQ(run.status, 3) << existing;
        EXPECT_EQ(run.err, std::string("Could not open FITS file ") + existing + "\n" + existing +
                               ": File exists\n");
        EXPECT_EQ(pktest::read_file(dir.file(existing)), "keep me");
        // The listing comes back sorted, so with G in the way the finished R file sits between
        // G_pic.tif.fit and pic.tif.
        bool g_case = existing[0] == 'G';
        std::vector<std::string> files = {existing, "pic.tif"};
        if (g_case)
            files = {"G_pic.tif.fit", "R_pic.tif.fit", "pic.tif"};
        EXPECT_EQ(pktest::list_files(dir.path()), files) << existing;
        if (g_case) {
            // The R file left behind is a full output: its red top-left pixel reads 255.
            EXPECT_EQ(pktest::read_fits(dir.file("R_pic.tif.fit")).pixels[0], 255.0f);
        }
    }
}

TEST(rasterin_test, unreadable_or_missing_input_exits_5)
{
    TempDir dir;
    std::ofstream(dir.file("text.tif")) << "not a picture";
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"text.tif"}, "Cannot open TIFF input text.tif\n"},
        {{"none.tif"}, "Cannot open TIFF input none.tif\n"},
        {{}, "Usage: rasterin picture.tif\n"},
    };
    for (const auto &c : cases) {
        pktest::TOOLRUN run = pktest::run_tool("rasterin", c.args, dir.path());
        // Unreadable data, a missing file and a missing operand all share status 5, and text.tif
        // stays the only file.
        EXPECT_EQ(run.status, 5);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(pktest::list_files(dir.path()).size(), 1u);
    }
}

// The letter goes on the picture's own name, so a picture in another
// directory gets its channels beside it.
TEST(rasterin_test, channels_of_a_picture_elsewhere_go_beside_it)
{
    pktest::TempDir dir;
    std::filesystem::create_directory(dir.file("night"));
    pktest::write_rgb_tiff(dir.file("night/m42.tif"), 2, 1, {0x102030, 0x405060});
    pktest::TOOLRUN run = pktest::run_tool("rasterin", {"night/m42.tif"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // No channel file appears in the working directory; all three sit in night/ next to m42.tif.
    EXPECT_EQ(pktest::list_files(dir.file("night")),
              (std::vector<std::string>{"B_m42.tif.fit", "G_m42.tif.fit", "R_m42.tif.fit",
                                        "m42.tif"}));
    EXPECT_EQ(pktest::read_fits(dir.file("night/G_m42.tif.fit")).pixels.size(), 2u);
}
