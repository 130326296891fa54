/*
 * Tests how open_image_readonly finds the image HDU and brings in an image-less primary's
 * keywords, how name_without_brackets trims input names, and how write_as_new_fits compresses
 * outputs named .fz. Fixture files are built in a TempDir. open_and_read reopens each through the
 * library and reads back the HDU number, dimension, first and last pixel, OBJECT, TELESCOP, and
 * every HISTORY record, using cfitsio's short-name calls.
 */
#include "imgcore/imagehdu.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imgcore/fitsio.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;
using CARDS = std::vector<std::string>;

// A 4 x 3 16-bit image behind a primary without one.
void write_extension_file(const std::string &path, const CARDS &primary_cards, bool compressed,
                          const CARDS &ext_cards)
{
    // The pixels run 1000, 1100, ..., 2100, so the first and last reads identify the image.
    std::vector<float> pixels(12);
    for (int i = 0; i < 12; i++)
        pixels[i] = (float)(1000 + 100 * i);
    pktest::write_fits_extension(path, primary_cards, compressed, USHORT_IMG, 4, 3, pixels, ext_cards);
}

struct OPENED {
    int hdu = 0;
    int naxis = 0;
    float first = 0, last = 0;
    // history holds each HISTORY record's text followed by "|", in header order.
    std::string object, telescope, history;
};

OPENED open_and_read(const std::string &name)
{
    OPENED o;
    int status = 0;
    fitsfile *f = open_image_readonly(name.c_str(), &status);
    // EXPECT rather than ASSERT, so a failed open still returns a default OPENED for the case
    // checks to report.
    EXPECT_NE(f, nullptr) << name << " status " << status;
    if (f == nullptr)
        return o;
    // Reports the HDU the handle is on, where 1 is the primary.
    ffghdn(f, &o.hdu);
    ffgidm(f, &o.naxis, &status);
    if (o.naxis == 2) {
        float v[12];
        int any = 0;
        ffgpv(f, TFLOAT, 1, 12, nullptr, v, &any, &status);
        o.first = v[0];
        o.last = v[11];
    }
    char text[FLEN_VALUE] = "";
    // Each lookup uses its own status and sits between an error-stack mark and its clear. A
    // missing keyword then yields "" and leaves no error behind for the file's status.
    auto key = [&](const char *k) {
        int s = 0;
        text[0] = '\0';
        ffpmrk();
        ffgky(f, TSTRING, k, text, nullptr, &s);
        ffcmrk();
        return std::string(text);
    };
    o.object = key("OBJECT");
    o.telescope = key("TELESCOP");
    int nkeys = 0;
    ffghsp(f, &nkeys, nullptr, &status);
    char card[FLEN_CARD];
    for (int k = 1; k <= nkeys; k++) {
        ffgrec(f, k, card, &status);
        if (std::string(card).rfind("HISTORY ", 0) == 0)
            o.history += std::string(card).substr(8) + "|";
    }
    ffclos(f, &status);
    EXPECT_EQ(status, 0) << name;
    return o;
}

// Where the image is found and which keywords it is seen with.
TEST(imagehdu_test, image_found_behind_an_empty_primary_with_the_primary_keywords_merged)
{
    TempDir dir;
    const CARDS primary = {"TELESCOP = 'T1'", "OBJECT = 'primary'", "HISTORY from the primary"};
    const CARDS ext = {"OBJECT = 'M42'", "HISTORY from the extension"};
    write_extension_file(dir.file("a.fit.fz"), primary, true, ext);
    write_extension_file(dir.file("mef.fit"), primary, false, ext);
    write_extension_file(dir.file("bare.fit.fz"), {}, true, ext);
    pktest::write_fits(dir.file("plain.fit"), USHORT_IMG, 4, 3, std::vector<float>(12, 7.0f),
                       {"OBJECT = 'plain'"});
    // This file has no case row below.
    write_extension_file(dir.file("empty.fit"), {"OBJECT = 'nothing'"}, false, {});
    {
        // A primary alone without an image: left where it is, for the
        // caller's "is not a 2-D image".
        int status = 0;
        fitsfile *f = nullptr;
        // The leading "!" tells cfitsio to overwrite an existing file.
        ffinit(&f, ("!" + dir.file("header_only.fit")).c_str(), &status);
        // Creates a primary with naxis 0, so no image is written.
        ffcrim(f, BYTE_IMG, 0, nullptr, &status);
        ffclos(f, &status);
    }
    struct CASE {
        std::string name;
        // The expected values show that the extension's keyword wins and the primary's HISTORY
        // comes first. A file with no primary cards gains no TELESCOP.
        int hdu;  // of the handle: 1 for a merged copy in memory
        std::string object, telescope, history;
        float first, last;
    } cases[] = {
        {"a.fit.fz", 2, "M42", "T1", "from the primary|from the extension|", 1000, 2100},
        {"a.fit.fz[1]", 2, "M42", "T1", "from the primary|from the extension|", 1000, 2100},
        {"mef.fit", 1, "M42", "T1", "from the primary|from the extension|", 1000, 2100},
        {"bare.fit.fz", 2, "M42", "", "from the extension|", 1000, 2100},
        {"plain.fit", 1, "plain", "", "", 7, 7},
        {"header_only.fit", 1, "", "", "", 0, 0},
    };
    for (const CASE &c : cases) {
        OPENED o = open_and_read(dir.file(c.name));
        EXPECT_EQ(o.hdu, c.hdu) << c.name;
        EXPECT_EQ(o.object, c.object) << c.name << ": the extension's value wins";
        EXPECT_EQ(o.telescope, c.telescope) << c.name;
        EXPECT_EQ(o.history, c.history) << c.name << ": the primary's records first";
        EXPECT_EQ(o.first, c.first) << c.name;
        EXPECT_EQ(o.last, c.last) << c.name;
    }
    OPENED named_primary = open_and_read(dir.file("a.fit.fz[0]"));
    // When the name picks HDU 0, the data-less primary is opened as is, so naxis reads 0.
    EXPECT_EQ(named_primary.naxis, 0) << "an HDU the name picks is kept";
}

