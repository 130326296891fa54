/*
 * Unit tests of the tiffgra library, called in-process. They cover reading TIFF files of several
 * layouts into 8-bit RGB rasters, refusing unusable or oversized files, and writing 8- and 16-bit
 * TIFFs that are checked with the fixture reader. They also cover drawing lines and circles into
 * rasters made by create_TIFF. Library images are owned by unique_ptr with ImageFree, which picks
 * destroy_TIFF or destroy_TIFF8 by pointer type. Rasters hold three bytes per pixel in rows of
 * width pixels; read_TIFF stores the picture's bottom row first, while the drawing tests treat
 * memory row 0 as the top of their pictures.
 */
#include "tiffgra/tiffgra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <fstream>

#include "support/tiff_fixture.h"
#include "support/tool_runner.h"

using pktest::TempDir;

namespace {

struct ImageFree {
    // One deleter type serves both image types; overload resolution chooses the matching destroy
    // call.
    void operator()(RGB_IMAGE *p) const { destroy_TIFF(p); }
    void operator()(RGB8_IMAGE *p) const { destroy_TIFF8(p); }
};
using RgbPtr = std::unique_ptr<RGB_IMAGE, ImageFree>;
using Rgb8Ptr = std::unique_ptr<RGB8_IMAGE, ImageFree>;

uint32_t pixel_at(const unsigned char *pixels, int width, int c, int r)
{
    // Packs the three bytes of pixel (c, r) as 0xRRGGBB, so bytes ff 00 00 give 0xff0000. Nothing
    // checks c and r, so they must lie inside the raster.
    const unsigned char *p = pixels + 3 * ((size_t)r * width + c);
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(tiffgra_test, red_top_left_corner_is_memory_row_one_and_survives_a_round_trip)
{
    TempDir dir;
    // The colours are listed top row first: red at top left, blue at bottom right, black
    // elsewhere.
    pktest::write_rgb_tiff(dir.file("in.tif"), 2, 2, {0xff0000, 0x000000, 0x000000, 0x0000ff});
    RgbPtr img(read_TIFF(dir.file("in.tif").c_str()));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, 2);
    EXPECT_EQ(img->height, 2);
    EXPECT_EQ(img->bits, 8);
    // The top-left red appears at memory row 1, the second of two, because read_TIFF stores the
    // bottom row first.
    EXPECT_EQ(pixel_at(img->pixels, 2, 0, 1), 0xff0000u);  // top left
    EXPECT_EQ(pixel_at(img->pixels, 2, 1, 0), 0x0000ffu);  // bottom right

    // A view sharing img's pixels; it is never freed on its own, since img still owns the memory.
    RGB8_IMAGE view = {img->height, img->width, 8, img->pixels};
    ASSERT_EQ(write_TIFF(dir.file("out.tif").c_str(), &view), 0);
    pktest::TIFFSAMPLES out = pktest::read_tiff_samples(dir.file("out.tif"));
    EXPECT_EQ(out.samples, 3);
    EXPECT_EQ(out.bits, 8);
    EXPECT_EQ(out.orientation, 1);
    // The written file has orientation 1 and starts with red, so write_TIFF turns the bottom-first
    // memory rows back into top-first file rows.
    EXPECT_EQ(out.values, (std::vector<uint16_t>{255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}));
}

TEST(tiffgra_test, layouts_read_as_8_bit_rgb)
{
    struct CASE {
        const char *why;
        pktest::TIFFLAYOUT layout;
        std::vector<uint16_t> samples;  // one pixel
        uint16_t bits;
        uint32_t rgb;
    };
    // Aggregate order is width, height, samples, bits, photometric, colormap.
    pktest::TIFFLAYOUT rgb16{1, 1, 3, 16, 2, {}};
    pktest::TIFFLAYOUT grey{1, 1, 1, 8, 1, {}};
    pktest::TIFFLAYOUT palette{1, 1, 1, 8, 3, {}};
    // The colour map holds 256 reds, then 256 greens, then 256 blues, so the green of entry 7 sits
    // at 256 + 7.
    palette.colormap.assign(3 * 256, 0);
    palette.colormap[7] = 0xff00;            // red of entry 7
    palette.colormap[256 + 7] = 0x8000;      // green
    palette.colormap[512 + 7] = 0x1000;      // blue
    // 16-bit 65535 and 25700 must come out as 0xff and 0x64. Grey 77 is 0x4d in all three
    // channels. Palette entries 0xff00, 0x8000 and 0x1000 must give their high bytes, ff, 80 and
    // 10.
    const CASE cases[] = {
        {"16-bit samples scaled to 8 bits", rgb16, {65535, 257 * 100, 0}, 16, 0xff6400},
        {"grey gives equal channels", grey, {77}, 8, 0x4d4d4d},
        {"palette index through the colour map", palette, {7}, 8, 0xff8010},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        pktest::write_tiff(dir.file("in.tif"), c.layout, c.samples);
        RgbPtr img(read_TIFF(dir.file("in.tif").c_str()));
        ASSERT_NE(img, nullptr) << c.why;
        // bits reports the file's depth (16 for the first case), while the raster is always 8-bit.
        EXPECT_EQ(img->bits, c.bits) << c.why;
        EXPECT_EQ(pixel_at(img->pixels, 1, 0, 0), c.rgb) << c.why;
    }
}

TEST(tiffgra_test, read_TIFF8_takes_8_bit_files_only)
{
    TempDir dir;
    pktest::write_rgb_tiff(dir.file("8.tif"), 1, 1, {0x102030});
    pktest::write_tiff(dir.file("16.tif"), {1, 1, 3, 16, 2, {}}, {1, 2, 3});
    Rgb8Ptr img(read_TIFF8(dir.file("8.tif").c_str()));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixel_at(img->pixels, 1, 0, 0), 0x102030u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_TIFF8(dir.file("16.tif").c_str()), nullptr);
    // read_TIFF8 refuses a 16-bit file and names the depth on standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: BPS = 16\n");
}

