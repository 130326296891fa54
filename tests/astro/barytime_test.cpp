// Barycentric time over ERFA: BJD_TDB against astropy over 1950-2050, the
// UTC texts read (fractional and leap seconds), TT - UTC, altitude and air
// mass.
#include "astro/barytime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "astro/astro.h"
#include "support/tool_runner.h"

namespace {

// This is the test source directory, where barytime_astropy.py is found.
const std::string here = PK_TEST_SOURCE_DIR;

// Each instance is one line of the list handed to the astropy script.
struct INSTANT {
    std::string iso;
    double ra, dec, lat, lon, height;  // degrees, metres
};

std::vector<INSTANT> instants_1950_2050()
{
    std::vector<INSTANT> v;
    // The generator has a fixed seed, so every run checks the same instants.
    unsigned long s = 12345;
    auto uniform = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // With a 64-bit s, s >> 11 keeps 53 bits, so adding 0.5 and dividing by 2^53 lies strictly
        // between 0 and 1.
        return ((s >> 11) + 0.5) / 9007199254740992.0;
    };
    // There is one instant every second year, 51 in all, plus the leap-second case pushed below.
    for (int year = 1950; year <= 2050; year += 2) {
        char iso[64];
        // Days stop at 28, so every month and year gives a valid date.
        snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%06.3f", year, 1 + (int)(12 * uniform()),
                 1 + (int)(28 * uniform()), (int)(24 * uniform()), (int)(60 * uniform()), 60 * uniform());
        // asin(2u - 1) spreads declinations evenly over the sphere rather than evenly in angle.
        // Latitude spans -90 to 90, longitude -180 to 180, and height 0 to 3000 m.
        v.push_back({iso, 360 * uniform(), std::asin(2 * uniform() - 1) * 180 / M_PI,
                     180 * uniform() - 90, 360 * uniform() - 180, 3000 * uniform()});
    }
    v.push_back({"2016-12-31T23:59:60.500", 83.8, -5.4, 40.5, -3.7, 650});  // in a leap second
    return v;
}

TEST(barytime_test, bjd_tdb_equals_astropys_within_a_millisecond_from_1950_to_2050)
{
    std::vector<INSTANT> in = instants_1950_2050();
    pktest::TempDir dir;
    {
        std::ofstream list(dir.file("in.txt"));
        // Twelve significant digits keep the angles passed to astropy close to the doubles used
        // here.
        list.precision(12);
        for (const INSTANT &i : in)
            list << i.iso << " " << i.ra << " " << i.dec << " " << i.lat << " " << i.lon << " " << i.height << "\n";
    }
    // The script reads the list on standard input and writes two numbers per line, the two parts
    // of the BJD_TDB.
    std::string cmd = "/usr/bin/python3 " + here + "/barytime_astropy.py < " + dir.file("in.txt") +
                      " > " + dir.file("out.txt") + " 2> " + dir.file("err.txt");
    int status = system(cmd.c_str());
    // Exit status 77 from the script skips the test instead of failing it, with its standard error
    // as the reason.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "astropy is missing: " << pktest::read_file(dir.file("err.txt"));
    ASSERT_EQ(status, 0) << pktest::read_file(dir.file("err.txt"));
    std::ifstream out(dir.file("out.txt"));
    double worst = 0;
    for (const INSTANT &i : in) {
        double a1 = 0, a2 = 0;
        ASSERT_TRUE(out >> a1 >> a2) << i.iso;
        double u1 = 0, u2 = 0, b1 = 0, b2 = 0;
        ASSERT_GE(utc_from_iso(i.iso.c_str(), &u1, &u2), 0) << i.iso;
        OBSSITE site{i.lat * M_PI / 180, i.lon * M_PI / 180, i.height};
        ASSERT_GE(bjd_tdb(u1, u2, i.ra * M_PI / 180, i.dec * M_PI / 180, &site, &b1, &b2), 0);
        // The parts are subtracted pairwise before adding, so the large day numbers cancel without
        // losing the fraction.
        double seconds = ((b1 - a1) + (b2 - a2)) * 86400;
        EXPECT_LT(std::fabs(seconds), 1e-3) << i.iso << " RA " << i.ra << " Dec " << i.dec;
        worst = std::fmax(worst, std::fabs(seconds));
    }
    // The worst difference is recorded in the test report as well as printed.
    RecordProperty("worst_seconds", std::to_string(worst));
    printf("largest difference from astropy: %.3g s over %zu instants\n", worst, in.size());
}

