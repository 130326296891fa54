#include "fits/wcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "fits/open_header.h"
#include "support/ser_fixture.h"

namespace {

using fitstest::CARDS;
using fitstest::HEADER;

const double D2R = M_PI / 180.0;

// A TAN projection with its reference pixel (1-based) on (crval1, crval2)
// degrees and 0.0005 degrees per pixel, RA growing to the left.
CARDS tan_cd(double crpix1, double crpix2, double crval1 = 150.0, double crval2 = 30.0)
{
    return {"CTYPE1 = 'RA---TAN'", "CTYPE2 = 'DEC--TAN'",
            "CRPIX1 = " + std::to_string(crpix1), "CRPIX2 = " + std::to_string(crpix2),
            "CRVAL1 = " + std::to_string(crval1), "CRVAL2 = " + std::to_string(crval2),
            "CD1_1 = -0.0005", "CD1_2 = 0.0", "CD2_1 = 0.0", "CD2_2 = 0.0005"};
}

CARDS tan_cdelt(double crpix1, double crpix2, const char *crota2 = "CROTA2 = 10.0")
{
    return {"CTYPE1 = 'RA---TAN'", "CTYPE2 = 'DEC--TAN'",
            "CRPIX1 = " + std::to_string(crpix1), "CRPIX2 = " + std::to_string(crpix2),
            "CRVAL1 = 150.0", "CRVAL2 = 30.0", "CDELT1 = -0.0005", "CDELT2 = 0.0005", crota2};
}

// The centre asked for is WCSLIB pixel (1000.0, 500.0) of a 2000 x 1000
// image: with the reference pixel there, the answer is the reference value;
// half a pixel further would move it by about 1e-5 radians.
TEST(wcs_test, centre_is_reference_pixel_in_cd_and_cdelt_form)
{
    for (const CARDS &cards : {tan_cd(1000.0, 500.0), tan_cdelt(1000.0, 500.0)}) {
        HEADER h(2000, 1000, cards);
        double ra = 0, dec = 0;
        ASSERT_EQ(wcs_centre(h.f(), &ra, &dec), 0) << cards[6];
        EXPECT_NEAR(ra, 150.0 * D2R, 1e-10) << cards[6];
        EXPECT_NEAR(dec, 30.0 * D2R, 1e-10) << cards[6];
    }
}

TEST(wcs_test, coord2pix_on_and_off_image)
{
    // Pixel (10, 20) 0-based is the reference pixel on the equator, where
    // the gnomonic offsets are closed-form: tan(angle) = pixels x scale.
    HEADER h(100, 50, tan_cd(11.0, 21.0, 150.0, 0.0));
    double ra0 = 150.0 * D2R;
    double pix[2] = {0, 0};
    EXPECT_EQ(wcs_coord2pix(h.f(), ra0, 0.0, pix), 0);
    EXPECT_NEAR(pix[0], 10.0, 1e-6);
    EXPECT_NEAR(pix[1], 20.0, 1e-6);

    double half_left = ra0 + std::atan(10.5 * 0.0005 * D2R);
    EXPECT_EQ(wcs_coord2pix(h.f(), half_left, 0.0, pix), -1);
    EXPECT_NEAR(pix[0], -0.5, 1e-6) << "pix is filled off the image too";
    EXPECT_NEAR(pix[1], 20.0, 1e-6);

    double just_inside = ra0 + std::atan(9.9 * 0.0005 * D2R);
    EXPECT_EQ(wcs_coord2pix(h.f(), just_inside, 0.0, pix), 0);

    double below = -std::atan(21.5 * 0.0005 * D2R);
    EXPECT_EQ(wcs_coord2pix(h.f(), ra0, below, pix), -2);
    EXPECT_NEAR(pix[1], -1.5, 1e-6);
    EXPECT_EQ(wcs_coord2pix(h.f(), half_left, below, pix), -2) << "the row decides first";

    double right = ra0 - std::atan(90.0 * 0.0005 * D2R);
    EXPECT_EQ(wcs_coord2pix(h.f(), right, 0.0, pix), -1) << "column 100 is past the last";
    EXPECT_NEAR(pix[0], 100.0, 1e-6);
}

// A sky position that is not a number (a moving target whose motion ran
// off to infinity) transforms into a NaN pixel, which is on no image.
TEST(wcs_test, coord2pix_non_finite_position_is_off_image)
{
    HEADER h(100, 50, tan_cd(11.0, 21.0, 150.0, 0.0));
    for (double ra : {(double)NAN, (double)INFINITY}) {
        double pix[2] = {0, 0};
        int code = wcs_coord2pix(h.f(), ra, 0.0, pix);
        EXPECT_TRUE(code == -2 || code == -1 || code == WCS_TRANSFORM_FAILED) << ra << ": " << code;
    }
}

// A header written record by record as a damaged file holds it: END and
// blanks to a whole block, then one block of data.
std::string raw_fits(const std::vector<std::string> &records)
{
    std::string h;
    for (std::string r : records) {
        r.resize(80, ' ');
        h += r;
    }
    h += std::string("END").append(77, ' ');
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h + std::string(2880, '\0');
}

// A string value left open, followed by a record with a quote: WCSLIB's
// parser read one string across both records and overran a buffer of its
// own (a fortified strcpy ended the tool). The open record is not valid and
// is passed over; the rest of the header still parses.
TEST(wcs_test, open_string_value_does_not_reach_wcslib)
{
    pktest::TempDir dir;
    std::string path = dir.file("open.fit");
    pktest::write_bytes(path, raw_fits({"SIMPLE  =                    T", "BITPIX  =                    8",
                                        "NAXIS   =                    2", "NAXIS1  =                    4",
                                        "NAXIS2  =                    4", "DATE-OBS= '2023-01-17T21:30:00.1",
                                        "TELESCOP= 'C14'", "CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'",
                                        "CRVAL1  =                150.0", "CRVAL2  =                 30.0",
                                        "CRPIX1  =                  2.0", "CRPIX2  =                  2.0",
                                        "CDELT1  =              -0.0005", "CDELT2  =               0.0005"}));
    fitsfile *f = nullptr;
    int status = 0;
    ASSERT_EQ(ffopen(&f, path.c_str(), READONLY, &status), 0);
    double ra = 0, dec = 0;
    EXPECT_EQ(wcs_centre(f, &ra, &dec), 0);
    EXPECT_NEAR(ra, 150.0 * D2R, 1e-5);
    double pix[2];
    EXPECT_EQ(wcs_coord2pix(f, 150.0 * D2R, 30.0 * D2R, pix), 0);
    ffclos(f, &status);
}

// Records whose value is not a FITS value are kept from WCSLIB (a CNPIXn
// keyword with garbage after its number crashed its parser), and so are the
// records of a plate solution, which cannot be complete without the pixel
// sizes left out of the header (with them WCSLIB freed pointers it never
// allocated); the valid records around them still give the solution.
TEST(wcs_test, malformed_values_do_not_reach_wcslib)
{
    for (const char *bad : {"CNPIX1  =                  4.5    \"", "CNPIX1  = abc",
                            "CNPIX2  = (1.0, 2.0", "CNPIX1  = T x", "CNPIX1  = 'x' y",
                            "CNPIX1", "CNPIX1  =", "CNPIX1  =     / nothing", "CNPIX1  = T",
                            "CNPIX2  = 'x'", "CNPIX1  = ( 4.5 )", "CNPIX1  =                  4.5",
                            "CNPIX2  =                    7", "PLTRAH  =                    5",
                            "AMDX1   =                  1.0", "AMDY13  =                 -2.5",
                            "PLATEID = 'A0B1'", "PPO3    =              12345.6",
                            "A_0_2   = 'x'", "BP_0_1  = 'NTERMS: 1'", "B_1_1   = T",
                            "AP_1_0  = (1.5, 2.5)", "A_ORDER = ''", "WCSAXES = -2147483649",
                            "WCSAXESA=          99999999999", "WCSAXES = 1.5"}) {
        pktest::TempDir dir;
        std::string path = dir.file("bad.fit");
        pktest::write_bytes(path, raw_fits({"SIMPLE  =                    T", "BITPIX  =                    8",
                                            "NAXIS   =                    2", "NAXIS1  =                    4",
                                            "NAXIS2  =                    4", "CTYPE1  = 'RA---TAN'",
                                            "CTYPE2  = 'DEC--TAN'", "CRVAL1  =                150.0",
                                            "CRVAL2  =                 30.0", bad,
                                            "CRPIX1  =                  2.0", "CRPIX2  =                  2.0",
                                            "CDELT1  =              -5.0E-4", "CDELT2  =               5.0D-4"}));
        fitsfile *f = nullptr;
        int status = 0;
        ASSERT_EQ(ffopen(&f, path.c_str(), READONLY, &status), 0);
        double ra = 0, dec = 0;
        EXPECT_EQ(wcs_centre(f, &ra, &dec), 0) << bad;
        EXPECT_NEAR(ra, 150.0 * D2R, 1e-5) << bad;
        ffclos(f, &status);
    }
}

// Record-valued distortions are kept from WCSLIB, which wrote past its own
// buffers setting up a polynomial whose terms were missing: a complete one
// and a broken one both leave the plain projection.
TEST(wcs_test, record_valued_distortion_is_not_applied)
{
    CARDS polynomial = {"CPDIS1 = 'Polynomial'", "CPDIS2 = 'Polynomial'", "DP1 = 'NAXES: 2'",
                        "DP1 = 'AXIS.1: 1'", "DP1 = 'AXIS.2: 2'", "DP1 = 'AUX.1.COEFF.0: 0'",
                        "DP1 = 'AUX.1.COEFF.1: 1'", "DP1 = 'NAUX: 1'", "DP1 = 'NTERMS: 2'",
                        "DP1 = 'TERM.1.VAR.1: 1'", "DP2 = 'NAXES: 2'", "DP2 = 'AXIS.1: 1'",
                        "DP2 = 'AXIS.2: 2'", "DP2 = 'NTERMS: 1'"};
    for (bool complete : {true, false}) {
        CARDS cards = tan_cd(1000.0, 500.0);
        cards.insert(cards.end(), polynomial.begin(), polynomial.end());
        if (complete)
            cards.push_back("DP2 = 'TERM.1.VAR.1: 1'");
        HEADER h(2000, 1000, cards);
        double ra = 0, dec = 0;
        ASSERT_EQ(wcs_centre(h.f(), &ra, &dec), 0) << complete;
        EXPECT_NEAR(ra, 150.0 * D2R, 1e-9) << complete;
        EXPECT_NEAR(dec, 30.0 * D2R, 1e-9) << complete;
    }
}

// IRAF's TNX description is kept from WCSLIB, which refused the whole
// header for these coefficients (and read uninitialised values for others):
// the header is read as its TAN projection.
TEST(wcs_test, tnx_header_is_read_as_its_projection)
{
    CARDS cards = {"CTYPE1 = 'RA---TNX'", "CTYPE2 = 'DEC--TNX'", "CRPIX1 = 1000.0",
                   "CRPIX2 = 500.0", "CRVAL1 = 150.0", "CRVAL2 = 30.0", "CD1_1 = -0.0005",
                   "CD1_2 = 0.0", "CD2_1 = 0.0", "CD2_2 = 0.0005", "WAT0_001 = 'system=image'",
                   "WAT1_001 = 'wtype=tnx axtype=ra lngcor = \"3. 2. 2. 0. -1. 1. -1. 1. 0.5 .5\"'",
                   "WAT2_001 = 'wtype=tnx axtype=dec latcor = \"3. 2. 2. 0. -1. 1. -1. 1. 0.5 .5\"'"};
    HEADER h(2000, 1000, cards);
    double ra = 0, dec = 0;
    ASSERT_EQ(wcs_centre(h.f(), &ra, &dec), 0);
    EXPECT_NEAR(ra, 150.0 * D2R, 1e-9);
    EXPECT_NEAR(dec, 30.0 * D2R, 1e-9);
}

TEST(wcs_test, header_without_wcs)
{
    HEADER h(20, 10, {"OBJECT = 'M 31'"});
    double ra = -7, dec = -7, pix[2] = {-7, -7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(wcs_centre(h.f(), &ra, &dec), WCS_NONE);
    EXPECT_EQ(wcs_coord2pix(h.f(), 1.0, 0.5, pix), WCS_NONE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No WCS data in file.\nNo WCS data in file.\n");
    EXPECT_EQ(ra, -7);
    EXPECT_EQ(pix[0], -7);
}

// A singular CD matrix parses but cannot be set up; an orthographic
// projection has no sky beyond 90 degrees from its reference point.
TEST(wcs_test, transformation_failure)
{
    CARDS cards = tan_cd(1000.0, 500.0);
    cards[6] = "CD1_1 = 0.0";
    cards[9] = "CD2_2 = 0.0";
    HEADER h(2000, 1000, cards);
    double ra = 0, dec = 0, pix[2] = {0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(wcs_centre(h.f(), &ra, &dec), WCS_TRANSFORM_FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("wcsp2s ERROR 3: Linear transformation matrix is singular.\n", 0), 0u) << err;
    EXPECT_NE(err.find("\nimage 1000.000000 500.000000 1 2 "), std::string::npos) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(wcs_coord2pix(h.f(), 1.0, 0.5, pix), WCS_TRANSFORM_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no message from coord2pix";

    HEADER sin(200, 200, {"CTYPE1 = 'RA---SIN'", "CTYPE2 = 'DEC--SIN'", "CRPIX1 = 1.0",
                          "CRPIX2 = 1.0", "CRVAL1 = 0.0", "CRVAL2 = 0.0", "CD1_1 = -1.0",
                          "CD2_2 = 1.0"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(wcs_centre(sin.f(), &ra, &dec), WCS_TRANSFORM_FAILED);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("wcsp2s ERROR 8: One or more of the pixel coordinates were invalid.\n"
                        "image 100.000000 100.000000 1 2 ", 0), 0u) << err;
    EXPECT_EQ(wcs_coord2pix(sin.f(), M_PI, 0.0, pix), WCS_TRANSFORM_FAILED) << "far side";
}

TEST(wcs_test, get_scale_from_cd_matrix_and_cdelt)
{
    struct CASE {
        CARDS cards;
        double scale1, scale2, rot;
        const char *why;
    } cases[] = {
        {tan_cd(1, 1), 0.0005, 0.0005, 360.0, "atan2(0, -0.0005) is 180 degrees, plus 180"},
        {{"CD1_1 = 0.0", "CD1_2 = 0.0003", "CD2_1 = 0.0004", "CD2_2 = 0.0"}, 0.0004, 0.0003, 270.0,
         "column lengths of the matrix"},
        {tan_cdelt(1, 1), -0.0005, 0.0005, 190.0, "CDELT2 > 0 turns by 180"},
        {{"CDELT1 = -0.0005", "CDELT2 = -0.0005", "CROTA2 = 10.0"}, -0.0005, -0.0005, 10.0,
         "CDELT2 < 0: CROTA2 as it is"},
        {{"CD1_1 = -0.0005", "CDELT1 = 0.001", "CDELT2 = 0.002", "CROTA2 = 0.0"}, 0.001, 0.002, 180,
         "an incomplete CD matrix falls back to CDELT"},
    };
    for (const CASE &c : cases) {
        HEADER h(10, 10, c.cards);
        double s1 = 0, s2 = 0, rot = 0;
        EXPECT_EQ(get_scale(h.f(), &s1, &s2, &rot), 0) << c.why;
        EXPECT_NEAR(s1, c.scale1, 1e-15) << c.why;
        EXPECT_NEAR(s2, c.scale2, 1e-15) << c.why;
        EXPECT_NEAR(rot, c.rot, 1e-8) << c.why;
        rot = 0;
        EXPECT_EQ(get_scale(h.f(), nullptr, nullptr, &rot), 0) << c.why;
        EXPECT_NEAR(rot, c.rot, 1e-8) << "rotation alone: " << c.why;
    }
}

TEST(wcs_test, get_scale_missing_keywords)
{
    HEADER h(10, 10, {"CDELT2 = 0.0005"});
    double s1 = 0, s2 = 0, rot = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_scale(h.f(), &s1, &s2, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CDELT1 tag missing\n");
    EXPECT_EQ(get_scale(h.f(), nullptr, &s2, nullptr), 0);
    EXPECT_EQ(s2, 0.0005);
    EXPECT_EXIT(get_scale(h.f(), nullptr, &s2, &rot), testing::ExitedWithCode(KEY_NO_EXIST),
                "CROTA2 tag missing");
}

TEST(wcs_test, get_stackinfo_reads_ninth_word)
{
    const char *later = "COMMENT Mid time: later card 1 2 3 4 5 6 7x8s";
    struct CASE {
        CARDS cards;
        int found, nframes, exptime;
        const char *why;
    } cases[] = {
        {{"COMMENT Mid time: 2024-01-15 22:30:00 mean of frames 12x30s", later}, 1, 12, 30,
         "the first card counts"},
        {{"COMMENT Mid time: 2024-01-15 22:30:00 mean"}, 1, -1, -1, "fewer words: nothing read"},
        {{"COMMENT Mid time: 2024-01-15 22:30:00 mean of frames 12y30s"}, 1, 12, -1,
         "the count is kept when the x does not follow"},
        {{"COMMENT Mid time: 2024-01-15 22:30:00 mean of frames 99999999999x30s"}, 1, -1, -1,
         "a count beyond int is not read"},
        {{"COMMENT Start time: 2024-01-15 22:30:00 mean of frames 12x30s"}, 0, -1, -1,
         "no such card"},
    };
    for (const CASE &c : cases) {
        HEADER h(4, 4, c.cards);
        int nframes = -1, exptime = -1;
        EXPECT_EQ(get_stackinfo(h.f(), &nframes, &exptime), c.found) << c.why;
        EXPECT_EQ(nframes, c.nframes) << c.why;
        EXPECT_EQ(exptime, c.exptime) << c.why;
    }
}

}  // namespace

namespace {

// Both queries read one header alike: the centre that wcs_centre finds is
// placed by wcs_coord2pix on the centre pixel, whatever conventions the
// header uses (old-style PC001001 keywords among them).
TEST(wcs_test, centre_and_coord2pix_read_a_header_alike)
{
    CARDS old_pc = {"CTYPE1 = 'RA---TAN'", "CTYPE2 = 'DEC--TAN'", "CRPIX1 = 360.0", "CRPIX2 = 240.0",
                    "CRVAL1 = 83.8", "CRVAL2 = -5.4", "CDELT1 = 0.0005", "CDELT2 = 0.0005",
                    "PC001001 = -1.0", "PC001002 = 0.0", "PC002001 = 0.0", "PC002002 = 1.0"};
    for (const CARDS &cards : {tan_cd(360.0, 240.0), tan_cdelt(360.0, 240.0), old_pc}) {
        HEADER h(720, 480, cards);
        double ra = 0, dec = 0, pix[2] = {0, 0};
        ASSERT_EQ(wcs_centre(h.f(), &ra, &dec), 0) << cards.back();
        ASSERT_EQ(wcs_coord2pix(h.f(), ra, dec, pix), 0) << cards.back();
        EXPECT_NEAR(pix[0], 359.0, 1e-6) << cards.back();
        EXPECT_NEAR(pix[1], 239.0, 1e-6) << cards.back();
    }
}

// A cube's sky is taken from the celestial pair WCSLIB names, on the image
// plane's two axes; a spectral first axis (the sky on axes 2 and 3) leaves
// the image plane without a sky.
TEST(wcs_test, cube_sky_is_the_celestial_pair_of_the_image_plane)
{
    CARDS sky_first = tan_cd(1000.0, 500.0);
    sky_first.insert(sky_first.end(), {"CTYPE3 = 'FREQ'", "CRPIX3 = 1.0", "CRVAL3 = 1.4E9", "CD3_3 = 1.0E6"});
    HEADER cube(2000, 1000, sky_first);
    double ra = 0, dec = 0;
    ASSERT_EQ(wcs_centre(cube.f(), &ra, &dec), 0);
    EXPECT_NEAR(ra, 150.0 * D2R, 1e-10);
    EXPECT_NEAR(dec, 30.0 * D2R, 1e-10);

    CARDS swapped = {"CTYPE1 = 'DEC--TAN'", "CTYPE2 = 'RA---TAN'", "CRPIX1 = 1000.0", "CRPIX2 = 500.0",
                     "CRVAL1 = 30.0", "CRVAL2 = 150.0", "CD1_1 = 0.0005", "CD1_2 = 0.0",
                     "CD2_1 = 0.0", "CD2_2 = -0.0005"};
    HEADER dec_first(2000, 1000, swapped);
    ASSERT_EQ(wcs_centre(dec_first.f(), &ra, &dec), 0);
    EXPECT_NEAR(ra, 150.0 * D2R, 1e-10) << "right ascension from the RA axis, not the first";
    EXPECT_NEAR(dec, 30.0 * D2R, 1e-10);

    CARDS spectral_first = {"CTYPE1 = 'FREQ'", "CRPIX1 = 1.0", "CRVAL1 = 1.4E9", "CDELT1 = 1.0E6",
                            "CTYPE2 = 'RA---TAN'", "CTYPE3 = 'DEC--TAN'", "CRPIX2 = 1000.0",
                            "CRPIX3 = 500.0", "CRVAL2 = 150.0", "CRVAL3 = 30.0", "CDELT2 = -0.0005",
                            "CDELT3 = 0.0005"};
    HEADER spectral(2000, 1000, spectral_first);
    double pix[2] = {-7, -7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(wcs_centre(spectral.f(), &ra, &dec), WCS_NONE);
    EXPECT_EQ(wcs_coord2pix(spectral.f(), 1.0, 0.5, pix), WCS_NONE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No WCS data in file.\nNo WCS data in file.\n");
}

// A frame parsed once gives for every position what wcs_coord2pix gives
// with a fresh parse each time: result, pix and message, on and off the
// image, through distortion, swapped axes, a failing transformation and no
// WCS at all.
TEST(wcs_test, frame_gives_what_coord2pix_gives)
{
    CARDS sip = tan_cd(11.0, 21.0, 150.0, 0.0);
    sip[0] = "CTYPE1 = 'RA---TAN-SIP'";
    sip[1] = "CTYPE2 = 'DEC--TAN-SIP'";
    sip.insert(sip.end(), {"A_ORDER = 2", "A_2_0 = 2.0E-4", "A_1_1 = -1.0E-4", "B_ORDER = 2",
                           "B_0_2 = 3.0E-4"});
    CARDS swapped = {"CTYPE1 = 'DEC--TAN'", "CTYPE2 = 'RA---TAN'", "CRPIX1 = 11.0",
                     "CRPIX2 = 21.0", "CRVAL1 = 0.0", "CRVAL2 = 150.0", "CD1_1 = 0.0005",
                     "CD1_2 = 0.0", "CD2_1 = 0.0", "CD2_2 = -0.0005"};
    CARDS singular = tan_cd(11.0, 21.0, 150.0, 0.0);
    singular[6] = "CD1_1 = 0.0";
    singular[9] = "CD2_2 = 0.0";
    struct CASE {
        CARDS cards;
        std::set<int> results;  // what the positions give between them
        const char *why;
    } cases[] = {
        {tan_cd(11.0, 21.0, 150.0, 0.0), {0, -1, -2}, "plain TAN"},
        {sip, {0, -1, -2}, "SIP distortion, inverted by iteration"},
        {swapped, {0, -1, -2}, "declination on the first axis"},
        {singular, {WCS_TRANSFORM_FAILED}, "a transformation that fails"},
        {{"OBJECT = 'M 31'"}, {WCS_NONE}, "no WCS: the message with every query"},
    };
    std::vector<std::pair<double, double>> positions = {{NAN, 0.0}, {150.0 * D2R, NAN}};
    for (int i = -3; i <= 3; i++)
        for (int j = -3; j <= 3; j++)
            positions.push_back({(150.0 - i * 0.02) * D2R, j * 0.01 * D2R});
    for (const CASE &c : cases) {
        HEADER h(100, 50, c.cards);
        WCSFRAME *frame = wcs_frame_open(h.f());
        ASSERT_NE(frame, nullptr);
        std::set<int> results;
        for (auto [ra, dec] : positions) {
            double once[2] = {-7, -7}, fresh[2] = {-7, -7};
            testing::internal::CaptureStderr();
            int got = wcs_frame_coord2pix(frame, ra, dec, once);
            std::string once_err = testing::internal::GetCapturedStderr();
            testing::internal::CaptureStderr();
            int want = wcs_coord2pix(h.f(), ra, dec, fresh);
            std::string fresh_err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, want) << c.why << " at " << ra << "," << dec;
            results.insert(want);
            EXPECT_EQ(once_err, fresh_err) << c.why;
            for (int k = 0; k < 2; k++)
                if (!std::isnan(fresh[k]))
                    EXPECT_EQ(once[k], fresh[k]) << c.why << " at " << ra << "," << dec;
                else
                    EXPECT_TRUE(std::isnan(once[k])) << c.why;
        }
        EXPECT_EQ(results, c.results) << c.why;
        wcs_frame_close(frame);
    }
}

}  // namespace