TEST(tiffgra_test, other_depths_are_refused_with_their_value)
{
    TempDir dir;
    // libtiff can write the 4-bit grey file, but the 32-bit one needs raw_tiff. A 1 x 1 RGB pixel
    // of 32-bit samples is exactly 12 bytes of strip.
    pktest::write_tiff(dir.file("4.tif"), {2, 1, 1, 4, 1, {}}, {3, 15});
    write_bytes(dir.file("32.tif"), pktest::raw_tiff(1, 1, 32, 12));
    for (const char *name : {"4.tif", "32.tif"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_TIFF(dir.file(name).c_str()), nullptr) << name;
        std::string expect = std::string("Error: BPS = ") + (name[0] == '4' ? "4" : "32") + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expect) << name;
    }
}

TEST(tiffgra_test, unusable_files_give_null_quietly)
{
    struct CASE {
        const char *why;
        std::string bytes;
    };
    // The short strip has 40 bytes where 16 x 16 x 3 = 768 are needed. 70000 x 70000 is about
    // 4.9e9 pixels, beyond 2^32.
    const CASE cases[] = {
        {"not a TIFF", "P5\n1 1\n255\n\x01"},
        {"empty file", ""},
        {"strip shorter than the picture", pktest::raw_tiff(16, 16, 8, 40)},
        {"more than 2^32 pixels", pktest::raw_tiff(70000, 70000, 8, 16)},
        {"zero width", pktest::raw_tiff(0, 4, 8, 16)},
    };
    for (const CASE &c : cases) {
        TempDir dir;
        write_bytes(dir.file("bad.tif"), c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_TIFF(dir.file("bad.tif").c_str()), nullptr) << c.why;
        // Unlike an unsupported depth, these failures must print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.why;
    }
    EXPECT_EQ(read_TIFF("/nonexistent/dir/x.tif"), nullptr);
}

