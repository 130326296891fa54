// The plate solver's engine without the solver: the hints read from texts
// and headers, the keywords that count as a WCS, and a solution written
// into a header and read back through WCSLIB.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solve/hints.h"
#include "solve/solution.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

// A lone number counts as degrees unless hours_single is set, so "10.5" gives 157.5 = 10.5 × 15.
// Sexagesimal forms are always hours: "10 01 00.5" gives (10 + 1/60 + 0.5/3600) × 15 =
// 150.2520833. "360" wraps to 0, while 361, a full 24 h and 60 minutes are refused, as are
// exponent, hex, infinite, empty and extra-field texts.
TEST(solve_test, right_ascension_and_declination_texts)
{
    struct CASE {
        const char *text;
        bool hours_single;
        double deg;  // NAN: refused
    } ra[] = {
        {"150.25", false, 150.25},        {"10 01 00.5", false, 150.2520833333},
        {"10:01:00", false, 150.25},      {"10h01m00.5s", false, 150.2520833333},
        {"10 01.5", false, 150.375},      {"10.5", true, 157.5},
        {"  0 0 0 ", false, 0},           {"360", false, 0},
        {"24:00:00", false, NAN},         {"10 60 00", false, NAN},
        {"-10", false, NAN},              {"abc", false, NAN},
        {"10 01 00 7", false, NAN},       {"1e2", false, NAN},
        {"inf", false, NAN},              {"", false, NAN},
        {"0x10", false, NAN},             {"10.5 30", false, NAN},
        {"361", false, NAN},
    };
    for (const CASE &c : ra) {
        // The result is checked only on success, so its -1 preset never matters.
        double v = -1;
        int r = parse_ra(c.text, c.hours_single, &v);
        if (std::isnan(c.deg)) {
            EXPECT_EQ(r, -1) << c.text;
        } else {
            EXPECT_EQ(r, 0) << c.text;
            EXPECT_NEAR(v, c.deg, 1e-9) << c.text;
        }
    }
    // parse_dec ignores hours_single. It accepts -90 … 90, so 91 is refused, along with 60 minutes
    // and a doubled sign.
    CASE dec[] = {
        {"+30 12 05", false, 30.2013888889}, {"-00:30:00", false, -0.5},
        {"30d12m05s", false, 30.2013888889}, {"-30\xC2\xB0" "12'05\"", false, -30.2013888889},
        {"90", false, 90},                   {"-12.5", false, -12.5},
        {"91", false, NAN},                  {"+30 60", false, NAN},
        {"x", false, NAN},                   {"--5", false, NAN},
    };
    for (const CASE &c : dec) {
        double v = -1;
        int r = parse_dec(c.text, &v);
        if (std::isnan(c.deg)) {
            EXPECT_EQ(r, -1) << c.text;
        } else {
            EXPECT_EQ(r, 0) << c.text;
            EXPECT_NEAR(v, c.deg, 1e-9) << c.text;
        }
    }
}

// Writes a 2 × 2 float image carrying the given cards and reads its hints. ffgmsg returns 0 only
// when CFITSIO's error stack is empty, so any error that read_solve_hints leaves behind from a
// missing or ill-typed keyword fails the test.
SOLVEHINTS hints_of(const TempDir &dir, const std::vector<std::string> &cards)
{
    std::string path = dir.file("h.fit");
    pktest::write_fits(path, FLOAT_IMG, 2, 2, {0, 0, 0, 0}, cards);
    fitsfile *f = nullptr;
    int status = 0;
    ffopen(&f, path.c_str(), READONLY, &status);
    SOLVEHINTS h;
    read_solve_hints(f, &h);
    ffclos(f, &status);
    char message[FLEN_ERRMSG];
    EXPECT_EQ(ffgmsg(message), 0) << "left on CFITSIO's stack: " << message;
    return h;
}

