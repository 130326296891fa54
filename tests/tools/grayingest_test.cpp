/*
 * Runs the grayingest tool as a separate process in a scratch directory and checks the FITS file
 * it makes from a small binary PGM picture. write_picture plants the same 3 x 2 input before each
 * run, and read_fits decodes the output's header cards and pixels so they can be compared. The
 * cases cover row order with and without -O, 16-bit values, option and operand errors with their
 * exit statuses, help that still converts, an unreadable PGM, refusal to overwrite, and the
 * leading '!' that allows replacement.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/pgm_fixture.h"
#include "support/ser_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;

// Expected standard error for a usage failure; -H prints it once and a wrong operand count prints
// it again, which is why one case expects it doubled.
const std::string usage =
    "Usage: grayingest [opts] images\n"
    "-O\tNormal FITS orientation, i.e. 0,0=>bottom left\n";

// A 3 x 2 8-bit picture: top row 1 2 255, bottom row 4 5 6.
void write_picture(const TempDir &dir)
{
    // Maximum value 255 makes this an 8-bit PGM; the 255 pixel checks that the top of the range
    // comes through unscaled.
    pktest::write_bytes(dir.file("in.pgm"), pktest::pgm_bytes(3, 2, 255, {1, 2, 255, 4, 5, 6}));
}

TEST(grayingest_test, writes_unscaled_16_bit_pixels_top_row_first_or_flipped)
{
    // Each case pairs extra options with the pixel order read back from the FITS data: without -O
    // the top PGM row comes first, with -O the rows are swapped, giving 4 5 6 before 1 2 255.
    struct CASE {
        std::vector<std::string> options;
        std::vector<float> pixels;
    } cases[] = {
        {{}, {1, 2, 255, 4, 5, 6}},
        {{"-O"}, {4, 5, 6, 1, 2, 255}},
    };
    for (const CASE &c : cases) {
        // A fresh directory for each case, so the output of one case cannot set off the
        // file-exists refusal in the next.
        TempDir dir;
        write_picture(dir);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"in.pgm", "out.fit"});
        auto run = run_tool("grayingest", args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "");
        auto img = pktest::read_fits(dir.file("out.fit"));
        EXPECT_EQ(img.bitpix, 16);
        // BITPIX 16 with BZERO 32768 is the FITS convention for unsigned 16-bit data, which lets
        // 255 and 65535 be stored unscaled.
        EXPECT_EQ(img.value("BZERO"), "32768");
        EXPECT_EQ(img.width, 3);
        EXPECT_EQ(img.height, 2);
        EXPECT_EQ(img.pixels, c.pixels);
        // The output carries no HISTORY, DATE-OBS or EXPTIME cards.
        EXPECT_EQ(img.count("HISTORY") + img.count("DATE-OBS") + img.count("EXPTIME"), 0);
        EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 1);
    }
}

TEST(grayingest_test, sixteen_bit_values_are_kept)
{
    TempDir dir;
    // Maximum value 65535 gives two bytes per sample; both the top value and a mid value must come
    // back exactly.
    pktest::write_bytes(dir.file("in.pgm"), pktest::pgm_bytes(2, 1, 65535, {65535, 4660}));
    ASSERT_EQ(run_tool("grayingest", {"in.pgm", "out.fit"}, dir.path()).status, 0);
    EXPECT_EQ(pktest::read_fits(dir.file("out.fit")).pixels, (std::vector<float>{65535, 4660}));
}

TEST(grayingest_test, command_line_errors)
{
    TempDir dir;
    write_picture(dir);
    // Status 1 marks usage or option errors and 2 an input that cannot be opened; -O before the
    // operands does not change the missing-file report.
    struct CASE {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"in.pgm"}, 1, usage},
        {{}, 1, usage},
        {{"-O", "missing.pgm", "out.fit"}, 2, "Could not open missing.pgm\n"},
        {{"-H", "in.pgm"}, 1, usage + usage},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("grayingest", c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.args.size();
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    // The start of an unknown-option message depends on how the program name is printed, so only
    // its tail is compared.
    auto bad = run_tool("grayingest", {"-x", "in.pgm", "out.fit"}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.ends_with("invalid option -- 'x'\nFor full help type grayingest -H\n"))
        << bad.err;
    // None of the failed runs above may leave an output file behind.
    EXPECT_EQ(pktest::list_files(dir.path()), (std::vector<std::string>{"in.pgm"}));
}

TEST(grayingest_test, help_goes_on_to_convert)
{
    TempDir dir;
    write_picture(dir);
    // -H prints the usage to standard error but does not end the run: with both operands given,
    // the conversion goes ahead and exits 0.
    auto run = run_tool("grayingest", {"-H", "in.pgm", "out.fit"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, usage);
    EXPECT_EQ(pktest::read_fits(dir.file("out.fit")).pixels.size(), 6u);
}

TEST(grayingest_test, unreadable_pgm_is_status_2_without_netpbm_message)
{
    TempDir dir;
    // The header promises 6 pixels but only 2 bytes follow, so reading fails; standard error must
    // hold only the tool's own one-line message.
    pktest::write_bytes(dir.file("bad.pgm"), "P5\n3 2\n255\nab");
    auto run = run_tool("grayingest", {"bad.pgm", "out.fit"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "Could not open bad.pgm\n");
    EXPECT_EQ(pktest::list_files(dir.path()), (std::vector<std::string>{"bad.pgm"}));
}

TEST(grayingest_test, existing_output_is_status_3_and_left_untouched)
{
    TempDir dir;
    write_picture(dir);
    // A file already at the output name must make the run fail with status 3 and keep its bytes.
    pktest::write_bytes(dir.file("out.fit"), "precious");
    auto run = run_tool("grayingest", {"in.pgm", "out.fit"}, dir.path());
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "Could not open image file out.fit\nout.fit: File exists\n");
    EXPECT_EQ(pktest::read_file(dir.file("out.fit")), "precious");
}

TEST(grayingest_test, leading_bang_replaces_existing_output)
{
    TempDir dir;
    write_picture(dir);
    pktest::write_bytes(dir.file("out.fit"), "old");
    // A leading '!' on the output name lets an existing file be replaced; the new file reads back
    // as the 3-pixel-wide image.
    ASSERT_EQ(run_tool("grayingest", {"in.pgm", "!out.fit"}, dir.path()).status, 0);
    EXPECT_EQ(pktest::read_fits(dir.file("out.fit")).width, 3);
}

}  // namespace
