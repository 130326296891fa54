// crclean run as a process: a frame's hits cleaned with the noise model of
// its header, the mask beside it, the messages and refusals.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;

// A flat 16-bit frame of 1000 ADU with a little pattern, and three hits.
std::vector<float> frame_with_hits()
{
    std::vector<float> v(40 * 30);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = 1000.0f + (float)((i * 7919) % 61) - 30.0f;
    // The hits are +3000 at (10, 10), and +1500 and +900 at the neighbours (30, 20) and (31, 20).
    v[10 * 40 + 10] += 3000;
    v[20 * 40 + 30] += 1500;
    v[20 * 40 + 31] += 900;
    return v;
}

TEST(crclean_test, cleans_the_hits_with_the_header_noise_model_and_writes_the_mask)
{
    TempDir dir;
    // GAIN and RDNOISE set the noise model that is echoed in HISTORY, and OBJECT shows that other
    // cards are copied.
    pktest::write_fits(dir.file("in.fit"), USHORT_IMG, 40, 30, frame_with_hits(),
                       {"GAIN    = 1.5", "RDNOISE = 8.0", "OBJECT  = 'M 1'"});
    auto run = run_tool("crclean", {"-m", "mask.fit", "in.fit", "out.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "in.fit: 3 pixels cleaned\n");
    EXPECT_EQ(run.err, "");

    pktest::FITSIMAGE out = pktest::read_fits(dir.file("out.fit"));
    // A USHORT_IMG frame is stored as BITPIX 16 with BZERO 32768, so it reads back as SHORT_IMG.
    EXPECT_EQ(out.bitpix, SHORT_IMG) << "a 16-bit frame stays 16-bit";
    EXPECT_EQ(out.value("BZERO"), "32768");
    EXPECT_EQ(out.value("OBJECT"), "'M 1     '");
    EXPECT_NE(out.find("HISTORY crclean: 3 pixels cleaned, gain 1.5, read noise 8"), -1);
    std::vector<float> in = frame_with_hits();
    for (long i : {10 * 40 + 10, 20 * 40 + 30, 20 * 40 + 31})
        EXPECT_LT(std::fabs(out.pixels[i] - 1000.0f), 40.0f) << "hit " << i << " cleaned";
    int changed = 0;
    for (size_t i = 0; i < in.size(); i++)
        changed += out.pixels[i] != in[i];
    // Exactly three pixels differ, so every pattern pixel other than the hits is kept unchanged.
    EXPECT_EQ(changed, 3) << "only the hits change";

    pktest::FITSIMAGE mask = pktest::read_fits(dir.file("mask.fit"));
    EXPECT_EQ(mask.bitpix, BYTE_IMG);
    EXPECT_EQ(mask.value("NCOSMIC"), "3");
    EXPECT_EQ(mask.pixels[10 * 40 + 10], 1.0f);
    EXPECT_EQ(mask.pixels[0], 0.0f);
    // in.fit, out.fit and mask.fit must all pass fitsverify.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 3);
}

TEST(crclean_test, defaults_named_and_refusals)
{
    TempDir dir;
    pktest::write_fits(dir.file("in.fit"), FLOAT_IMG, 40, 30, frame_with_hits());
    auto run = run_tool("crclean", {"in.fit", "out.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // With no GAIN, EGAIN or RDNOISE, the defaults are named on standard error while the run still
    // succeeds.
    EXPECT_EQ(run.err, "crclean: in.fit has no GAIN or EGAIN; taking a gain of 1 e/ADU\n"
                       "crclean: in.fit has no RDNOISE; taking a read noise of 6.5 e\n");
    EXPECT_EQ(pktest::read_fits(dir.file("out.fit")).bitpix, FLOAT_IMG);

    struct CASE {
        std::vector<std::string> args;
        int status;
        const char *message;  // the start of standard error
    } cases[] = {
        {{"in.fit"}, 1, "Usage: crclean"},
        {{"-c", "x", "in.fit", "o.fit"}, 1, "crclean: the sigma clip must be a number above 0\n"},
        {{"-n", "0", "in.fit", "o.fit"}, 1, "crclean: the number of iterations must be a number of at least 1\n"},
        {{"in.fit", "out.fit"}, 105, "105: "},
        {{"missing.fit", "o.fit"}, 104, "104: "},
    };
    for (const CASE &c : cases) {
        auto r = run_tool("crclean", c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
    // None of the refused runs left o.fit behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.fit")));
    // A leading '!' is CFITSIO's file-name syntax for overwriting an existing file.
    auto replaced = run_tool("crclean", {"in.fit", "!out.fit"}, dir.path());
    EXPECT_EQ(replaced.status, 0) << "! replaces an existing output";
    EXPECT_EQ(run_tool("crclean", {"--help"}, dir.path()).status, 0);
}

}  // namespace
