/*
 * Tests save_jpeg, which draws grey or colour planes onto a GD true-colour canvas and writes it as
 * a JPEG. The canvas adds an even size, a caption band, fonts, negative levels, invert and mirror,
 * and annotation markers. Most tests save into a temporary directory, decode the file with GD and
 * compare it with a reference canvas. That reference is drawn directly with GD and the markers.h
 * plot helpers, and JPEG loss is allowed for by a per-channel tolerance. Error paths are checked
 * through the return codes -1 and -2, exact stderr text, and the directory staying empty.
 */
#include "jpegimg/jpeg.h"

#include <gd.h>
#include <gdfontg.h>
#include <gdfontl.h>
#include <gdfontmb.h>
#include <gdfonts.h>
#include <gdfontt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "jpegimg/markers.h"
#include "support/tool_runner.h"

namespace {

using CANVAS = std::unique_ptr<gdImage, decltype(&gdImageDestroy)>;

const int grey_background = 0xC0C0C0;

// A request with quality 100 (no chroma subsampling, unit quantisers) so
// that flat areas decode almost exactly; levels map value v to v.
JPEGINFO request()
{
    // Value-initialised, so the caption, annotations, invert, mirror and negative start as null or
    // 0 unless a test sets them.
    JPEGINFO info{};
    info.quality = 100;
    info.min = 0;
    info.max = 256;
    info.background = grey_background;
    info.font = FONT_MEDIUM;
    return info;
}

// Width comes first in naxes, and pixels are row-major at x + y * width.
struct PLANE {
    long naxes[2];
    std::vector<float> v;
    PLANE(long w, long h, float fill = 0) : naxes{w, h}, v((size_t)(w * h), fill) {}
    // Fills a w x h rectangle whose top-left is (x0, y0); callers keep it inside the plane.
    void block(long x0, long y0, long w, long h, float value)
    {
        for (long y = y0; y < y0 + h; y++)
            for (long x = x0; x < x0 + w; x++)
                v[(size_t)(x + y * naxes[0])] = value;
    }
};

CANVAS decode(const std::string &path)
{
    // Stays null if the file cannot be opened or GD cannot decode it, and unique_ptr skips the
    // deleter for null.
    CANVAS im(nullptr, gdImageDestroy);
    if (FILE *f = fopen(path.c_str(), "rb")) {
        im.reset(gdImageCreateFromJpeg(f));
        fclose(f);
    }
    return im;
}

// Renders a grey plane and decodes the JPEG written.
CANVAS render(const PLANE &p, const JPEGINFO &info)
{
    pktest::TempDir dir;
    std::string path = dir.file("out.jpg");
    // The same plane goes in as red, green and blue, so the picture is grey.
    EXPECT_EQ(save_jpeg(p.v.data(), p.v.data(), p.v.data(), p.naxes, &info, path.c_str()), 0);
    CANVAS im = decode(path);
    // EXPECT rather than ASSERT, since gtest's ASSERT needs a void function. Callers that go on to
    // read pixels check for null themselves.
    EXPECT_NE(im, nullptr) << "no decodable JPEG";
    return im;
}

int pixel(const CANVAS &im, int x, int y)
{
    // A GD true-colour pixel packs red, green and blue as 0xRRGGBB.
    return gdImageGetTrueColorPixel(im.get(), x, y);
}

int channel_difference(int a, int b)
{
    // Largest absolute difference over the three bytes; for example 0x3060C0 against 0x3262C0
    // gives 2.
    int d = 0;
    for (int shift : {16, 8, 0})
        d = std::max(d, std::abs((a >> shift & 0xFF) - (b >> shift & 0xFF)));
    return d;
}

// Largest channel difference between two canvases of the same size.
int max_difference(const CANVAS &a, const CANVAS &b)
{
    EXPECT_EQ(gdImageSX(a.get()), gdImageSX(b.get()));
    EXPECT_EQ(gdImageSY(a.get()), gdImageSY(b.get()));
    int d = 0;
    // Both loops stop at the smaller size, so mismatched canvases fail the size checks without
    // reading out of range.
    for (int y = 0; y < std::min(gdImageSY(a.get()), gdImageSY(b.get())); y++)
        for (int x = 0; x < std::min(gdImageSX(a.get()), gdImageSX(b.get())); x++)
            d = std::max(d, channel_difference(pixel(a, x, y), pixel(b, x, y)));
    return d;
}

// The canvas the renderer should produce for a black picture of w x h on
// the background, before captions and markers are added.
CANVAS reference(int canvas_w, int canvas_h, long w, long h, int background = grey_background)
{
    // The whole canvas is filled with background first, then the picture area at the top left is
    // painted black, as a plane of zeros renders.
    CANVAS im(gdImageCreateTrueColor(canvas_w, canvas_h), gdImageDestroy);
    gdImageFilledRectangle(im.get(), 0, 0, canvas_w - 1, canvas_h - 1, background);
    gdImageFilledRectangle(im.get(), 0, 0, (int)w - 1, (int)h - 1, 0);
    return im;
}

// JPEG at quality 100 keeps one-pixel lines within a few levels; a marker
// one pixel off differs by far more.
const int line_tolerance = 16;

TEST(jpeg_test, canvas_is_even_and_grows_by_the_caption_band)
{
    // canvas_w and canvas_h are the expected size after rounding up to even and adding 16 rows for
    // each caption line that ends in a newline, unless inside is 1. For example 99 x 99 with one
    // line gives 99 + 16 = 115, rounded to 116.
    struct CASE {
        long w, h;
        const char *caption;
        int inside;
        int canvas_w, canvas_h;
        const char *why;
    } cases[] = {
        {101, 100, nullptr, 0, 102, 100, "odd width gets a column"},
        {100, 99, nullptr, 0, 100, 100, "odd height gets a row"},
        {100, 100, "one\ntwo\n", 0, 100, 132, "two lines below"},
        {100, 100, "one\ntwo\n", 1, 100, 100, "two lines inside"},
        {100, 100, "one\ntwo", 0, 100, 116, "text after the last newline is no line"},
        {100, 100, "no newline", 0, 100, 100, "no line at all"},
        {99, 99, "x\n", 0, 100, 116, "band then rounding"},
        {100, 100, "x\n", 2, 100, 116, "only 1 means inside"},
    };
    for (const auto &c : cases) {
        JPEGINFO info = request();
        info.caption = c.caption;
        info.caption_inside = c.inside;
        CANVAS im = render(PLANE(c.w, c.h), info);
        ASSERT_NE(im, nullptr) << c.why;
        EXPECT_EQ(gdImageSX(im.get()), c.canvas_w) << c.why;
        EXPECT_EQ(gdImageSY(im.get()), c.canvas_h) << c.why;
    }
}

// The background shows in the extra column of an odd width and in the band
// of an empty caption line.
TEST(jpeg_test, background_fills_what_the_picture_leaves)
{
    JPEGINFO info = request();
    info.background = 0x3060C0;
    info.caption = "\n";
    // 300 lies above max 256 and so renders white, which keeps the picture apart from the
    // background.
    CANVAS im = render(PLANE(101, 100, 300), info);
    CANVAS want = reference(102, 116, 101, 100, 0x3060C0);
    gdImageFilledRectangle(want.get(), 0, 0, 100, 99, 0xFFFFFF);
    EXPECT_LE(max_difference(im, want), line_tolerance);
    // Column 101 is the padding column of the odd width, and row 110 lies in the band of rows 100
    // .. 115.
    EXPECT_LE(channel_difference(pixel(im, 101, 50), 0x3060C0), 4);
    EXPECT_LE(channel_difference(pixel(im, 50, 110), 0x3060C0), 4);
}

// Caption lines start at column 5, 16 rows apart, counted from the plane's
// height (not the rounded canvas height); inside the picture the last line
// ends at the plane's bottom.
TEST(jpeg_test, caption_lines_sit_below_or_inside)
{
    struct CASE {
        int inside;
        long h;
        int canvas_h;
        int rows[2];
    } cases[] = {{0, 100, 132, {100, 116}}, {1, 100, 100, {68, 84}}, {0, 99, 132, {99, 115}}};
    for (const auto &c : cases) {
        JPEGINFO info = request();
        info.caption = "Line one\nSecond line\n";
        info.caption_inside = c.inside;
        info.text_colour = 0xFFFF00;
        CANVAS im = render(PLANE(100, c.h), info);
        CANVAS want = reference(100, c.canvas_h, 100, c.h);
        // gdImageString places the text's top-left at (5, row).
        gdImageString(want.get(), gdFontGetMediumBold(), 5, c.rows[0],
                      (unsigned char *)"Line one", 0xFFFF00);
        gdImageString(want.get(), gdFontGetMediumBold(), 5, c.rows[1],
                      (unsigned char *)"Second line", 0xFFFF00);
        EXPECT_LE(max_difference(im, want), line_tolerance) << "inside " << c.inside;
    }
}

TEST(jpeg_test, font_follows_the_font_size)
{
    struct CASE {
        JPEGFONTSIZE font;
        // The two values outside the enum, 7 and -1, are expected to fall back to the medium bold
        // font.
        gdFontPtr (*gd_font)();
    } cases[] = {
        {FONT_TINY, gdFontGetTiny},    {FONT_SMALL, gdFontGetSmall},
        {FONT_MEDIUM, gdFontGetMediumBold}, {FONT_LARGE, gdFontGetLarge},
        {FONT_GIANT, gdFontGetGiant},  {(JPEGFONTSIZE)7, gdFontGetMediumBold},
        {(JPEGFONTSIZE)-1, gdFontGetMediumBold},
    };
    for (const auto &c : cases) {
        JPEGINFO info = request();
        info.caption = "WMW 123\n";
        info.font = c.font;
        info.text_colour = 0x000000;
        // The picture is white and 20 rows high, with black caption text in the band that starts
        // at row 20.
        CANVAS im = render(PLANE(100, 20, 300), info);
        CANVAS want = reference(100, 36, 100, 20);
        gdImageFilledRectangle(want.get(), 0, 0, 99, 19, 0xFFFFFF);
        gdImageString(want.get(), c.gd_font(), 5, 20, (unsigned char *)"WMW 123", 0);
        EXPECT_LE(max_difference(im, want), line_tolerance) << "font " << (int)c.font;
    }
}

// Flat 8 x 8 blocks aligned to the JPEG grid decode exactly at quality 100,
// so single levels can be told apart.
TEST(jpeg_test, levels_map_linearly_and_clamp)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // level is the expected grey for min 0 and max 256, and negative is 255 - level. Fractions are
    // cut down (0.99 to 0, 127.5 to 127), and out-of-range values, infinities and NaN clamp to 0
    // or 255.
    struct CASE {
        float value;
        int level, negative;
    } cases[] = {
        {0, 0, 255},       {0.99f, 0, 255},  {1, 1, 254},      {127.5f, 127, 128},
        {255.5f, 255, 0},  {300, 255, 0},    {-5, 0, 255},     {nan, 0, 255},
        {INFINITY, 255, 0}, {-INFINITY, 0, 255},
    };
    const long n = sizeof cases / sizeof cases[0];
    // One 8 x 8 block per case, aligned with JPEG's 8 x 8 blocks, so each block decodes flat.
    PLANE p(8 * n, 8);
    for (long k = 0; k < n; k++)
        p.block(8 * k, 0, 8, 8, cases[k].value);
    for (int negative : {0, 1}) {
        JPEGINFO info = request();
        info.negative = negative;
        CANVAS im = render(p, info);
        ASSERT_NE(im, nullptr);
        for (long k = 0; k < n; k++) {
            int want = negative ? cases[k].negative : cases[k].level;
            // Reads the centre of block k. Multiplying by 0x010101 puts the grey level in all
            // three channels.
            EXPECT_EQ(pixel(im, 8 * (int)k + 4, 4), want * 0x010101)
                << "value " << cases[k].value << " negative " << negative;
        }
    }
}

