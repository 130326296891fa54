#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platemark/caption_file.h"
#include "support/fits_fixture.h"
#include "support/jpeg_readback.h"
#include "support/tool_runner.h"

namespace {

using pktest::run_tool;
using pktest::TempDir;

const int W = 64, H = 48;

std::vector<std::string> usage_lines()
{
    return {"platemark [opts] infiles",
            "Stretches and annotates FITS image",
            "-a Q,m\tasinh stretch",
            "-v\tVerbose",
            "-V\tVersion",
            "-d\tdebayer",
            "-f img\tUse normalized image as flat",
            "-h\tUse FITS header for label",
            "-L n\tStretch between n and (1-n) pixel limits",
            "-r n,m\tStretch between level range n .. m",
            "-l n\tLog stretch (n = offset)",
            "-H\tPrint usage",
            "-G n\tGaussian filter of radius n on the input image",
            "-R\tInclude RA/Dec line from FITS file",
            "-T s\tInclude text string s",
            "-t file\tAnnotate with target list from file",
            "-c file\tLabel using text from file",
            "-C \tAutogenerate caption from FITS",
            "-F\tLabel containing filename and date",
            "-I\tInvert image",
            "-i n\tUse image n of multi-image FITS",
            "-M\tMirror image",
            "-m n\tMedian subtract with radius n",
            "-N\tNegative image",
            "-O\tNormal FITS orientation, i.e. 0,0=>bottom left",
            "-p ra,dec,r1,r2\tAdd a pointer to the image",
            "-P x,y,r1,r2\tAdd a pointer to the image",
            "-n\tDenoise",
            "-b n\tBin image nxn",
            "-s\tSkytrack",
            "-S n\tStretch type n",
            "-Q n\tJPEG quality (0 .. 100 default 95%)",
            "-w pfx\tFilename prefix",
            "-X n\tExtract image n in multidimensional image"};
}

std::string usage_text()
{
    std::string text;
    for (const std::string &line : usage_lines())
        text += line + "\n";
    return text;
}

// Pixel values 0 .. W*H - 1 row by row.
std::vector<float> ramp()
{
    std::vector<float> p(W * H);
    for (int k = 0; k < W * H; k++)
        p[k] = (float)k;
    return p;
}

// 0 everywhere but 100 in the 8 x 8 block of the first plane rows and
// columns.
std::vector<float> corner_block()
{
    std::vector<float> p(W * H, 0.0f);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            p[y * W + x] = 100.0f;
    return p;
}

// A TAN WCS whose reference pixel is plane pixel (32, 24) at RA 83.8,
// Dec 0, 0.001 degrees a pixel, RA growing to the left.
std::vector<std::string> tan_cards()
{
    return {"CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'", "CRPIX1  = 33.0", "CRPIX2  = 25.0",
            "CRVAL1  = 83.8",       "CRVAL2  = 0.0",        "CD1_1   = -0.001", "CD1_2   = 0.0",
            "CD2_1   = 0.0",        "CD2_2   = 0.001",      "DATE-OBS= '2026-12-14T21:30:00'",
            "EXPTIME = 60.0"};
}

// The sky position (degrees) of plane pixel (32 + dx, 24 + dy) for this
// WCS: with the reference point on the equator the gnomonic projection has
// this closed form.
void sky_of(int dx, int dy, double *ra, double *dec)
{
    double xi = -0.001 * dx * M_PI / 180.0, eta = 0.001 * dy * M_PI / 180.0;
    *ra = 83.8 + std::atan(xi) * 180.0 / M_PI;
    *dec = std::atan2(eta, std::sqrt(xi * xi + 1.0)) * 180.0 / M_PI;
}

pktest::JPEGPIXELS picture(const TempDir &dir, const std::string &name)
{
    return pktest::read_jpeg(dir.file(name));
}

int grey(const pktest::JPEGPIXELS &jpeg, int x, int y)
{
    return (int)(jpeg.at(x, y) >> 8 & 0xff);
}

// True when the pixel shows `colour` (0xRRGGBB of full or zero channels)
// after JPEG's colour subsampling has dimmed thin lines: its full channels
// are bright enough and stand clear of its zero ones.
bool shows(uint32_t pixel, uint32_t colour)
{
    int lowest_full = 255, highest_zero = 0;
    for (int shift : {16, 8, 0}) {
        int v = (int)(pixel >> shift & 0xff);
        if (colour >> shift & 0xff)
            lowest_full = std::min(lowest_full, v);
        else
            highest_zero = std::max(highest_zero, v);
    }
    return lowest_full > 90 && lowest_full > highest_zero + 40;
}

// Number of pixels within `half` of (x, y) that show `colour`.
int near_colour(const pktest::JPEGPIXELS &jpeg, int x, int y, int half, uint32_t colour)
{
    int count = 0;
    for (int v = y - half; v <= y + half; v++)
        for (int u = x - half; u <= x + half; u++)
            if (u >= 0 && v >= 0 && u < jpeg.width && v < jpeg.height && shows(jpeg.at(u, v), colour))
                count++;
    return count;
}

TEST(platemark_test, output_names_and_default_levels)
{
    TempDir dir;
    std::string sub = dir.file("data");
    ASSERT_EQ(system(("mkdir -p " + sub).c_str()), 0);
    pktest::write_fits(sub + "/m42.fits", -32, W, H, ramp());
    auto plain = run_tool("platemark", {"-v", "data/m42.fits"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    // 1 % and 99 % points of 3072 values 0 .. 3071: s[30] and s[3040].
    EXPECT_EQ(plain.out, "Clip limits 30.0 -> 3040.0\n");
    EXPECT_EQ(plain.err, "");
    auto prefixed = run_tool("platemark", {"-w", "pre_", "data/m42.fits"}, dir.path());
    ASSERT_EQ(prefixed.status, 0) << prefixed.err;
    EXPECT_EQ(pktest::list_files(dir.path()),
              (std::vector<std::string>{"m42.fits.jpg", "pre_m42.fits.jpg"}));
    auto jpeg = picture(dir, "m42.fits.jpg");
    EXPECT_EQ(jpeg.width, W);
    EXPECT_EQ(jpeg.height, H);
    // Row 0 of the plane is the top row: dark at the top, light at the bottom.
    EXPECT_LT(grey(jpeg, 32, 1), 20);
    EXPECT_GT(grey(jpeg, 32, H - 2), 235);
}

TEST(platemark_test, fixed_levels_and_their_fallback)
{
    TempDir dir;
    pktest::write_fits(dir.file("r.fits"), -32, W, H, ramp());
    struct CASE {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"-v", "-r", "100,1000", "r.fits"}, "Clip limits 100.0 -> 1000.0\n"},
        {{"-v", "-r", "-1,500", "r.fits"}, "Clip limits 30.0 -> 3040.0\n"},
        {{"-v", "-L", "0", "r.fits"}, "Clip limits 0.0 -> 3071.0\n"},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("platemark", c.args, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << c.args[2];
    }
}

TEST(platemark_test, orientation_options)
{
    TempDir dir;
    pktest::write_fits(dir.file("c.fits"), -32, W, H, corner_block());
    // Where the bright block of plane rows and columns 0 .. 7 ends up.
    struct CASE {
        std::vector<std::string> options;
        int x, y;
    } cases[] = {
        {{}, 4, 4},
        {{"-O"}, 4, H - 5},
        {{"-O", "-M"}, 4, H - 5},
        {{"-M", "-I"}, 4, H - 5},
        {{"-I"}, W - 5, H - 5},
        {{"-M"}, W - 5, 4},
    };
    for (const CASE &c : cases) {
        std::vector<std::string> args = c.options;
        for (const char *a : {"-r", "0,100", "c.fits"})
            args.push_back(a);
        auto run = run_tool("platemark", args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        auto jpeg = picture(dir, "c.fits.jpg");
        EXPECT_GT(grey(jpeg, c.x, c.y), 230) << c.x << "," << c.y;
        EXPECT_LT(grey(jpeg, W - 1 - c.x, H - 1 - c.y), 25) << c.x << "," << c.y;
    }
}

TEST(platemark_test, sky_tracking_levels)
{
    TempDir dir;
    std::vector<float> p(W * H);
    for (int k = 0; k < W * H; k++)
        p[k] = 1000.0f + (float)((k * 37) % 41) - 20.0f;
    pktest::write_fits(dir.file("s.fits"), -32, W, H, p);
    auto run = run_tool("platemark", {"-v", "-s", "s.fits"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    float m = 0, s = 0, lo = 0, hi = 0;
    ASSERT_EQ(sscanf(run.out.c_str(), "Sky %f %f\nClip limits %f -> %f\n", &m, &s, &lo, &hi), 4)
        << run.out;
    // The sky was already removed once: the second median is 0.
    EXPECT_EQ(m, 0.0f);
    EXPECT_GT(s, 5.0f);
    EXPECT_NEAR(lo, -0.5f * s, 0.051f);
    EXPECT_NEAR(hi, 5.0f * s, 0.051f);
}

TEST(platemark_test, caption_lines_and_band)
{
    TempDir dir;
    pktest::write_fits(dir.file("t.fits"), -32, W, H, ramp(), tan_cards());
    std::ofstream(dir.file("caption.txt")) << "abc";
    std::ofstream(dir.file("caption_nl.txt")) << "abc\n";
    std::ofstream(dir.file("caption_ab.txt")) << "ab\n";
    struct CASE {
        std::vector<std::string> options;
        int height;
    } cases[] = {
        {{"-T", "hello", "-F"}, H + 32},
        {{"-C"}, H + 32},
        {{"-R"}, H + 16},
        {{"-T", std::string(5000, 'x')}, H + 16},
        {{"-c", "caption.txt"}, H + 16},
    };
    for (const CASE &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("t.fits");
        auto run = run_tool("platemark", args, dir.path());
        ASSERT_EQ(run.status, 0) << c.options[0] << run.err;
        auto jpeg = picture(dir, "t.fits.jpg");
        EXPECT_EQ(jpeg.height, c.height) << c.options[0];
        // The band below the picture is white with black text in it.
        EXPECT_GT(near_colour(jpeg, W / 2, H + 8, 30, 0xFFFFFF), 100) << c.options[0];
        EXPECT_GT(near_colour(jpeg, W / 2, H + 8, 30, 0x000000), 3) << c.options[0];
    }
    // A caption file without its final newline keeps its last character.
    auto render = [&](const char *file) {
        run_tool("platemark", {"-w", std::string(file) + "_", "-c", file, "t.fits"}, dir.path());
        return picture(dir, std::string(file) + "_t.fits.jpg").colours;
    };
    EXPECT_EQ(render("caption.txt"), render("caption_nl.txt"));
    EXPECT_NE(render("caption.txt"), render("caption_ab.txt"));

    auto missing = run_tool("platemark", {"-c", "nothere.txt", "t.fits"}, dir.path());
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.err, "Could not open file nothere.txt\n");
}

// The caption file's lines as every picture gets them, the reader called
// directly on the bytes a file can hold.
TEST(platemark_test, caption_file_lines_for_every_picture)
{
    struct CASE {
        std::string bytes;
        std::string lines;
        const char *why;
    } cases[] = {
        {"", "", "an empty file adds nothing"},
        {"abc", "abc\n", "a last line gets its newline"},
        {"a\r\nb\n", "a\r\nb\n", "a carriage return is kept"},
        {"\n\n", "\n\n", "empty lines stay"},
        {std::string("a\0b\nc\n", 6), "a\nc\n", "a line ends at a NUL byte"},
        {std::string(3000, 'x') + "\n", std::string(3000, 'x') + "\n", "a long line stays whole"},
    };
    TempDir dir;
    for (const CASE &c : cases) {
        std::ofstream(dir.file("c.txt"), std::ios::binary) << c.bytes;
        FILE *f = fopen(dir.file("c.txt").c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string first, second;
        append_caption_file(f, &first);
        append_caption_file(f, &second);
        fclose(f);
        EXPECT_EQ(first, c.lines) << c.why;
        EXPECT_EQ(second, first) << c.why << ": the next picture gets the same lines";
    }
}

// An empty primary array and two image extensions; the second is bright.
void write_multi(const std::string &path)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {W, H};
    std::string name = "!" + path;
    ffinit(&f, name.c_str(), &status);
    ffcrim(f, FLOAT_IMG, 0, naxes, &status);
    for (float level : {0.0f, 10.0f}) {
        std::vector<float> p(W * H, level);
        ffcrim(f, FLOAT_IMG, 2, naxes, &status);
        long first[2] = {1, 1};
        ffppx(f, TFLOAT, first, W * H, p.data(), &status);
    }
    ffclos(f, &status);
    ASSERT_EQ(status, 0);
}

TEST(platemark_test, hdu_number_and_caption_inside)
{
    TempDir dir;
    write_multi(dir.file("multi.fits"));
    auto run = run_tool("platemark", {"-i", "2", "-r", "0,40", "multi.fits"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(pktest::list_files(dir.path()),
              (std::vector<std::string>{"multi.fits", "multi.fits.jpg"}));
    auto jpeg = picture(dir, "multi.fits.jpg");
    // No band: the base name is written in white over the bottom rows.
    EXPECT_EQ(jpeg.height, H);
    EXPECT_GT(near_colour(jpeg, W / 2, H - 8, 30, 0xFFFFFF), 3);
    // HDU 2 is the second extension, at 10 of 40.
    EXPECT_NEAR(grey(jpeg, W / 2, 4), 64, 8);

    auto absent = run_tool("platemark", {"-i", "9", "multi.fits"}, dir.path());
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "Could not open image multi.fits[9]\n");
}

// A cube of `planes` planes, plane k (from 1) holding 10 k everywhere, or an
// image of four axes.
void write_cube(const std::string &path, int naxis, int planes)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[4] = {W, H, planes, 1};
    std::string name = "!" + path;
    ffinit(&f, name.c_str(), &status);
    ffcrim(f, FLOAT_IMG, naxis, naxes, &status);
    std::vector<float> p;
    for (int k = 1; k <= planes; k++)
        p.insert(p.end(), W * H, 10.0f * k);
    ffppre(f, 0, 1, (LONGLONG)p.size(), p.data(), &status);
    ffclos(f, &status);
    ASSERT_EQ(status, 0);
}

TEST(platemark_test, cube_planes_and_too_many_axes)
{
    TempDir dir;
    write_cube(dir.file("cube.fits"), 3, 3);
    write_cube(dir.file("four.fits"), 4, 3);
    auto third = run_tool("platemark", {"-X", "3", "-r", "0,30", "cube.fits"}, dir.path());
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_GT(grey(picture(dir, "cube.fits.jpg"), 20, 20), 245);
    auto first = run_tool("platemark", {"-w", "one_", "-r", "0,30", "cube.fits"}, dir.path());
    EXPECT_NEAR(grey(picture(dir, "one_cube.fits.jpg"), 20, 20), 85, 3);

    auto missing = run_tool("platemark", {"-w", "no_", "-X", "4", "cube.fits"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Image cube.fits has no plane 4\n");
    auto four = run_tool("platemark", {"four.fits"}, dir.path());
    EXPECT_EQ(four.status, 3);
    EXPECT_EQ(four.err, "Image exceeds maximum number of dimensions (4 > 3)\n");
    auto files = pktest::list_files(dir.path());
    EXPECT_EQ(files, (std::vector<std::string>{"cube.fits", "cube.fits.jpg", "four.fits",
                                               "one_cube.fits.jpg"}));
}

TEST(platemark_test, pointer_by_sky_position_and_by_pixel)
{
    TempDir dir;
    std::vector<float> black(W * H, 0.0f);
    pktest::write_fits(dir.file("w.fits"), -32, W, H, black, tan_cards());
    pktest::write_fits(dir.file("nowcs.fits"), -32, W, H, black);
    double ra, dec, far_ra, far_dec;
    sky_of(10, 0, &ra, &dec);
    sky_of(100, 0, &far_ra, &far_dec);
    char on_image[64], off_image[64];
    snprintf(on_image, sizeof on_image, "%.10f,%.10f,3,8", ra, dec);
    snprintf(off_image, sizeof off_image, "%.10f,%.10f,3,8", far_ra, far_dec);
    struct CASE {
        std::vector<std::string> args;
        const char *out;
        int x, y;  // centre of the cross, or -1 for none
    } cases[] = {
        {{"-p", on_image, "w.fits"}, "point 42.000000 24.000000 3.000000 8.000000\n", 42, 24},
        {{"-p", off_image, "w.fits"}, "", -1, -1},
        {{"-p", on_image, "nowcs.fits"}, "", -1, -1},
        {{"-P", "10,20,3,8", "nowcs.fits"}, "point 10.000000 20.000000 3.000000 8.000000\n", 10, 20},
        {{"-P", "10,20,3,8", "-p", "30,12,3,8", "nowcs.fits"},
         "point 30.000000 12.000000 3.000000 8.000000\n", 30, 12},
    };
    for (const CASE &c : cases) {
        std::vector<std::string> args = {"-r", "0,100"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = run_tool("platemark", args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << c.args[1];
        auto jpeg = picture(dir, c.args.back() + ".jpg");
        int white = 0;
        for (int k = 0; k < W * H; k++)
            white += shows(jpeg.colours[k], 0xFFFFFF);
        if (c.x < 0) {
            EXPECT_EQ(white, 0) << c.args[1];
            continue;
        }
        // Arms from 3 to 8 pixels out on each side, the centre free.
        EXPECT_GT(white, 8) << c.args[1];
        EXPECT_GT(grey(jpeg, c.x + 5, c.y), 150) << c.args[1];
        EXPECT_GT(grey(jpeg, c.x, c.y - 5), 150) << c.args[1];
        EXPECT_LT(grey(jpeg, c.x, c.y), 90) << c.args[1];
    }
    // Given in pixels the cross is drawn even when its centre is off the
    // image: the left arm reaches columns 62 and 63.
    auto off = run_tool("platemark", {"-r", "0,100", "-P", "70,20,3,8", "nowcs.fits"}, dir.path());
    EXPECT_EQ(off.out, "point 70.000000 20.000000 3.000000 8.000000\n");
    EXPECT_GT(grey(picture(dir, "nowcs.fits.jpg"), 63, 20), 120);
}

TEST(platemark_test, target_markers_where_the_wcs_puts_them)
{
    TempDir dir;
    std::vector<float> black(W * H, 0.0f);
    pktest::write_fits(dir.file("w.fits"), -32, W, H, black, tan_cards());
    // Kind, plane pixel (x, y), expected colour.
    struct TARGET {
        char kind;
        int x, y;
        uint32_t colour;
    } targets[] = {
        {'T', 17, 24, 0x0000FF}, {'R', 32, 36, 0xFF0000}, {'L', 47, 34, 0x0000FF},
        {'P', 44, 12, 0xFF0000}, {'X', 32, 24, 0xFFFFFF},
    };
    std::string list = "# targets of the test frame\n\n";
    for (const TARGET &t : targets) {
        char line[200];
        double ra, dec;
        sky_of(t.x - 32, t.y - 24, &ra, &dec);
        if (t.kind == 'P')
            snprintf(line, sizeof line, "P lbl %.10f %.10f 0 4 0 0\n", ra, dec);
        else
            snprintf(line, sizeof line, "%c name lbl %.10f %.10f 4 0 0 0\n", t.kind, ra, dec);
        list += line;
    }
    list += "T far lbl 85.0 0.0 4 0 0 0\n";
    std::ofstream(dir.file("targets.txt")) << list;
    auto run = run_tool("platemark", {"-r", "0,100", "-t", "targets.txt", "w.fits"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto jpeg = picture(dir, "w.fits.jpg");
    for (const TARGET &t : targets) {
        EXPECT_GT(near_colour(jpeg, t.x, t.y, 6, t.colour), 5) << t.kind;
        // Nothing where a sign slip in either axis would have put it.
        for (auto [mx, my] : {std::pair{64 - t.x, t.y}, std::pair{t.x, 48 - t.y}})
            if (mx != t.x || my != t.y) {
                EXPECT_EQ(near_colour(jpeg, mx, my, 1, t.colour), 0) << t.kind;
            }
    }

    auto nolist = run_tool("platemark", {"-t", "missing.txt", "w.fits"}, dir.path());
    EXPECT_EQ(nolist.status, 0);
    EXPECT_EQ(nolist.out, "Could not open target list missing.txt\n");
}

// A target list is placed as it is read where the frame's WCS places it
// without a word; on a frame whose WCS fails, a list in a file is read
// twice and one from a pipe whole, so that the skipped lines come before
// the WCS's reports. The pictures and the messages are the same either way.
TEST(platemark_test, a_target_list_from_a_pipe_marks_as_one_from_a_file)
{
    TempDir dir;
    std::vector<float> black(W * H, 0.0f);
    pktest::write_fits(dir.file("w.fits"), -32, W, H, black, tan_cards());
    double ra, dec;
    sky_of(-15, 0, &ra, &dec);
    char line[200];
    snprintf(line, sizeof line, "T name lbl %.10f %.10f 4 0 0 0\n", ra, dec);
    std::ofstream(dir.file("targets.txt")) << line << "T broken lbl x y\n" << line;
    auto file = run_tool("platemark", {"-w", "f_", "-t", "targets.txt", "w.fits"}, dir.path());
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err, "Target list line 2 skipped: right ascension does not read\n");
    std::string piped = "cd " + dir.path() + " && cat targets.txt | " + pktest::tool_path("platemark") +
                        " -w p_ -t /dev/stdin w.fits > /dev/null 2> piped.err";
    ASSERT_EQ(std::system(piped.c_str()), 0);
    EXPECT_EQ(pktest::read_file(dir.file("piped.err")), file.err);
    EXPECT_EQ(pktest::read_file(dir.file("p_w.fits.jpg")), pktest::read_file(dir.file("f_w.fits.jpg")));

    pktest::write_fits(dir.file("nowcs.fits"), -32, W, H, black, {});
    auto bare = run_tool("platemark", {"-w", "f_", "-t", "targets.txt", "nowcs.fits"}, dir.path());
    ASSERT_EQ(bare.status, 0) << bare.err;
    size_t skipped = bare.err.find("Target list line 2 skipped: right ascension does not read\n");
    size_t wcs = bare.err.find("No WCS data in file.\n");
    ASSERT_NE(skipped, std::string::npos) << bare.err;
    EXPECT_LT(skipped, wcs) << "the WCS's reports follow the skipped lines:\n" << bare.err;
    piped = "cd " + dir.path() + " && cat targets.txt | " + pktest::tool_path("platemark") +
            " -w p_ -t /dev/stdin nowcs.fits > /dev/null 2> piped.err";
    ASSERT_EQ(std::system(piped.c_str()), 0);
    EXPECT_EQ(pktest::read_file(dir.file("piped.err")), bare.err);
}

// FNV-1a over the decoded picture: its size and every pixel.
uint64_t picture_hash(const pktest::JPEGPIXELS &jpeg)
{
    uint64_t h = 14695981039346656037ULL;
    auto mix = [&h](uint32_t v) {
        for (int k = 0; k < 4; k++) {
            h ^= (v >> (8 * k)) & 0xff;
            h *= 1099511628211ULL;
        }
    };
    mix((uint32_t)jpeg.width);
    mix((uint32_t)jpeg.height);
    for (uint32_t c : jpeg.colours)
        mix(c);
    return h;
}

// Pictures whose caption lines fit and that carry no labels are drawn as
// they were before captions could step down a font: each hash is of the
// picture the renderer made before that change (decoded with this
// machine's libjpeg; a hash that no longer matches after a libjpeg upgrade
// is remade from the commit before the change, not from the code under test).
const int GW = 481, GH = 60;  // the canvas is 482 wide: 53 giant glyphs from column 5

// A picture wide enough for caption lines of some fifty glyphs.
void write_wide(const TempDir &dir)
{
    std::vector<float> p(GW * GH);
    for (int y = 0; y < GH; y++)
        for (int x = 0; x < GW; x++)
            p[y * GW + x] = (float)((x * 7 + y * 13) % 97);
    std::vector<std::string> cards = tan_cards();
    cards.push_back("OBJCTRA = '05 35 12'");
    cards.push_back("OBJCTDEC= '+00 00 00'");
    pktest::write_fits(dir.file("g.fits"), -32, GW, GH, p, cards);
}

TEST(platemark_test, pictures_whose_captions_fit_are_unchanged)
{
    TempDir dir;
    write_wide(dir);
    std::string list;
    for (auto [kind, dx, dy] : {std::tuple{'T', 100, 5}, std::tuple{'R', -20, -10},
                                std::tuple{'X', 180, 20}}) {
        double ra, dec;
        sky_of(dx, dy, &ra, &dec);
        char line[200];
        snprintf(line, sizeof line, "%c name lbl %.10f %.10f 6 %d 0 0\n", kind, ra, dec,
                 kind == 'X' ? 9 : 0);
        list += line;
    }
    std::ofstream(dir.file("targets.txt")) << list;
    double ra, dec;
    sky_of(60, 10, &ra, &dec);
    char pointer[64];
    snprintf(pointer, sizeof pointer, "%.10f,%.10f,3,8", ra, dec);
    struct CASE {
        std::vector<std::string> options;
        uint64_t hash;
        const char *why;
    } cases[] = {
        {{"-T", "hello"}, 10674534385030256018ULL, "one short line"},
        // "File: g.fits; Time: 2026-12-14T21:30:00; Exp: 60.000s" is 53
        // glyphs: its last one ends in the canvas's last column.
        {{"-F", "-R"}, 1610838231162597882ULL, "a line that fits exactly, then a short one"},
        {{"-T", std::string(50, 'w') + "      "}, 17941880917829013180ULL, "blanks past the edge show nothing"},
        {{"-N", "-O", "-t", "targets.txt", "-p", pointer, "-T", "marked"},
         10333562196888587942ULL,
         "markers, pointer, negative, FITS orientation"},
        {{"-r", "0,50", "-t", "targets.txt"}, 4997645222374737532ULL, "markers without a caption"},
    };
    for (const CASE &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("g.fits");
        auto run = run_tool("platemark", args, dir.path());
        ASSERT_EQ(run.status, 0) << c.why << run.err;
        EXPECT_EQ(picture_hash(picture(dir, "g.fits.jpg")), c.hash) << c.why;
    }
}

// A catalogue's markers of every kind and many sizes, across every edge and
// corner of an odd-sized picture and inside it, overlapping in changing
// colours: each hash is of the picture platemark made before markers were
// stamped (remade, as above, from the commit before that change).
TEST(platemark_test, catalogue_markers_are_drawn_as_before)
{
    TempDir dir;
    write_wide(dir);
    const char kinds[] = "TRXLP";
    const double radii[] = {0, 0.4, 1, 2.3, 4, 5, 7.5, 9, 12, 20, 33};
    std::string list;
    int k = 0;
    for (int x : {-25, -9, -3, 0, 2, 5, 9, 14, 60, 240, 241, 466, 471, 475, 478, 480, 483, 495})
        for (int y : {-20, -6, -1, 0, 3, 8, 30, 50, 55, 59, 62, 75}) {
            double ra, dec;
            sky_of(x - 32, y - 24, &ra, &dec);
            char kind = kinds[k % 5];
            double r1 = radii[k % 11], r2 = k % 3 == 0 ? radii[(k / 3) % 11] : 0;
            char line[200];
            if (kind == 'P')
                snprintf(line, sizeof line, "P p%d %.10f %.10f 0 %g %g 0\n", k, ra, dec, r1, r2);
            else
                snprintf(line, sizeof line, "%c n%d l%d %.10f %.10f %g %g 0\n", kind, k, k, ra, dec,
                         r1, r2);
            list += line;
            k++;
        }
    std::ofstream(dir.file("targets.txt")) << list;
    struct CASE {
        std::vector<std::string> options;
        uint64_t hash;
    } cases[] = {
        {{"-t", "targets.txt"}, 10600576594077992407ULL},
        {{"-I", "-M", "-N", "-t", "targets.txt"}, 10405379260069476473ULL},
    };
    for (const CASE &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("g.fits");
        auto run = run_tool("platemark", args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(picture_hash(picture(dir, "g.fits.jpg")), c.hash) << c.options[0];
    }
}

// The rightmost column of the band rows from..to holding dark text, or -1.
int last_text_column(const pktest::JPEGPIXELS &jpeg, int from, int to)
{
    int last = -1;
    for (int y = from; y <= to && y < jpeg.height; y++)
        for (int x = 0; x < jpeg.width; x++)
            if (grey(jpeg, x, y) < 100)
                last = std::max(last, x);
    return last;
}

// A line too wide for the giant font takes the next smaller font that
// fits (Large 8, MediumBold 7, Small 6, Tiny 5 columns a glyph); Large is
// a row taller, so its line gets 17 rows; a line no font fits is cut in
// the smallest.
TEST(platemark_test, long_caption_lines_step_down_a_font)
{
    TempDir dir;
    write_wide(dir);
    struct CASE {
        int glyphs;
        int height;                // picture and band, rounded up to even
        int last_from, last_to;    // where the line's last glyph may end
        const char *why;
    } cases[] = {
        {54, GH + 16 + 17 + 1, 420, 437, "one glyph too many for Giant: Large"},
        {66, GH + 16 + 16, 450, 467, "too many for Large: MediumBold"},
        {90, GH + 16 + 16, 440, 455, "only Tiny fits"},
        {200, GH + 16 + 16, 475, 481, "nothing fits: Tiny, cut at the edge"},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("platemark", {"-F", "-T", std::string(c.glyphs, 'w'), "g.fits"},
                            dir.path());
        ASSERT_EQ(run.status, 0) << c.why << run.err;
        auto jpeg = picture(dir, "g.fits.jpg");
        EXPECT_EQ(jpeg.height, c.height) << c.why;
        // The line of -T comes first, the file line of -F below it.
        int last = last_text_column(jpeg, GH + 1, GH + 7);
        EXPECT_GE(last, c.last_from) << c.why;
        EXPECT_LE(last, c.last_to) << c.why;
        // The file line fits exactly and stays in the giant font.
        EXPECT_GT(last_text_column(jpeg, jpeg.height - 15, jpeg.height - 3), 470) << c.why;
    }
}

// Label text is drawn in the text colour (black) with a white outline, so
// that it reads on a grey sky, where black alone would be half lost.
TEST(platemark_test, labels_have_an_outline_of_the_opposite_colour)
{
    TempDir dir;
    pktest::write_fits(dir.file("w.fits"), -32, W, H, std::vector<float>(W * H, 50.0f),
                       tan_cards());
    double ra, dec;
    sky_of(-12, 0, &ra, &dec);
    char line[200];
    snprintf(line, sizeof line, "L star lbl %.10f %.10f 4 0 0 0\n", ra, dec);
    std::ofstream(dir.file("targets.txt")) << line;
    auto run = run_tool("platemark", {"-r", "0,100", "-t", "targets.txt", "w.fits"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto jpeg = picture(dir, "w.fits.jpg");
    // Pixels within half of (x, y) brighter or darker than the grey sky.
    auto count = [&](int x, int y, int half, bool bright) {
        int n = 0;
        for (int v = y - half; v <= y + half; v++)
            for (int u = x - half; u <= x + half; u++)
                n += bright ? grey(jpeg, u, v) > 200 : grey(jpeg, u, v) < 50;
        return n;
    };
    // The label's top left is at (24, 24); three giant glyphs are 27 x 15.
    EXPECT_GT(count(37, 31, 9, true), 20) << "the outline";
    EXPECT_GT(count(37, 31, 9, false), 10) << "the text";
    EXPECT_EQ(count(37, 10, 6, true), 0) << "grey sky away from the label";
}

// 84 x 50 pixels: each of 990 .. 1010 two hundred times (median 1000, MAD
// 5), the 200 of 1010 raised to 3000 (stars) and, with cold set, the 200 of
// 990 lowered to 900; neither changes the median or the MAD. The 1000s
// fill the block of columns 10..29, rows 10..19, the stars columns 50..69
// of the same rows, the lowest values columns 10..29, rows 30..39.
void write_sky(const std::string &path, bool cold)
{
    const int SW = 84, SH = 50;
    std::vector<float> p(SW * SH, -1.0f);
    auto block = [&](int x0, int y0, float v) {
        for (int y = y0; y < y0 + 10; y++)
            for (int x = x0; x < x0 + 20; x++)
                p[y * SW + x] = v;
    };
    block(10, 10, 1000.0f);
    block(50, 10, 3000.0f);
    block(10, 30, cold ? 900.0f : 990.0f);
    std::vector<float> rest;
    for (int d = -9; d <= 9; d++)
        if (d != 0)
            rest.insert(rest.end(), 200, 1000.0f + (float)d);
    std::mt19937 order(7);
    std::shuffle(rest.begin(), rest.end(), order);
    size_t next = 0;
    for (float &v : p)
        if (v < 0)
            v = rest[next++];
    ASSERT_EQ(next, rest.size());
    pktest::write_fits(path, -32, SW, SH, p);
}

TEST(platemark_test, automatic_stretch_puts_the_sky_at_a_quarter)
{
    TempDir dir;
    write_sky(dir.file("cold.fits"), true);
    write_sky(dir.file("warm.fits"), false);
    struct CASE {
        const char *file;
        const char *out;
        const char *why;
    } cases[] = {
        // 1000 - 2.8 x 1.4826 x 5 = 979.2436
        {"cold.fits", "autostretch 979.243600 0.030195 3000.000000\n", "black point below the median"},
        {"warm.fits", "autostretch 990.000000 0.014778 3000.000000\n", "black point held at the minimum"},
    };
    for (const CASE &c : cases) {
        auto run = run_tool("platemark", {"-A", c.file}, dir.path());
        ASSERT_EQ(run.status, 0) << c.why << run.err;
        EXPECT_EQ(run.out, c.out) << c.why;
        auto jpeg = picture(dir, std::string(c.file) + ".jpg");
        EXPECT_NEAR(grey(jpeg, 20, 15), 64, 3) << c.why << ": the sky";
        EXPECT_GT(grey(jpeg, 60, 15), 250) << c.why << ": the stars";
        EXPECT_LT(grey(jpeg, 20, 35), 4) << c.why << ": below the black point";
    }

    // A flat frame has nothing to stretch: black, and the run goes on.
    pktest::write_fits(dir.file("flat.fits"), -32, W, H, std::vector<float>(W * H, 1000.0f));
    auto flat = run_tool("platemark", {"-A", "flat.fits"}, dir.path());
    ASSERT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(flat.out, "autostretch 1000.000000 0.500000 1000.000000\n");
    EXPECT_LT(grey(picture(dir, "flat.fits.jpg"), W / 2, H / 2), 4);

    // -A and -a are two curves: the later one counts.
    auto asinh_last = run_tool("platemark", {"-A", "-a", "40", "cold.fits"}, dir.path());
    EXPECT_EQ(asinh_last.out.rfind("asinh ", 0), 0u) << asinh_last.out;
    auto auto_last = run_tool("platemark", {"-a", "40", "-A", "cold.fits"}, dir.path());
    EXPECT_EQ(auto_last.out, cases[0].out);
}

TEST(platemark_test, help_lists_the_options_beyond_the_usage_text)
{
    TempDir dir;
    auto help = run_tool("platemark", {"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage_text() +
                            "-A\tAutomatic stretch: midtones transfer function, sky at a quarter of full scale\n"
                            "-k\tKeep going: a file that fails does not end the run\n");
}

// 2 x 2 blocks of an RGGB sensor: red 200 at the top left, green 100,
// blue 50 at the bottom right.
std::vector<float> rggb()
{
    std::vector<float> p(W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            p[y * W + x] = (y % 2 == 0 && x % 2 == 0) ? 200.0f
                           : (y % 2 == 1 && x % 2 == 1) ? 50.0f
                                                        : 100.0f + (float)((x * 7 + y * 3) % 5);
    return p;
}

TEST(platemark_test, grey_plane_options_leave_the_colour_planes_alone)
{
    TempDir dir;
    pktest::write_fits(dir.file("colour.fits"), -32, W, H, rggb());
    auto plain = run_tool("platemark", {"-dd", "-r", "0,255", "-w", "a_", "colour.fits"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "debayer 2 4\n");
    auto cleaned = run_tool("platemark",
                            {"-dd", "-r", "0,255", "-m", "2", "-n", "-s", "-l", "0,255", "-w", "b_",
                             "colour.fits"},
                            dir.path());
    ASSERT_EQ(cleaned.status, 0) << cleaned.err;
    auto a = picture(dir, "a_colour.fits.jpg"), b = picture(dir, "b_colour.fits.jpg");
    ASSERT_EQ(a.width, W);
    EXPECT_EQ(a.colours, b.colours);
}

TEST(platemark_test, jpeg_quality_limits)
{
    TempDir dir;
    pktest::write_fits(dir.file("q.fits"), -32, W, H, ramp());
    auto size_with = [&](const char *q) {
        auto run = run_tool("platemark", {"-Q", q, "q.fits"}, dir.path());
        EXPECT_EQ(run.status, 0) << q;
        return pktest::read_file(dir.file("q.fits.jpg"));
    };
    std::string q100 = size_with("100"), q150 = size_with("150"), q0 = size_with("0"),
                qneg = size_with("-5"), q95 = size_with("95");
    EXPECT_EQ(q150, q100);
    EXPECT_EQ(qneg, q0);
    EXPECT_GT(q100.size(), q95.size());
    EXPECT_GT(q95.size(), q0.size());
}

TEST(platemark_test, usage_version_and_refusals)
{
    TempDir dir;
    pktest::write_fits(dir.file("u.fits"), -32, W, H, ramp());
    auto version = run_tool("platemark", {"-V"}, dir.path());
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.out, "platemark 1.60 2023-01-04\n" + usage_text());
    for (auto args : std::vector<std::vector<std::string>>{
             {}, {"-H", "u.fits"}, {"-Q", "abc", "u.fits"}, {"-r", "1,x", "u.fits"},
             {"-r", "1", "u.fits"}, {"-b", "2x", "u.fits"}, {"-G", "", "u.fits"},
             {"-p", "1,2", "u.fits"}, {"-a", "5000,0.3,1", "u.fits"}}) {
        auto run = run_tool("platemark", args, dir.path());
        EXPECT_EQ(run.status, 1) << (args.empty() ? "none" : args[0]);
        EXPECT_EQ(run.out, usage_text()) << (args.empty() ? "none" : args[0]);
    }
    for (auto args : std::vector<std::vector<std::string>>{{"-z", "u.fits"}, {"-f", "flat.fits", "u.fits"},
                                                           {"u.fits", "-Q"}}) {
        auto run = run_tool("platemark", args, dir.path());
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_NE(run.err.find("For full help type platemark -H\n"), std::string::npos) << args[0];
    }
    auto missing = run_tool("platemark", {"nothere.fits"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Could not open image nothere.fits\n");
    EXPECT_EQ(pktest::list_files(dir.path()), std::vector<std::string>{"u.fits"});
}

}  // namespace