TEST(tiffgra_test, pictures_larger_than_the_machine_are_refused_before_allocating)
{
    // 65535 x 65535 of 16-bit RGB: 25.8 GB as stored plus 30 GB of rasters.
    uint64_t memory = (uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGESIZE);
    // 56 << 30 is 56 GiB, above the 25.8 + 30 GB estimate; on such a machine the read could
    // succeed, so the test is skipped.
    if (memory >= ((uint64_t)56 << 30))
        GTEST_SKIP() << "this machine could hold the picture";
    TempDir dir;
    // The file has only 16 bytes of strip, so the refusal has to come from the declared size
    // alone.
    write_bytes(dir.file("huge.tif"), pktest::raw_tiff(65535, 65535, 16, 16));
    EXPECT_EQ(read_TIFF(dir.file("huge.tif").c_str()), nullptr);
}

TEST(tiffgra_test, write_TIFF_RGB16_rounds_and_wraps_without_flipping)
{
    TempDir dir;
    long naxes[2] = {3, 2};
    float r[6] = {65535.4f, 1.5f, -0.6f, 0.0f, 0.49f, 70000.0f};
    float g[6] = {1, 2, 3, 4, 5, 6};
    float b[6] = {0, 0, 0, 0, 0, 65535};
    ASSERT_EQ(write_TIFF_RGB16(naxes, r, g, b, dir.file("16.tif").c_str()), 0);
    pktest::TIFFSAMPLES out = pktest::read_tiff_samples(dir.file("16.tif"));
    EXPECT_EQ(out.bits, 16);
    EXPECT_EQ(out.width, 3);
    EXPECT_EQ(out.height, 2);
    // Plane index 0 is the first stored row, so nothing is flipped. -0.6 rounds to -1 and is
    // stored as 65535, and 70000 is stored as 70000 - 65536 = 4464.
    EXPECT_EQ(out.values, (std::vector<uint16_t>{65535, 1, 0, 2, 2, 0, 65535, 3, 0,  // top row = plane row 0
                                                  0, 4, 0, 0, 5, 0, 70000 - 65536, 6, 65535}));
    // The null planes are passed on the assumption that write_RGB16 returns -1 as soon as the file
    // cannot be created.
    EXPECT_EQ(write_RGB16(1, 1, nullptr, nullptr, nullptr, "/nonexistent/dir/x.tif"), -1);
}