// The expected scales follow 206.265 × pixel size / focal length × binning: 206.265 × 9 / 1000 =
// 1.85638"/pixel, and binning 2 doubles it to 3.71277. OBJCTRA/OBJCTDEC texts win over RA/DEC, a
// numeric OBJCTRA falls back to RA/DEC, and absurd optics give no scale.
TEST(solve_test, hints_from_the_header)
{
    TempDir dir;
    struct CASE {
        std::vector<std::string> cards;
        const char *from;  // "" for no position
        double ra, dec;
        double scale;  // 0 for none
        const char *why;
    } cases[] = {
        {{"OBJCTRA = '08 40 24.0'", "OBJCTDEC = '+19 40 12'"}, "OBJCTRA/OBJCTDEC", 130.1, 19.67, 0,
         "mount texts"},
        {{"RA = 130.1", "DEC = -19.67"}, "RA/DEC", 130.1, -19.67, 0, "degrees"},
        {{"RA = '08:40:24'", "DEC = '+19:40:12'"}, "RA/DEC", 130.1, 19.67, 0, "texts"},
        {{"OBJCTRA = '08 40 24.0'", "OBJCTDEC = '+19 40 12'", "RA = 1.0", "DEC = 2.0"},
         "OBJCTRA/OBJCTDEC", 130.1, 19.67, 0, "OBJCTRA first"},
        {{"OBJCTRA = 130.1", "OBJCTDEC = 19.67", "RA = 1.0", "DEC = 2.0"}, "RA/DEC", 1.0, 2.0, 0,
         "OBJCTRA as a number is not a mount text"},
        {{"OBJCTRA = 'later'", "OBJCTDEC = '+19 40 12'"}, "", 0, 0, 0, "unreadable"},
        {{"RA = 130.1"}, "", 0, 0, 0, "no DEC"},
        {{"FOCALLEN = 1000.0", "XPIXSZ = 9.0", "XBINNING = 2"}, "", 0, 0, 3.71276651, "binned"},
        {{"FOCALLEN = 1000.0", "XPIXSZ = 9.0"}, "", 0, 0, 1.85638326, "no XBINNING"},
        {{"FOCALLEN = 0.0", "XPIXSZ = 9.0"}, "", 0, 0, 0, "no focal length"},
        {{"FOCALLEN = 1000.0", "XPIXSZ = 'nine'"}, "", 0, 0, 0, "pixel size a text"},
        {{"FOCALLEN = 1E-300", "XPIXSZ = 1E300"}, "", 0, 0, 0, "no camera's figures"},
    };
    for (const CASE &c : cases) {
        SOLVEHINTS h = hints_of(dir, c.cards);
        // A position is expected exactly when the case names the keyword pair it came from.
        EXPECT_EQ(h.has_position, c.from[0] != '\0') << c.why;
        EXPECT_EQ(h.position_from, c.from) << c.why;
        if (h.has_position) {
            EXPECT_NEAR(h.ra, c.ra, 1e-9) << c.why;
            EXPECT_NEAR(h.dec, c.dec, 1e-9) << c.why;
        }
        EXPECT_EQ(h.has_scale, c.scale > 0) << c.why;
        if (h.has_scale) {
            EXPECT_NEAR(h.scale, c.scale, 1e-6) << c.why;
        }
    }
}

// An axis-numbered key may carry one uppercase letter, as in CTYPE2A, but not a lowercase one
// (CTYPE1a) or two letters (PC1_2AB). Bare stems such as CTYPE or CD1_ are rejected, as is the
// empty string.
TEST(solve_test, the_keywords_of_every_wcs_and_no_other)
{
    for (const char *key :
         {"CTYPE1", "CTYPE2A", "CUNIT1", "CRVAL2", "CRPIX1Z", "CDELT1", "CROTA2", "CD1_1", "CD2_2B",
          "PC1_2", "PV2_1", "PS1_0", "PC001001", "CD002001", "WCSAXES", "WCSNAMEA", "LONPOLE",
          "LATPOLE", "RADESYS", "RADECSYS", "EQUINOX", "A_ORDER", "A_2_0", "BP_1_1", "AP_ORDER",
          "A_DMAX", "PLTRAH", "PLTDECSN", "PLTSCALE", "AMDX13", "AMDY1", "PPO3", "CNPIX1",
          "WAT1_001", "PLTSOLVD"})
        EXPECT_TRUE(is_wcs_keyword(key)) << key;
    for (const char *key :
         {"OBJCTRA", "RA", "DEC", "EXPTIME", "DATE-OBS", "CTYPE", "CD1_", "A_ORDERX", "NAXIS1",
          "XPIXSZ", "XPIXELSZ", "YPIXELSZ", "PCOUNT", "EPOCH", "CCD-TEMP", "CDELT", "BZERO", "A",
          "PC1_2AB", "CTYPE1a", "PPO", "AMDX", "A_1", "WAT1_01", "HISTORY", ""})
        EXPECT_FALSE(is_wcs_keyword(key)) << key;
}

