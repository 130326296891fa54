// Frames stored as fpack and archives store them (the image in the first
// extension behind an empty primary, tile-compressed or not): every tool
// that reads images takes them as it takes a plain frame, with the
// primary's keywords merged into the image's, names its outputs without
// CFITSIO's bracket syntax, and writes an output named *.fz tile-compressed.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;
using CARDS = std::vector<std::string>;

// Where the observation keywords sit in an archive's file, and where the
// image's own (its WCS).
const CARDS observation = {"DATE-OBS= '2026-12-16T01:02:03'", "EXPTIME = 30.0", "TELESCOP= 'T1'",
                           "OBJCTRA = '05 35 17.3'", "OBJCTDEC= '-05 23 28'", "LST     = '01 02 03'"};
const CARDS image_wcs = {"CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'", "CRPIX1  = 16.5",
                         "CRPIX2  = 12.5", "CRVAL1  = 83.82", "CRVAL2  = -5.39",
                         "CD1_1   = -0.0005", "CD1_2   = 0.0", "CD2_1   = 0.0", "CD2_2   = 0.0005"};

std::vector<float> frame_pixels()
{
    std::vector<float> v(32 * 24);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (float)(1000 + (i * 37) % 3000);
    return v;
}

// The same frame three ways: a plain file with every keyword in its one
// header, fpack's form, and an uncompressed multi-extension file.
struct FRAMES {
    TempDir dir;
    FRAMES()
    {
        CARDS all = observation;
        all.insert(all.end(), image_wcs.begin(), image_wcs.end());
        pktest::write_fits(dir.file("plain.fit"), USHORT_IMG, 32, 24, frame_pixels(), all);
        pktest::write_fits_extension(dir.file("packed.fit.fz"), observation, true, USHORT_IMG, 32, 24,
                                     frame_pixels(), image_wcs);
        pktest::write_fits_extension(dir.file("mef.fit"), observation, false, USHORT_IMG, 32, 24,
                                     frame_pixels(), image_wcs);
    }
};

bool is_compressed(const std::string &path)
{
    int status = 0, compressed = 0;
    fitsfile *f = nullptr;
    if (ffiopn(&f, path.c_str(), READONLY, &status) == 0) {
        compressed = fits_is_compressed_image(f, &status);
        ffclos(f, &status);
    }
    return compressed == 1;
}

TEST(compressed_frames_test, rawprep_calibrates_them_and_writes_fz_outputs_compressed)
{
    FRAMES frames;
    std::filesystem::create_directories(frames.dir.file("cal"));
    auto run = pktest::run_tool("rawprep", {"-w", "cal/", "plain.fit", "packed.fit.fz", "mef.fit", "packed.fit.fz[1]"},
                                frames.dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(pktest::list_files(frames.dir.file("cal")),
              (std::vector<std::string>{"mef.fit", "packed.fit.fz", "plain.fit"}))
        << "packed.fit.fz[1] is named after its file";
    EXPECT_TRUE(is_compressed(frames.dir.file("cal/packed.fit.fz")));
    EXPECT_FALSE(is_compressed(frames.dir.file("cal/mef.fit")));
    pktest::FITSIMAGE plain = pktest::read_fits(frames.dir.file("cal/plain.fit"));
    for (const char *name : {"cal/packed.fit.fz", "cal/mef.fit"}) {
        pktest::FITSIMAGE got = pktest::read_fits(frames.dir.file(name));
        EXPECT_EQ(got.pixels, plain.pixels) << name;
        for (const char *key : {"DATE-OBS", "TELESCOP", "CRVAL1"})
            EXPECT_EQ(got.value(key), plain.value(key)) << name << " " << key;
        EXPECT_NE(got.find("COMMENT TPOINT 05 35 17.3 -05 23 28 01 02 03"), -1)
            << name << ": the pointing from the primary's keywords";
    }
    EXPECT_EQ(pktest::expect_fits_valid(frames.dir.file("cal")), 3);

    auto refused = pktest::run_tool("rawprep", {"-w", "nodir/", "packed.fit.fz[1]"}, frames.dir.path());
    EXPECT_NE(refused.status, 0);
    EXPECT_FALSE(std::filesystem::exists(frames.dir.file("nodir"))) << "a failed create leaves no file";
}

TEST(compressed_frames_test, platemark_and_mapper_read_them_as_plain_frames)
{
    FRAMES frames;
    auto run = pktest::run_tool("platemark", {"-F", "plain.fit", "packed.fit.fz", "mef.fit"}, frames.dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto picked = pktest::run_tool("platemark", {"-w", "x_", "-F", "packed.fit.fz[1]"}, frames.dir.path());
    ASSERT_EQ(picked.status, 0) << picked.err;
    for (const char *jpg : {"plain.fit.jpg", "packed.fit.fz.jpg", "mef.fit.jpg", "x_packed.fit.fz.jpg"})
        EXPECT_TRUE(std::filesystem::exists(frames.dir.file(jpg))) << jpg;

    // One record per frame, the same sky and time from each form; only the
    // frame's name at the end of the record differs.
    auto records = pktest::run_tool("mapper", {"/dev/null/no-log", "plain.fit", "packed.fit.fz", "mef.fit"},
                                    frames.dir.path());
    ASSERT_EQ(records.status, 0) << records.err;
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = records.out.find('\n', start)) != std::string::npos) {
        lines.push_back(records.out.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << records.out;
    std::string plain = lines[2].substr(0, lines[2].rfind("plain.fit"));
    EXPECT_EQ(lines[3], plain + "packed.fit.fz");
    EXPECT_EQ(lines[4], plain + "mef.fit");
}

TEST(compressed_frames_test, masterframe_combines_them_into_an_fz_master)
{
    FRAMES frames;
    auto run = pktest::run_tool("masterframe", {"-o", "master.fit.fz", "packed.fit.fz", "mef.fit", "plain.fit"},
                                frames.dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(is_compressed(frames.dir.file("master.fit.fz")));
    pktest::FITSIMAGE master = pktest::read_fits(frames.dir.file("master.fit.fz"));
    EXPECT_EQ(master.bitpix, FLOAT_IMG);
    EXPECT_EQ(master.pixels, frame_pixels()) << "the median of three equal frames, lossless";
    EXPECT_EQ(master.value("TELESCOP"), "'T1      '") << "the first frame's merged header";
    EXPECT_EQ(pktest::expect_fits_valid(frames.dir.path()), 4);
}

}  // namespace
