/*
 * Runs the stampcap tool on generated TIFF pictures and caption files in a temporary directory and
 * checks the JPEG it writes. An empty caption leaves the picture unchanged, each caption line adds
 * a 15-row grey band below it, and a missing final newline changes nothing. Failure cases check
 * the exit status and both streams exactly, and check that no output file is left. The last test
 * calls countlines directly to check how the caption reader splits a file into pieces.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "stampcap/caption.h"
#include "support/jpeg_readback.h"
#include "support/tiff_fixture.h"
#include "support/tool_runner.h"

using pktest::TempDir;

namespace {

// Printed on stdout, not stderr, when the operands are wrong or -H is given.
const char *const usage = "Usage: stampcap [opts] input capt output\n";
const uint32_t band_grey = 0xC0C0C0;

void write_text(const std::string &path, const std::string &text)
{
    // Binary mode writes the bytes exactly as given, so the CRLF case below reaches the file
    // unchanged on every platform.
    std::ofstream(path, std::ios::binary) << text;
}

// A picture whose top half is red and bottom half blue.
void write_picture(const std::string &path, int width, int height)
{
    std::vector<uint32_t> colours;
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++)
            colours.push_back(r < height / 2 ? 0xff0000 : 0x0000ff);
    pktest::write_rgb_tiff(path, width, height, colours);
}

// Scans rows from top up to but not including bottom, across the whole width, for a pixel within
// 60 of black, taken as caption text.
bool has_dark_pixel(const pktest::JPEGPIXELS &img, int top, int bottom)
{
    for (int y = top; y < bottom; y++)
        for (int x = 0; x < img.width; x++)
            if (pktest::colour_near(img.at(x, y), 0x000000, 60))
                return true;
    return false;
}

}  // namespace

TEST(stampcap_test, empty_caption_keeps_the_picture_size_and_orientation)
{
    TempDir dir;
    write_picture(dir.file("in.tif"), 32, 16);
    write_text(dir.file("capt.txt"), "");
    pktest::TOOLRUN run = pktest::run_tool("stampcap", {"in.tif", "capt.txt", "out.jpg"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    pktest::JPEGPIXELS img = pktest::read_jpeg(dir.file("out.jpg"));
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 16);
    // JPEG is lossy, so colours are compared within a tolerance of 40 rather than exactly.
    EXPECT_TRUE(pktest::colour_near(img.at(16, 2), 0xff0000, 40)) << std::hex << img.at(16, 2);
    EXPECT_TRUE(pktest::colour_near(img.at(16, 13), 0x0000ff, 40)) << std::hex << img.at(16, 13);
}

TEST(stampcap_test, two_caption_lines_add_a_grey_band_of_30_rows)
{
    TempDir dir;
    write_picture(dir.file("in.tif"), 640, 480);
    write_text(dir.file("capt.txt"), "M 42 2024-01-05\nexposure 30 s\n");
    pktest::TOOLRUN run = pktest::run_tool("stampcap", {"in.tif", "capt.txt", "out.jpg"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    pktest::JPEGPIXELS img = pktest::read_jpeg(dir.file("out.jpg"));
    ASSERT_EQ(img.width, 640);
    // Each caption line adds 15 rows: 480 + 2 × 15 = 510.
    ASSERT_EQ(img.height, 510);
    // Points near the right edge of the band lie past the end of the short caption text, so they
    // show the plain band colour.
    EXPECT_TRUE(pktest::colour_near(img.at(630, 505), band_grey, 8));
    EXPECT_TRUE(pktest::colour_near(img.at(600, 485), band_grey, 8));
    EXPECT_TRUE(has_dark_pixel(img, 480, 495));  // first line
    EXPECT_TRUE(has_dark_pixel(img, 495, 510));  // second line
}

TEST(stampcap_test, last_line_without_newline_is_drawn_whole)
{
    TempDir dir;
    write_picture(dir.file("in.tif"), 64, 8);
    write_text(dir.file("ended.txt"), "ab\ncd\n");
    write_text(dir.file("open.txt"), "ab\ncd");
    write_text(dir.file("short.txt"), "ab\nc\n");
    for (const char *capt : {"ended.txt", "open.txt", "short.txt"}) {
        std::string out = std::string(capt) + ".jpg";
        ASSERT_EQ(pktest::run_tool("stampcap", {"in.tif", capt, out}, dir.path()).status, 0) << capt;
    }
    pktest::JPEGPIXELS ended = pktest::read_jpeg(dir.file("ended.txt.jpg"));
    // The same two lines give 30 extra rows whether or not the last newline is present.
    EXPECT_EQ(ended.height, 8 + 30);
    EXPECT_EQ(pktest::read_jpeg(dir.file("open.txt.jpg")).colours, ended.colours);
    // A caption one character different must change the pixels, so the equality above cannot hold
    // by chance.
    EXPECT_NE(pktest::read_jpeg(dir.file("short.txt.jpg")).colours, ended.colours);
}

TEST(stampcap_test, failures_give_their_message_and_status_without_output)
{
    TempDir dir;
    write_picture(dir.file("in.tif"), 4, 4);
    // One column keeps this file small, while its 65490 rows plus one 15-row caption line come to
    // 65505, which the tool rejects.
    write_picture(dir.file("tall.tif"), 1, 65490);
    write_text(dir.file("capt.txt"), "one line\n");
    write_text(dir.file("not.tif"), "plain text");
    const struct {
        const char *why;
        std::vector<std::string> args;
        int status;
        const char *out, *err;
    } cases[] = {
        {"two operands", {"in.tif", "capt.txt"}, 2, usage, ""},
        {"help", {"-H", "in.tif", "capt.txt", "x.jpg"}, 1, usage, ""},
        {"not a TIFF", {"not.tif", "capt.txt", "x.jpg"}, 5, "", "Could not open TIFF image not.tif\n"},
        {"missing TIFF", {"none.tif", "capt.txt", "x.jpg"}, 5, "", "Could not open TIFF image none.tif\n"},
        {"missing caption", {"in.tif", "none.txt", "x.jpg"}, 1, "", "Could not open caption file none.txt\n"},
        {"output not creatable", {"in.tif", "capt.txt", "no/dir/x.jpg"}, 1, "", "Could not open output file no/dir/x.jpg\nno/dir/x.jpg: No such file or directory\n"},
        {"65490 + 15 rows", {"tall.tif", "capt.txt", "x.jpg"}, 1, "", "Picture too large for JPEG\n"},
    };
    for (const auto &c : cases) {
        pktest::TOOLRUN run = pktest::run_tool("stampcap", c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.why;
        EXPECT_EQ(run.out, c.out) << c.why;
        EXPECT_EQ(run.err, c.err) << c.why;
        // Only the four input files remain after each case, so no failure leaves an output file
        // behind.
        EXPECT_EQ(pktest::list_files(dir.path()).size(), 4u) << c.why;
    }
}

// The band has a row for every piece of up to 999 characters that the
// caption reader takes, counted by the reader itself, which leaves the file
// for drawing from its start.
TEST(stampcap_test, caption_pieces_of_up_to_999_characters)
{
    // A 999-character line fills a whole piece, so its newline alone makes a second piece.
    struct CASE {
        std::string bytes;
        int pieces;
        const char *why;
    } cases[] = {
        {"", 0, "an empty file"},
        {"a", 1, "a last line without its newline"},
        {"a\r\nb\n", 2, "CRLF lines"},
        {std::string(998, 'x') + "\n", 1, "998 characters and the newline fill one piece"},
        {std::string(999, 'x') + "\n", 2, "the newline of a 999-character line is a piece"},
        {std::string(2500, 'x') + "\n", 3, "2500 characters take three pieces"},
    };
    TempDir dir;
    for (const CASE &c : cases) {
        write_text(dir.file("c.txt"), c.bytes);
        FILE *f = fopen(dir.file("c.txt").c_str(), "r");
        ASSERT_NE(f, nullptr);
        // For 2500 characters and a newline, the pieces are 999, 999 and 502.
        EXPECT_EQ(countlines(f), c.pieces) << c.why;
        EXPECT_EQ(countlines(f), c.pieces) << c.why << ": counted again from the start";
        fclose(f);
    }
}
