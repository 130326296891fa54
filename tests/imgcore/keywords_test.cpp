/*
 * Tests header helpers on one-pixel FITS files: updating the binning keywords, deleting WCS keys,
 * and reading sensor temperature and mount pointing. header_with rewrites h.fit in the given
 * TempDir and opens it read-write. Each test closes the handle it gets.
 */
#include "imgcore/keywords.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

// Opens a one-pixel file with the given cards for update.
fitsfile *header_with(const TempDir &dir, const std::vector<std::string> &cards)
{
    pktest::write_fits(dir.file("h.fit"), FLOAT_IMG, 1, 1, {0}, cards);
    fitsfile *f = nullptr;
    int status = 0;
    ffopen(&f, dir.file("h.fit").c_str(), READWRITE, &status);
    EXPECT_EQ(status, 0);
    return f;
}

int int_key(fitsfile *f, const char *key)
{
    // The status is not returned, so a missing key shows up as the -1 left in v.
    int status = 0, v = -1;
    ffgky(f, TINT, key, &v, nullptr, &status);
    return v;
}

TEST(keywords_test, change_bin_key_multiplies_or_creates)
{
    TempDir dir;
    // Only XBINNING exists at the start. It is multiplied by 2, and the other three keys are
    // created with the value 2.
    fitsfile *f = header_with(dir, {"XBINNING = 1"});
    EXPECT_EQ(change_bin_key(f, 2), 0);
    for (const char *key : {"XBINNING", "CCDXBIN", "YBINNING", "CCDYBIN"})
        EXPECT_EQ(int_key(f, key), 2) << key;
    char comment[FLEN_COMMENT];
    int status = 0, v;
    ffgky(f, TINT, "CCDYBIN", &v, comment, &status);
    EXPECT_STREQ(comment, "Created by change_bin_key");
    // A second call doubles the existing values, so YBINNING becomes 4.
    change_bin_key(f, 2);
    EXPECT_EQ(int_key(f, "YBINNING"), 4);
    ffclos(f, &status);
}

TEST(keywords_test, delete_WCS_stops_at_the_first_missing_key)
{
    TempDir dir;
    fitsfile *f = header_with(dir, {"CTYPE1 = 'RA---TAN'", "CDELT1 = 0.001"});
    // CTYPE1 is deleted and CRVAL1 is missing. The function then returns KEY_NO_EXIST, and keys
    // later in its order, such as CDELT1, survive.
    EXPECT_EQ(delete_WCS(f), KEY_NO_EXIST);
    int status = 0;
    double v;
    ffgky(f, TDOUBLE, "CDELT1", &v, nullptr, &status);
    EXPECT_EQ(status, 0) << "CDELT1 comes after the missing CRVAL1 and stays";
    status = 0;
    char text[FLEN_VALUE];
    ffgky(f, TSTRING, "CTYPE1", text, nullptr, &status);
    EXPECT_EQ(status, KEY_NO_EXIST);
    // An empty key list must succeed with 0.
    EXPECT_EQ(delete_keys(f, nullptr, 0), 0);
    status = 0;
    ffclos(f, &status);
}

TEST(keywords_test, sensor_temperature)
{
    TempDir dir;
    int status = 0;
    fitsfile *f = header_with(dir, {"TEMPERAT = -10.5"});
    EXPECT_EQ(get_sensor_temp(f), -10.5);
    ffclos(f, &status);
    f = header_with(dir, {"CCD-TEMP = -20.0", "TEMPERAT = -10.5"});
    // When both keys are present, CCD-TEMP is used over TEMPERAT. When neither is present, the
    // result is 999.
    EXPECT_EQ(get_sensor_temp(f), -20.0);
    ffclos(f, &status);
    f = header_with(dir, {});
    EXPECT_EQ(get_sensor_temp(f), 999.0);
    ffclos(f, &status);
    EXPECT_EQ(status, 0);
}

TEST(keywords_test, mount_pointing_from_tpoint_or_ra_dec)
{
    // The unit values are pi/12 and pi/180, the radians in one hour of RA and in one degree.
    const double hour = 0.261799387799, degree = 0.0174532925199;
    struct CASE {
        std::vector<std::string> cards;
        int result;
        double ra, dec;
        const char *why;
    } cases[] = {
        {{"COMMENT TPOINT 06 00 00.0 +45 30 00 01 02 03"}, 0, 6 * hour, 45.5 * degree, "TPOINT"},
        {{"COMMENT TPOINT 06 00 00.0 -45 30 00 01 02 03"}, 0, 6 * hour, -45.5 * degree, "south"},
        {{"COMMENT TPOINT 06 00 00.0 45 30 00 01 02 03"}, 0, 6 * hour,
         -((30 / 60.0 + 5) + 0 / 3600.0) * degree, "no sign: first digit taken as the sign"},
        {{"RA = '12 00 00'", "DEC = '-00 30 00'"}, 0, 12 * hour, -0.5 * degree, "RA/DEC, -00"},
        {{"COMMENT TPOINT 06:00:00 +45:30:00", "RA = '12 00 00'", "DEC = '+10 00 00'"}, 0, 12 * hour,
         10 * degree, "incomplete TPOINT falls through to RA/DEC"},
        {{"RA = '12:00:00'", "DEC = '+10 00 00'"}, -1, 0, 0, "RA that does not scan"},
        {{}, -1, 0, 0, "neither"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        fitsfile *f = header_with(dir, c.cards);
        double ra = -9, dec = -9;
        EXPECT_EQ(get_mountpointing(f, &ra, &dec), c.result) << c.why;
        EXPECT_NEAR(ra, c.ra, 1e-12) << c.why;
        // The failing cases expect 0, not the -9 set above, so both outputs are reset even when
        // the call returns -1.
        EXPECT_NEAR(dec, c.dec, 1e-12) << c.why;
        int status = 0;
        ffclos(f, &status);
    }
}

}  // namespace