// A solution of 3"/pixel rolled 30 degrees at the centre of a 200 x 100
// image, written into a header that had another one.
SOLUTION rolled_solution()
{
    SOLUTION s;
    // d is 3 arcseconds in degrees. The CD matrix rotates that scale by 30°, and RA's negative
    // step on axis 1 makes it grow to the left.
    double d = 3.0 / 3600, c = std::cos(30 * 0.0174532925199433), n = std::sin(30 * 0.0174532925199433);
    s.crval[0] = 83.8;
    s.crval[1] = -5.4;
    // 100.5 and 50.5 are the centres of 200 and 100 pixels in FITS's 1-based pixels, (n + 1) / 2.
    s.crpix[0] = 100.5;
    s.crpix[1] = 50.5;
    s.cd[0][0] = -d * c;
    s.cd[0][1] = d * n;
    s.cd[1][0] = d * n;
    s.cd[1][1] = d * c;
    return s;
}

// The old header carries three WCS keywords and OBJECT. All three must be removed, with OBJECT
// kept, before the solution is written and read back. check_solution fills s's centre, scale and
// rotation and compares them with the hints, returning 0 or -1 with a reason in why.
int check_written(const TempDir &dir, const SOLVEHINTS &h, SOLUTION *s, std::string *why)
{
    std::string path = dir.file("s.fit");
    pktest::write_fits(path, FLOAT_IMG, 200, 100, std::vector<float>(200 * 100, 1.0f),
                       {"CTYPE1 = 'RA---SIN'", "CDELT1 = 1.0", "PC001001 = -1.0", "OBJECT = 'M42'"});
    fitsfile *f = nullptr;
    int status = 0;
    ffopen(&f, path.c_str(), READWRITE, &status);
    EXPECT_EQ(remove_wcs_keywords(f, &status), 3);
    write_solution(f, s, {"test solution"}, &status);
    long naxes[2] = {200, 100};
    int r = check_solution(f, naxes, &h, s, why);
    ffclos(f, &status);
    EXPECT_EQ(status, 0);
    pktest::FITSIMAGE img = pktest::read_fits(path);
    EXPECT_EQ(img.count("CTYPE1"), 1);
    EXPECT_EQ(img.count("CDELT1"), 0);
    // FITS string values are padded to at least 8 characters.
    EXPECT_EQ(img.value("OBJECT"), "'M42     '");
    EXPECT_GE(img.find("HISTORY test solution"), 0);
    return r;
}

TEST(solve_test, a_written_solution_is_read_back_and_held_to_the_hints)
{
    TempDir dir;
    SOLVEHINTS none;
    SOLUTION s = rolled_solution();
    std::string why;
    ASSERT_EQ(check_written(dir, none, &s, &why), 0) << why;
    EXPECT_NEAR(s.ra, 83.8, 1e-12);
    EXPECT_NEAR(s.dec, -5.4, 1e-12);
    EXPECT_NEAR(s.scale, 3.0, 1e-9);
    EXPECT_NEAR(s.rotation, 30.0, 1e-9);

    SOLVEHINTS scale;
    scale.has_scale = true;
    // The expected message's range is 3.5 ± 10 %, which the solved 3.0"/pixel falls below. A
    // tolerance of 20, read the same way, gives 2.8 … 4.2, which holds it.
    scale.scale = 3.5;  // 3.15 .. 3.85
    s = rolled_solution();
    EXPECT_EQ(check_written(dir, scale, &s, &why), -1);
    EXPECT_EQ(why, "solved scale 3.0000\"/pixel lies outside the hint's 3.1500 .. 3.8500");
    scale.tolerance = 20;
    s = rolled_solution();
    EXPECT_EQ(check_written(dir, scale, &s, &why), 0) << why;

    SOLVEHINTS far;
    far.has_position = true;
    far.ra = 90.0;
    far.dec = -5.4;
    s = rolled_solution();
    EXPECT_EQ(check_written(dir, far, &s, &why), -1);
    // RA 90 against 83.8 at Dec -5.4 is about 6.2° × cos 5.4° ≈ 6.17° apart, beyond the 2° limit
    // named in the message.
    EXPECT_EQ(why, "solved centre lies 6.172 degrees from the hint, beyond its 2.000");
}

}  // namespace