TEST(tiffgra_test, float_to_uint16_rounds_half_up)
{
    const struct { float in; int out; } cases[] = {
        {1.5f, 2}, {2.5f, 3}, {-0.5f, 0}, {-0.6f, -1}, {65535.4f, 65535}, {NAN, 0}, {1e20f, INT_MAX}, {-1e20f, INT_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(float_to_uint16(c.in, 0), c.out) << c.in;
}

TEST(tiffgra_test, create_TIFF_makes_black_8_bit_rasters)
{
    Rgb8Ptr img(create_TIFF(3, 2));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->bits, 8);
    // A 3 x 2 raster is 3 * 2 * 3 = 18 bytes, all zero.
    for (int k = 0; k < 18; k++)
        EXPECT_EQ(img->pixels[k], 0);
    // Zero or negative dimensions give null.
    EXPECT_EQ(create_TIFF(0, 5), nullptr);
    EXPECT_EQ(create_TIFF(5, -1), nullptr);
}

namespace {

// The set pixels of a raster as a picture of '#' and '.', top row = row 0.
std::string drawn(const RGB8_IMAGE *img)
{
    // Any non-zero pixel counts as set, and every row ends in a newline, so a 5 x 4 raster gives
    // 24 characters.
    std::string s;
    for (int r = 0; r < img->height; r++) {
        for (int c = 0; c < img->width; c++)
            s += pixel_at(img->pixels, img->width, c, r) ? '#' : '.';
        s += '\n';
    }
    return s;
}

const RGB8_PIXEL white = {255, 255, 255};

}  // namespace

TEST(tiffgra_test, zero_length_line_sets_the_pixel_nearest_the_start)
{
    // A point sets pixel (floor(x + 0.5), floor(y + 0.5)): 2.5 goes to 3 and 3.49 to 3, -0.4 goes
    // to 0 and -0.6 to -1, and 4.5 goes to 5, past the last column.
    const struct { float x, y; int c, r; } cases[] = {
        {2.5f, 3.49f, 3, 3},
        {-0.4f, 0.0f, 0, 0},
        {-0.6f, 0.0f, -1, -1},  // rounds to column -1: nothing
        {4.4f, 4.4f, 4, 4},
        {4.5f, 0.0f, -1, -1},   // rounds to column 5, outside
    };
    for (const auto &c : cases) {
        Rgb8Ptr img(create_TIFF(5, 5));
        line(img.get(), {1, 2, 3}, c.x, c.y, c.x, c.y, 1.0f);
        // Five rows of five dots plus a newline each, so cell (c, r) sits at r * 6 + c.
        std::string expect(30, '.');
        for (int r = 0; r < 5; r++)
            expect[r * 6 + 5] = '\n';
        if (c.c >= 0)
            expect[c.r * 6 + c.c] = '#';
        EXPECT_EQ(drawn(img.get()), expect) << c.x << "," << c.y;
        if (c.c >= 0) {
            // The colour {1, 2, 3} must be stored byte for byte as 0x010203.
            EXPECT_EQ(pixel_at(img->pixels, 5, c.c, c.r), 0x010203u);
        }
    }
}

TEST(tiffgra_test, line_draws_the_whole_segment_clipped_to_the_raster)
{
    const struct {
        const char *why;
        float x1, y1, x2, y2, thickness;
        const char *picture;
    } cases[] = {
        {"horizontal", 1, 1, 4, 1, 1, ".....\n.####\n.....\n.....\n"},
        {"diagonal, end included", 0, 0, 3, 3, 1, "#....\n.#...\n..#..\n...#.\n"},
        {"steep, no gaps", 1, 0, 2, 3, 1, ".#...\n.#...\n..#..\n..#..\n"},
        {"far end points", -1e30f, 2, 1e30f, 2, 1, ".....\n.....\n#####\n.....\n"},
        {"thickness 3, round ends", 1, 1, 3, 1, 3, "#####\n#####\n#####\n.....\n"},
        {"thickness 2", 1, 1, 3, 1, 2, ".###.\n#####\n.###.\n.....\n"},
        {"outside", -5, -5, -1, -3, 1, ".....\n.....\n.....\n.....\n"},
        {"not finite", NAN, 1, 3, 1, 1, ".....\n.....\n.....\n.....\n"},
    };
    for (const auto &c : cases) {
        Rgb8Ptr img(create_TIFF(5, 4));
        // Each case draws on a fresh black 5 x 4 raster, so the picture shows only this segment,
        // clipped to the raster.
        line(img.get(), white, c.x1, c.y1, c.x2, c.y2, c.thickness);
        EXPECT_EQ(drawn(img.get()), c.picture) << c.why;
    }
}

TEST(tiffgra_test, circle_draws_a_closed_ring)
{
    Rgb8Ptr img(create_TIFF(41, 41));
    circle(img.get(), white, 20.0f, 20.0f, 10.0f);
    // Every point of the ring, at half-degree steps, has its pixel set;
    // nothing far from the ring is.
    for (int k = 0; k < 720; k++) {
        double t = k * M_PI / 360.0;
        // The expected pixel is found with the same round-half-up rule as the point tests above.
        int c = (int)floor(20.0 + 10.0 * cos(t) + 0.5), r = (int)floor(20.0 + 10.0 * sin(t) + 0.5);
        EXPECT_NE(pixel_at(img->pixels, 41, c, r), 0u) << "angle " << k / 2.0;
    }
    for (int r = 0; r < 41; r++)
        for (int c = 0; c < 41; c++) {
            double d = hypot(c - 20.0, r - 20.0);
            // Pixels more than one pixel from radius 10 must stay black; those within one pixel
            // are not checked either way.
            if (fabs(d - 10.0) > 1.0) {
                EXPECT_EQ(pixel_at(img->pixels, 41, c, r), 0u) << c << "," << r;
            }
        }
}