TEST(jpeg_test, equal_limits_make_the_limit_black)
{
    JPEGINFO info = request();
    info.min = info.max = 5;
    PLANE p(16, 8, 5);
    p.block(8, 0, 8, 8, 2);
    CANVAS im = render(p, info);
    // With min equal to max, both the value 5 and the value 2 come out black.
    EXPECT_EQ(pixel(im, 4, 4), 0);
    EXPECT_EQ(pixel(im, 12, 4), 0);
}

TEST(jpeg_test, colour_planes_fill_their_channels)
{
    PLANE r(16, 16, 200), g(16, 16, 100), b(16, 16, 30);
    pktest::TempDir dir;
    std::string path = dir.file("rgb.jpg");
    for (int negative : {0, 1}) {
        JPEGINFO info = request();
        info.negative = negative;
        ASSERT_EQ(save_jpeg(r.v.data(), g.v.data(), b.v.data(), r.naxes, &info, path.c_str()), 0);
        CANVAS im = decode(path);
        ASSERT_NE(im, nullptr);
        // The planes give 200, 100 and 30 in red, green and blue. The negative gives 255 minus
        // each: 55, 155 and 225.
        int want = negative ? 0x379BE1 : 0xC8641E;
        EXPECT_LE(channel_difference(pixel(im, 8, 8), want), 2) << "negative " << negative;
    }
}