TEST(imagehdu_test, output_names_lose_the_bracketed_part_of_an_input_name)
{
    struct CASE {
        const char *in, *out;
    } cases[] = {
        {"raw_1.fit.fz[1]", "raw_1.fit.fz"}, {"night/a.fit[sci][1:5,*]", "night/a.fit"},
        {"a.fit[2:10,3:4]", "a.fit"},         {"plain.fit", "plain.fit"},
        {"dir[1]/a.fit", "dir[1]/a.fit"},     {"[1]", "[1]"},
        {"odd[name.fit", "odd[name.fit"},
    };
    for (const CASE &c : cases)
        EXPECT_EQ(name_without_brackets(c.in), c.out) << c.in;
}

// Outputs named *.fz come out tile-compressed, losslessly, and pass
// fitsverify; other names stay plain images.
TEST(imagehdu_test, fz_outputs_are_tile_compressed_and_lossless)
{
    TempDir dir;
    long naxes[2] = {5, 4};
    std::vector<float> pixels(20);
    for (int i = 0; i < 20; i++)
        pixels[i] = 0.1f * (float)i * (float)i - 3.7f;
    struct CASE {
        const char *name;
        int bitpix;
        int hdu;           // of the image
        const char *type;  // ZCMPTYPE, "" for a plain image
    } cases[] = {
        {"u.fit.fz", USHORT_IMG, 2, "RICE_1"},
        {"f.fit.fz", FLOAT_IMG, 2, "GZIP_2"},
        {"f.fit", FLOAT_IMG, 1, ""},
    };
    for (const CASE &c : cases) {
        std::vector<float> v = pixels;
        if (c.bitpix == USHORT_IMG)
            for (float &x : v)
                x = (float)(int)(x * 100.0f + 500.0f);
        FITSDESC desc{c.bitpix, nullptr};
        // A copy is written, so v stays the untouched reference.
        std::vector<float> written = v;
        ASSERT_EQ(write_as_new_fits(written.data(), naxes, dir.file(c.name).c_str(), &desc), 0);
        int status = 0;
        fitsfile *f = nullptr;
        ffopen(&f, dir.file(c.name).c_str(), READONLY, &status);
        ffmahd(f, c.hdu, nullptr, &status);
        char type[FLEN_VALUE] = "";
        // The compressed image sits in HDU 2 behind an empty primary. Only the .fz cases are
        // checked for compression, so type stays "" for the plain file.
        if (*c.type) {
            EXPECT_TRUE(fits_is_compressed_image(f, &status)) << c.name;
            ffgky(f, TSTRING, "ZCMPTYPE", type, nullptr, &status);
        }
        EXPECT_STREQ(type, c.type) << c.name;
        std::vector<float> back(20);
        int any = 0;
        ffgpv(f, TFLOAT, 1, 20, nullptr, back.data(), &any, &status);
        ffclos(f, &status);
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(back, v) << c.name << ": every value as written";
    }
    // The count expected is 3, one for each file written.
    EXPECT_EQ(pktest::expect_fits_valid(dir.path()), 3);
}

}  // namespace
