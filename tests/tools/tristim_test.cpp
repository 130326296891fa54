/*
 * Runs the tristim tool on three small FITS planes taken as X, Y and Z, and checks the R.fit,
 * G.fit and B.fit files it writes. Those files hold unsigned 16-bit pixels stored with BZERO
 * 32768, with values rounded and clipped to 0..65535, and each output carries the header of its
 * own source plane. Other tests cover blank pixels, refusal to overwrite outputs, inputs that
 * differ in size or cannot be read, and usage errors, checking in each case which files remain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

using pktest::TempDir;

namespace {

// Printed on stdout with status 1 for no operands, too few operands, -H or an unknown option.
const char *const usage = "Usage: tristim xfile yfile zfile\n";

// X, Y, Z planes of the three worked pixels (1,1,1), (0,100,0), (50000,0,0).
void write_inputs(const TempDir &dir)
{
    // Only the X plane carries CRVAL1, so finding it in R.fit shows that keywords beyond OBJECT
    // are copied from source to output.
    pktest::write_fits(dir.file("x.fits"), -32, 3, 1, {1, 0, 50000}, {"OBJECT = 'x source'", "CRVAL1 = 10.5"});
    pktest::write_fits(dir.file("y.fits"), -32, 3, 1, {1, 100, 0}, {"OBJECT = 'y source'"});
    pktest::write_fits(dir.file("z.fits"), -32, 3, 1, {1, 0, 0}, {"OBJECT = 'z source'"});
}

std::vector<std::string> xyz = {"x.fits", "y.fits", "z.fits"};

}  // namespace

TEST(tristim_test, converts_clips_and_keeps_each_sources_header)
{
    TempDir dir;
    write_inputs(dir);
    pktest::TOOLRUN run = pktest::run_tool("tristim", xyz, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const struct {
        const char *file, *object;
        std::vector<float> pixels;
    } expect[] = {
        // R: 1.2047843, -153.7 clipped to 0, 162022.7 clipped to 65535
        {"R.fit", "'x source'", {1, 0, 65535}},
        // G: 0.9483008, 187.60108, -48463.3 clipped to 0
        {"G.fit", "'y source'", {1, 188, 0}},
        // B: 0.9088427, -20.40259 clipped to 0, 2782.17
        {"B.fit", "'z source'", {1, 0, 2782}},
    };
    for (const auto &e : expect) {
        pktest::FITSIMAGE img = pktest::read_fits(dir.file(e.file));
        // BITPIX 16 with BZERO 32768 is the FITS way of storing unsigned 16-bit values, so pixels
        // read back in 0..65535.
        EXPECT_EQ(img.bitpix, 16) << e.file;
        EXPECT_EQ(img.value("BZERO"), "32768") << e.file;
        // Values are rounded to the nearest integer: 187.60108 becomes 188 and 0.9483008 becomes
        // 1.
        EXPECT_EQ(img.pixels, e.pixels) << e.file;
        EXPECT_EQ(img.value("OBJECT"), e.object) << e.file;
    }
    EXPECT_EQ(pktest::read_fits(dir.file("R.fit")).value("CRVAL1"), "10.5");
    // The six files, three inputs and three outputs, must pass the FITS validity check.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 6);
}

// A blank Y pixel makes every sum of that pixel blank, and a blank goes into
// the 16-bit outputs as 0 (not as the mid-range value CFITSIO would make of it).
TEST(tristim_test, blank_pixel_in_one_plane_is_written_as_0)
{
    TempDir dir;
    write_inputs(dir);
    pktest::write_fits(dir.file("y.fits"), -32, 3, 1, {1, NAN, 0});
    pktest::TOOLRUN run = pktest::run_tool("tristim", xyz, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Pixel 1 is 0 in every output, while pixels 0 and 2 keep the values from the first test.
    EXPECT_EQ(pktest::read_fits(dir.file("R.fit")).pixels, (std::vector<float>{1, 0, 65535}));
    EXPECT_EQ(pktest::read_fits(dir.file("G.fit")).pixels, (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(pktest::read_fits(dir.file("B.fit")).pixels, (std::vector<float>{1, 0, 2782}));
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 6);
}

TEST(tristim_test, existing_outputs_are_refused_and_kept)
{
    TempDir dir;
    write_inputs(dir);
    ASSERT_EQ(pktest::run_tool("tristim", xyz, dir.path()).status, 0);
    std::string before = pktest::read_file(dir.file("R.fit"));
    pktest::TOOLRUN run = pktest::run_tool("tristim", xyz, dir.path());
    EXPECT_EQ(run.status, 105);  // FILE_NOT_CREATED
    EXPECT_NE(run.err.find("File access\n"), std::string::npos) << run.err;
    // The refused run leaves the existing R.fit byte for byte as it was.
    EXPECT_EQ(pktest::read_file(dir.file("R.fit")), before);

    // With only G.fit in the way, the R.fit made on the way is removed again.
    std::filesystem::remove(dir.file("R.fit"));
    // The listing below shows that neither R.fit nor B.fit is left after the run fails on G.fit.
    std::filesystem::remove(dir.file("B.fit"));
    run = pktest::run_tool("tristim", xyz, dir.path());
    EXPECT_EQ(run.status, 105);
    EXPECT_EQ(pktest::list_files(dir.path()),
              (std::vector<std::string>{"G.fit", "x.fits", "y.fits", "z.fits"}));
}

TEST(tristim_test, unusable_inputs_leave_no_outputs)
{
    TempDir dir;
    write_inputs(dir);
    pktest::write_fits(dir.file("small.fits"), -32, 2, 1, {1, 2});
    pktest::write_fits(dir.file("big.fits"), -32, 100, 100, std::vector<float>(10000, 1.0f));
    // The header declares 100 × 100 floats, 40000 bytes of data, but only 400 bytes follow the
    // 2880-byte header block, so reading the pixels runs off the end.
    std::filesystem::resize_file(dir.file("big.fits"), 2880 + 400);
    const struct {
        const char *why;
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {"Y smaller than X", {"x.fits", "small.fits", "z.fits"}, 1, "Input images are not the same size\n"},
        {"Z smaller than X", {"x.fits", "y.fits", "small.fits"}, 1, "Input images are not the same size\n"},
        {"missing Z", {"x.fits", "y.fits", "nothere.fits"}, 104, "File access\n"},
        {"Z truncated", {"x.fits", "y.fits", "big.fits"}, 107, "Read buffer\n"},
    };
    // The truncated Z is also the wrong size for X, yet its expected error is the read failure, so
    // its pixels are read before sizes are compared.
    for (const auto &c : cases) {
        pktest::TOOLRUN run = pktest::run_tool("tristim", c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.why << "\n" << run.err;
        // ends_with allows other text on stderr before the message.
        EXPECT_TRUE(run.err.ends_with(c.err)) << c.why << "\n" << run.err;
        for (const char *out : {"R.fit", "G.fit", "B.fit"})
            EXPECT_FALSE(std::filesystem::exists(dir.file(out))) << c.why << ": " << out;
    }
}

TEST(tristim_test, usage_for_help_unknown_letters_and_missing_operands)
{
    TempDir dir;
    write_inputs(dir);
    const std::vector<std::string> cases[] = {
        {}, {"x.fits", "y.fits"}, {"-H", "x.fits", "y.fits", "z.fits"}, {"-d", "dark", "x.fits", "y.fits", "z.fits"},
    };
    for (const auto &args : cases) {
        pktest::TOOLRUN run = pktest::run_tool("tristim", args, dir.path());
        EXPECT_EQ(run.status, 1) << args.size();
        EXPECT_EQ(run.out, usage);
        // Only the three inputs remain, so a usage error creates no output.
        EXPECT_EQ(pktest::list_files(dir.path()).size(), 3u);
    }
}