// A bright block at the plane's first pixels shows where (0, 0) lands on a
// 31 x 31 plane (a 32 x 32 canvas whose last row and column are background).
TEST(jpeg_test, invert_and_mirror_place_the_first_pixel)
{
    // Invert turns the picture over in both axes, and mirror flips x only. On a 31 x 31 plane the
    // block at 0 .. 7 moves to 31 - 8 = 23 .. 30.
    struct CASE {
        int invert, mirror;
        int x0, y0;  // canvas position of the block's top-left corner
    } cases[] = {{0, 0, 0, 0}, {1, 0, 23, 23}, {0, 1, 23, 0}, {1, 1, 0, 23}};
    PLANE p(31, 31);
    p.block(0, 0, 8, 8, 300);
    for (const auto &c : cases) {
        JPEGINFO info = request();
        info.invert = c.invert;
        info.mirror = c.mirror;
        CANVAS im = render(p, info);
        CANVAS want = reference(32, 32, 31, 31);
        gdImageFilledRectangle(want.get(), c.x0, c.y0, c.x0 + 7, c.y0 + 7, 0xFFFFFF);
        EXPECT_LE(max_difference(im, want), line_tolerance)
            << "invert " << c.invert << " mirror " << c.mirror;
    }
}

JPEGANNOT annot(ANNOTTYPE type, double x, double y, double s0, double s1, double s2, int red,
                int green, int blue, const char *text = "")
{
    // Zero-initialised first; snprintf cuts the text to fit the array and always ends it with a
    // terminator.
    JPEGANNOT a{};
    a.type = type;
    a.x = x;
    a.y = y;
    a.size[0] = s0;
    a.size[1] = s1;
    a.size[2] = s2;
    a.red = red;
    a.green = green;
    a.blue = blue;
    snprintf(a.text, sizeof a.text, "%s", text);
    return a;
}

