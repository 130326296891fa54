/*
 * Checks the caption built from a FITS header. caption_text returns it as a string, and
 * get_caption copies it into a caller's buffer. Each test builds a HEADER from the cards of
 * solved(), removes or adds some, and compares the text. The second argument 0 or 1 gives the
 * two-line form, and a third argument of 2 gives one numeric line. Stderr is captured to pin the
 * warnings for missing keywords, which fall back to defaults; a missing DATE-OBS ends the process.
 */
#include "fits/caption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fits/open_header.h"

namespace {

using fitstest::CARDS;
using fitstest::HEADER;

// A solved 3000 x 2000 frame centred on RA 10h, Dec +30, north up, east left.
CARDS solved(const char *scale = "0.0002")
{
    // Card order is relied on: the first ten cards are the WCS, and indices 6 to 9 are the CD
    // matrix, which other tests erase by position. With scale 0.0002 degrees per pixel, the pixel
    // scale is 0.72"/pix. The field is then 3000 x 0.72" = 36.0 arcmin by 2000 x 0.72" = 24.0
    // arcmin.
    return {"CTYPE1 = 'RA---TAN'",
            "CTYPE2 = 'DEC--TAN'",
            "CRPIX1 = 1500.0",
            "CRPIX2 = 1000.0",
            "CRVAL1 = 150.0",
            "CRVAL2 = 30.0",
            std::string("CD1_1 = -") + scale,
            "CD1_2 = 0.0",
            "CD2_1 = 0.0",
            std::string("CD2_2 = ") + scale,
            "DATE-OBS = '2024-01-15T22:30:00'",
            "EXPTIME = 120.0",
            "TELESCOP = 'Newton 200'",
            "INSTRUME = 'CMOS cam'",
            "OBSERVER = 'A. Observer'",
            "OBJECT = 'M 81'",
            "FILTER = 'L'"};
}

CARDS without(CARDS cards, const std::string &key)
{
    // Matching the key plus a space at the start of a card drops that keyword's cards but not a
    // keyword that merely begins with it.
    std::erase_if(cards, [&](const std::string &c) { return c.rfind(key + " ", 0) == 0; });
    return cards;
}

const char *LINE1 =
    "Object: M 81, Observer: A. Observer, Date: 2024-01-15T22:30:00, Exposure: 120.0 s, Filter: L\n";

TEST(caption_test, solved_image_two_lines)
{
    HEADER h(3000, 2000, solved());
    // A fully described header must produce no warning; both calls are checked together at the
    // end.
    testing::internal::CaptureStderr();
    EXPECT_EQ(caption_text(h.f(), 0, 0),
              std::string(LINE1) +
                  "Telescope: Newton 200, Camera: CMOS cam, Centre: 10 00 00.00 +30 00 00.0, "
                  "Scale: 0.72 \"/pix, FoV 36.0x24.0 arcmin, PA: 0.0 deg, ZP: 0.00 mag\n");
    EXPECT_EQ(caption_text(h.f(), 1, 0),
              std::string(LINE1) +
                  "Telescope: Newton 200, Camera: CMOS cam, Centre: 10 00 00.00 +30 00 00.0, "
                  "Scale: 0.72 \"/pix, FoV 36.0x24.0 arcmin, PA: -180.0 deg, ZP: 0.00 mag\n")
        << "flip turns the position angle";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(caption_test, wide_field_in_degrees)
{
    // 0.0008 gives 2.88"/pix. 3000 x 2.88" = 144 arcmin, which appears here in degrees as 2.4,
    // with 2000 giving 1.6.
    HEADER h(3000, 2000, solved("0.0008"));
    std::string text = caption_text(h.f(), 0, 0);
    EXPECT_NE(text.find("Scale: 2.88 \"/pix, FoV 2.4x1.6 deg, PA: 0.0 deg"), std::string::npos)
        << text;
}

TEST(caption_test, one_numeric_line)
{
    HEADER h(3000, 2000, solved());
    // Here the centre is in degrees (150.000, 30.000), where the two-line form gives 10 00 00.00
    // +30 00 00.0.
    EXPECT_EQ(caption_text(h.f(), 0, 2),
              "2024-01-15T22:30:00 120.0  0.720 36.00 24.00 0.00 0.000 150.000 30.000 3000 2000 L\n");
}

TEST(caption_test, missing_keywords_take_defaults)
{
    CARDS cards = without(without(without(without(solved(), "TELESCOP"), "INSTRUME"), "FILTER"),
                          "EXPTIME");
    HEADER h(3000, 2000, cards);
    testing::internal::CaptureStderr();
    std::string text = caption_text(h.f(), 0, 0);
    // Warnings follow the order in which the keywords are read, not the card order. Exposure
    // defaults to 0.0, and the others to Unknown.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "EXPTIME key missing\nTELESCOP key missing\nINSTRUME key missing\nFILTER key missing\n");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "Object: M 81, Observer: A. Observer, Date: 2024-01-15T22:30:00, Exposure: 0.0 s, "
              "Filter: Unknown\n");
    EXPECT_EQ(text.find("Telescope: Unknown, Camera: Unknown, Centre: 10 00 00.00"),
              text.find('\n') + 1);

    HEADER anon(3000, 2000, without(without(solved(), "OBJECT"), "OBSERVER"));
    testing::internal::CaptureStderr();
    text = caption_text(anon.f(), 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "OBSERVER key missing\nOBJECT key missing\n");
    EXPECT_EQ(text.rfind("Object: Unknown, Observer: Unknown, Date: ", 0), 0u) << text;
}

// No WCS and no scale keywords: the centre is unknown, the scale 0, and the
// numeric line marks the centre as nan.
TEST(caption_test, header_without_wcs)
{
    CARDS cards = solved();
    // Removes CTYPE1 through CD2_2, the whole WCS, leaving only the descriptive cards.
    cards.erase(cards.begin(), cards.begin() + 10);
    HEADER h(3000, 2000, cards);
    testing::internal::CaptureStderr();
    std::string text = caption_text(h.f(), 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CDELT1 tag missing\nCDELT2 tag missing\nCROTA2 tag missing\nNo WCS data in file.\n");
    EXPECT_EQ(text, std::string(LINE1) +
                        "Telescope: Newton 200, Camera: CMOS cam, Centre: unknown, Scale: 0.00 "
                        "\"/pix, FoV 0.0x0.0 arcmin, PA: 0.0 deg, ZP: 0.00 mag\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(caption_text(h.f(), 0, 2),
              "2024-01-15T22:30:00 120.0  0.000 0.00 0.00 0.00 0.000 nan nan 3000 2000 L\n");
    // The warnings of this second call are discarded unchecked.
    testing::internal::GetCapturedStderr();
}

// CDELT form: CROTA2 10 with CDELT2 > 0 turns to 190, a position angle of 170.
TEST(caption_test, cdelt_form)
{
    CARDS cards = solved();
    // Drops the four CD cards so that the scale comes from CDELT1, CDELT2 and CROTA2.
    cards.erase(cards.begin() + 6, cards.begin() + 10);
    cards.insert(cards.end(), {"CDELT1 = -0.0002", "CDELT2 = 0.0002", "CROTA2 = 10.0"});
    HEADER h(3000, 2000, cards);
    std::string text = caption_text(h.f(), 0, 0);
    EXPECT_NE(text.find("Scale: 0.72 \"/pix, FoV 36.0x24.0 arcmin, PA: 170.0 deg"),
              std::string::npos)
        << text;
    text = caption_text(h.f(), 1, 0);
    EXPECT_NE(text.find("PA: -10.0 deg"), std::string::npos) << text;
}

TEST(caption_test, mid_time_card_of_a_stack)
{
    CARDS cards = solved();
    cards.push_back("COMMENT Mid time: 2024-01-16 01:02:03 mean of frames 12x30s");
    HEADER h(3000, 2000, cards);
    std::string text = caption_text(h.f(), 0, 0);
    // A stack's mid-time card replaces both Date and Exposure on the first line.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "Object: M 81, Observer: A. Observer, Mid time: 2024-01-16 01:02:03 mean of frames "
              "12x30s, Filter: L\n");
    // The numeric line joins the card's date and time with T; 26 characters cover the date, a
    // space, the exposure and a space.
    EXPECT_EQ(caption_text(h.f(), 0, 2).substr(0, 26), "2024-01-16T01:02:03 120.0 ");

    CARDS short_card = solved();
    short_card.push_back("COMMENT Mid time: 2024-01");
    HEADER s(3000, 2000, short_card);
    EXPECT_EQ(caption_text(s.f(), 0, 2).substr(0, 14), "2024-01 120.0 ")
        << "a short card gives what it holds";
}

TEST(caption_test, missing_date_is_fatal)
{
    HEADER h(3000, 2000, without(solved(), "DATE-OBS"));
    // The anchored pattern requires exactly that line on stderr, with CFITSIO's KEY_NO_EXIST as
    // the exit code.
    EXPECT_EXIT(caption_text(h.f(), 0, 0), testing::ExitedWithCode(KEY_NO_EXIST),
                "^DATE-OBS tag missing\n$");
}

TEST(caption_test, get_caption_fills_a_bounded_buffer)
{
    HEADER h(3000, 2000, solved());
    std::string full = caption_text(h.f(), 0, 0);
    char buf[10000];
    EXPECT_EQ(get_caption(h.f(), buf, sizeof buf, 0, 0), buf);
    EXPECT_EQ(std::string(buf), full);

    char small[12];
    memset(small, 'x', sizeof small);
    // bufsize 10 leaves room for nine characters and the terminator, so small[10] keeps its x.
    get_caption(h.f(), small, 10, 0, 0);
    EXPECT_EQ(std::string(small), "Object: M");
    EXPECT_EQ(small[10], 'x') << "nothing written past bufsize";
    // small[0] still holds the O left by the previous call.
    EXPECT_EQ(get_caption(h.f(), small, 0, 0, 0), small);
    EXPECT_EQ(small[0], 'O') << "bufsize 0 writes nothing";
}

}  // namespace