TEST(barytime_test, utc_texts_and_the_tt_scale)
{
    struct CASE {
        const char *text;
        int status;
        double seconds_of_day;  // when read
        const char *why;
    } cases[] = {
        {"2026-12-14T22:00:30", 0, 79230, "whole seconds"},
        {"2026-12-14T22:00:30.25Z", 0, 79230.25, "the fraction is kept, a Z allowed"},
        {"2026-12-14", 0, 0, "a date alone is 0h"},
        {"2016-12-31T23:59:60.5", 0, 0, "within a leap second"},
        {"2015-12-31T23:59:60", BARY_BAD_DATE, 0, "no leap second that day"},
        {"2026-13-01T00:00:00", BARY_BAD_DATE, 0, "month 13"},
        {"2026-12-14T22:00:30 junk", BARY_BAD_DATE, 0, "text left over"},
        {"yesterday", BARY_BAD_DATE, 0, "no date"},
        {"1955-06-01T12:00:00", BARY_DUBIOUS_YEAR, 43200, "before UTC had leap seconds"},
    };
    for (const CASE &c : cases) {
        double u1 = -1, u2 = -1;
        EXPECT_EQ(utc_from_iso(c.text, &u1, &u2), c.status) << c.why;
        if (c.status >= 0 && std::string(c.text).find(":60") == std::string::npos) {
            // This gives the seconds since midnight from u1 past its last .5 plus u2. If u1 ends
            // in .5, the first terms give 0, and u2 = 0.9170139 gives 79230 s.
            EXPECT_NEAR((u1 - std::floor(u1 - 0.5) - 0.5 + u2) * 86400, c.seconds_of_day, 1e-5) << c.why;
        }
    }
    // Null text and null outputs are refused with the status rather than dereferenced.
    EXPECT_EQ(utc_from_iso(nullptr, nullptr, nullptr), BARY_BAD_DATE);

    double u1 = 0, u2 = 0, t1 = 0, t2 = 0;
    ASSERT_EQ(utc_from_iso("2020-06-01T00:00:00", &u1, &u2), 0);
    ASSERT_EQ(utc_tt(u1, u2, &t1, &t2), 0);
    EXPECT_NEAR(((t1 - u1) + (t2 - u2)) * 86400, 69.184, 1e-6) << "37 leap seconds + 32.184 s";
    utc_shift(&u1, &u2, 30.0);
    // 2459001.5 is the Julian date of 2020-06-01 at 0h, so only the shifted 30 s remain.
    EXPECT_NEAR((u1 + u2 - 2459001.5) * 86400, 30.0, 1e-5);
}

TEST(barytime_test, altitude_and_air_mass)
{
    EXPECT_NEAR(airmass_at(M_PI / 2), 1.0, 1e-6);
    EXPECT_NEAR(airmass_at(30 * M_PI / 180), 1.9932, 5e-4) << "Pickering's value, not 2.000 of sec z";
    EXPECT_GT(airmass_at(0.0), 35.0);
    // Below the horizon the air mass is the value -1, not a number from the formula.
    EXPECT_EQ(airmass_at(-0.01), -1.0);

    // Against the plain hour-angle formula with mean sidereal time, which
    // leaves out the precession since J2000 (a few tenths of a degree).
    OBSSITE site{40.5 * M_PI / 180, -3.7 * M_PI / 180, 650};
    for (const char *iso : {"2026-12-14T22:00:00", "2026-12-15T03:30:00", "2000-01-01T12:00:00"}) {
        double u1 = 0, u2 = 0;
        ASSERT_EQ(utc_from_iso(iso, &u1, &u2), 0);
        double ra = 83.8 * M_PI / 180, dec = -5.4 * M_PI / 180;
        // This is the hour angle in radians: GMST in hours, times 15 degrees, plus east longitude
        // minus RA.
        double h = getgmst(u1 + u2) * 15 * M_PI / 180 + site.lon - ra;
        double expected = std::asin(std::sin(site.lat) * std::sin(dec) +
                                    std::cos(site.lat) * std::cos(dec) * std::cos(h));
        EXPECT_NEAR(site_altitude(u1, u2, ra, dec, &site), expected, 0.5 * M_PI / 180) << iso;
    }
}

}  // namespace