// Every kind at once on a black 120 x 100 picture with a caption band,
// against the same markers drawn straight at the expected centres.
TEST(jpeg_test, annotations_land_on_the_turned_picture)
{
    // One record of each drawn kind, plus type 9, for which the reference draws nothing. The
    // second target has a second size of 8, and the reference draws it as two circles.
    std::vector<JPEGANNOT> list = {
        annot(ANNOT_TARGET, 30.7, 30.2, 5, 0, 0, 255, 0, 0),
        annot(ANNOT_TARGET, 80, 30, 5, 8, 0, 0, 255, 0),
        annot(ANNOT_CROSS, 30, 70, 3, 10, 0, 0, 0, 255),
        annot(ANNOT_LABEL, 10, 20, 6, 0, 0, 255, 255, 0, "M 42"),
        annot(ANNOT_CIRCLE, 90, 75, 4.3, 0, 0, 255, 0, 255),
        annot((ANNOTTYPE)9, 60, 60, 20, 0, 0, 255, 255, 255),
    };
    struct CASE {
        int invert, mirror;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto &c : cases) {
        JPEGINFO info = request();
        info.invert = c.invert;
        info.mirror = c.mirror;
        info.text_colour = 0x00FFFF;
        info.caption = "caption\n";
        info.n_annot = (int)list.size();
        info.annot = list.data();
        CANVAS im = render(PLANE(120, 100), info);
        CANVAS want = reference(120, 116, 120, 100);
        gdImageString(want.get(), gdFontGetMediumBold(), 5, 100, (unsigned char *)"caption",
                      0x00FFFF);
        // Maps plane coordinates to the canvas: invert takes (int)(120 - x - 1) and (int)(100 - y
        // - 1), and mirror then takes 119 - x. For example, with invert 30.7 maps to (int)88.3 =
        // 88.
        auto at = [&](double x, double y, int out[2]) {
            out[0] = c.invert ? (int)(120 - x - 1.0) : (int)x;
            out[1] = c.invert ? (int)(100 - y - 1.0) : (int)y;
            if (c.mirror)
                out[0] = 119 - out[0];
        };
        int p[2];
        at(30.7, 30.2, p);
        plot_Astrometrica_RGB(want.get(), p, 5, 255, 0, 0);
        at(80, 30, p);
        plot_circle_RGB(want.get(), p, 5, 0, 255, 0);
        plot_circle_RGB(want.get(), p, 8, 0, 255, 0);
        at(30, 70, p);
        plot_cross_RGB(want.get(), p, 3, 10, 0, 0, 255);
        at(10, 20, p);
        // The label's circle takes the annotation colour, but its text is drawn 6 columns to the
        // right in the caption's text colour.
        plot_circle_RGB(want.get(), p, 6, 255, 255, 0);
        gdImageString(want.get(), gdFontGetMediumBold(), p[0] + 6, p[1], (unsigned char *)"M 42",
                      0x00FFFF);
        at(90, 75, p);
        plot_circle_RGB(want.get(), p, 4.3, 255, 0, 255);
        EXPECT_LE(max_difference(im, want), line_tolerance)
            << "invert " << c.invert << " mirror " << c.mirror;
    }
}

TEST(jpeg_test, pointer_records_only_say_so)
{
    // Each pointer record prints one notice and draws nothing, so the picture stays black.
    std::vector<JPEGANNOT> list = {annot(ANNOT_POINTER, 10, 10, 5, 5, 0, 255, 255, 255),
                                   annot(ANNOT_POINTER, 20, 10, 5, 5, 0, 255, 255, 255)};
    JPEGINFO info = request();
    info.n_annot = 2;
    info.annot = list.data();
    testing::internal::CaptureStderr();
    CANVAS im = render(PLANE(32, 32), info);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ANNOT_POINTER not yet implemented!\nANNOT_POINTER not yet implemented!\n");
    EXPECT_LE(max_difference(im, reference(32, 32, 32, 32)), 2);
}

TEST(jpeg_test, unwritable_output_reports_and_leaves_nothing)
{
    pktest::TempDir dir;
    PLANE p(16, 16);
    JPEGINFO info = request();
    struct CASE {
        std::string path;
        const char *why;
        const char *reason;  // the system's, on the second line
    } cases[] = {
        {dir.file("missing/out.jpg"), "no such directory", "No such file or directory"},
        {dir.file("taken"), "a directory has the name", "Is a directory"},
    };
    // A directory with the output's name makes opening that path as a file fail.
    mkdir(dir.file("taken").c_str(), 0755);
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(save_jpeg(p.v.data(), p.v.data(), p.v.data(), p.naxes, &info, c.path.c_str()),
                  -1)
            << c.why;
        // Two lines: the save_jpeg message, then the path with the system's reason.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Could not create JPEG file " + c.path + "\n" + c.path + ": " + c.reason + "\n")
            << c.why;
    }
    EXPECT_TRUE(pktest::list_files(dir.path()).empty()) << "a temporary file was left behind";
}

TEST(jpeg_test, too_large_pictures_are_refused_before_any_file)
{
    struct CASE {
        long w, h;
        const char *caption;
        const char *message;
    } cases[] = {
        {65501, 2, nullptr, "Picture too large for JPEG: 65502 x 2\n"},
        {2, 65501, nullptr, "Picture too large for JPEG: 2 x 65502\n"},
        {2, 65490, "band\n", "Picture too large for JPEG: 2 x 65506\n"},
        {1L << 50, 2, nullptr, "Picture too large for JPEG: 1099511627776 x 2\n"},
    };
    pktest::TempDir dir;
    std::string path = dir.file("big.jpg");
    float unread = 0;  // refused before a pixel is read
    for (const auto &c : cases) {
        JPEGINFO info = request();
        info.caption = c.caption;
        long naxes[2] = {c.w, c.h};
        testing::internal::CaptureStderr();
        EXPECT_EQ(save_jpeg(&unread, &unread, &unread, naxes, &info, path.c_str()), -2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    EXPECT_TRUE(pktest::list_files(dir.path()).empty());
}

TEST(jpeg_test, largest_side_and_empty_planes)
{
    JPEGINFO info = request();
    // 65500 is even and, as the cases above show, the largest width accepted.
    CANVAS im = render(PLANE(65500, 2, 300), info);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im.get()), 65500);

    pktest::TempDir dir;
    std::string path = dir.file("empty.jpg");
    float unread = 0;
    long empty[2] = {0, 0};
    testing::internal::CaptureStderr();
    // A 0 x 0 plane also returns -2, but with the canvas allocation message, and creates no file.
    EXPECT_EQ(save_jpeg(&unread, &unread, &unread, empty, &info, path.c_str()), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not allocate JPEG canvas of 0 x 0\n");
    EXPECT_TRUE(pktest::list_files(dir.path()).empty());
}

TEST(jpeg_test, existing_file_is_replaced_with_the_usual_mode)
{
    pktest::TempDir dir;
    std::string path = dir.file("out.jpg");
    FILE *f = fopen(path.c_str(), "w");
    fputs("old content that is longer than nothing", f);
    fclose(f);
    // umask is fixed at 022 so the expected mode does not depend on the test runner's umask. The
    // old value is restored right after the save.
    mode_t mask = umask(022);
    PLANE p(16, 16, 300);
    JPEGINFO info = request();
    EXPECT_EQ(save_jpeg(p.v.data(), p.v.data(), p.v.data(), p.naxes, &info, path.c_str()), 0);
    umask(mask);
    CANVAS im = decode(path);
    ASSERT_NE(im, nullptr);
    // 300 lies above max and renders white, so the old content was fully replaced by the new
    // picture.
    EXPECT_EQ(pixel(im, 8, 8), 0xFFFFFF);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only the output file remains, with no temporary file beside it.
    EXPECT_EQ(pktest::list_files(dir.path()), std::vector<std::string>{"out.jpg"});
}

}  // namespace
