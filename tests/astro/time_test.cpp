/*
 * Checks the Julian-date conversions in both directions: between calendar fields, compact and ISO
 * 8601 texts, and the system clock. It also covers sidereal time and delta T. Expected values are
 * exact where the arithmetic lands on representable doubles and use tolerances where rounding
 * accumulates. One test changes TZ for the whole process and restores it before finishing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "astro/astro.h"

namespace {

// One calendar date with its expected Julian date and the reason for the case, printed when the
// case fails.
struct YMD_CASE {
    int year, month;
    double day;
    double jd;
    const char *why;
};

TEST(time_test, julian_dates_of_calendar_dates)
{
    // Days are fractional. 1.5 is noon on the 1st, which is where Julian days turn over, so
    // J2000.0 is the whole number 2451545.0. 1582-10-04 lands 11 days before 1582-10-15, with no
    // reform gap.
    const YMD_CASE cases[] = {
        {2000, 1, 1.5, 2451545.0, "J2000.0"},
        {1970, 1, 1.0, 2440587.5, "system time epoch"},
        {1582, 10, 15.0, 2299160.5, "first day of the Gregorian reform"},
        {1582, 10, 4.0, 2299149.5, "no switch to the Julian calendar"},
        {2024, 2, 29.0, 2460369.5, "leap day"},
        {2024, 3, 1.0, 2460370.5, "day after the leap day"},
        {2023, 1, 4.5, 2459949.0, "noon"},
    };
    for (const YMD_CASE &c : cases)
        EXPECT_EQ(jd_from_YMD(c.year, c.month, c.day), c.jd) << c.why;

    // cal2jd takes year, month, day, hour, minute and second. 18:30 is 6.5 hours after the noon of
    // J2000.0.
    const int noon[6] = {2023, 1, 4, 12, 0, 0};
    EXPECT_EQ(cal2jd(noon), 2459949.0);
    const int evening[6] = {2000, 1, 1, 18, 30, 0};
    EXPECT_NEAR(cal2jd(evening), 2451545.0 + 6.5 / 24, 1e-9);
}

TEST(time_test, julian_dates_of_texts)
{
    // The compact form is YYYYMMDD with the fraction of the day after the point, so 20230104.5 is
    // noon, 2459949.0. Leading blanks are allowed.
    EXPECT_EQ(jd_from_datestring("20230104.5"), 2459949.0);
    EXPECT_EQ(jd_from_datestring("   20230104.50000"), 2459949.0);
    EXPECT_NEAR(jd_from_datestring("20230104.51234"), 2459949.0 + 0.01234, 1e-9);
    // The .900 seconds do not move the result off noon. A date alone is read as midnight, half a
    // day earlier.
    EXPECT_EQ(jd_from_ISO8601("2023-01-04T12:00:00.900"), 2459949.0);
    EXPECT_EQ(jd_from_ISO8601("2023-01-04"), 2459948.5);
    EXPECT_NEAR(jd_from_ISO8601("2023-01-04T21:13:45"),
                2459948.5 + (21 * 3600 + 13 * 60 + 45) / 86400.0, 1e-9);
}

TEST(time_test, texts_without_numbers_give_nan)
{
    // Only a full date, or a full date with hours, minutes and seconds, reads. A bare T, a time
    // without seconds, slashes, a time without a date, a year too large and null all give NaN.
    const char *iso[] = {
        "", "garbage", "2023", "2023-01", "2023/01/04",
        "2023-01-04T", "2023-01-04T12:00", "T12:00:00", "99999999999-01-01",
    };
    for (const char *s : iso)
        EXPECT_TRUE(std::isnan(jd_from_ISO8601(s))) << s;
    EXPECT_TRUE(std::isnan(jd_from_ISO8601(nullptr)));

    // Four or six digits are not enough for the compact form, and an exponent inside the year also
    // gives NaN.
    const char *compact[] = {"", "    ", "abcdefgh", "2023", "202301", "1e990104.5"};
    for (const char *s : compact)
        EXPECT_TRUE(std::isnan(jd_from_datestring(s))) << s;
    EXPECT_TRUE(std::isnan(jd_from_datestring(nullptr)));
}

TEST(time_test, getno_reads_within_the_text_only)
{
    // pos counts from 1, so characters 5 and 6 of "20230104.5" are "01". A field longer than what
    // remains reads to the end, blanks before the number are skipped, and reading stops at the
    // first character that is not part of a number.
    EXPECT_EQ(getno("20230104.5", 5, 2), 1.0);
    EXPECT_EQ(getno("20230104.5", 7, 10), 4.5) << "field longer than the rest of the text";
    EXPECT_EQ(getno("ab  12x", 3, 5), 12.0) << "blanks skipped, stops at the x";
    EXPECT_TRUE(std::isnan(getno("abc", 1, 3)));
    // A pos past the end, a pos of 0, a length of 0 and a null text all give NaN.
    EXPECT_TRUE(std::isnan(getno("12345", 6, 3))) << "pos past the end";
    EXPECT_TRUE(std::isnan(getno("12345", 0, 3)));
    EXPECT_TRUE(std::isnan(getno("12345", 1, 0)));
    EXPECT_TRUE(std::isnan(getno(nullptr, 1, 3)));

    // Lengths beyond any small local buffer.
    std::string wide(300, ' ');
    // The "42" sits at 1-based positions 281 and 282. A 260-character field therefore sees only
    // blanks and gives NaN, while lengths of 300 or 100000 reach it.
    wide.replace(280, 2, "42");
    EXPECT_EQ(getno(wide.c_str(), 1, 300), 42.0);
    EXPECT_EQ(getno(wide.c_str(), 1, 100000), 42.0);
    EXPECT_TRUE(std::isnan(getno(wide.c_str(), 1, 260)));
}

TEST(time_test, texts_of_julian_dates)
{
    char buf[64];
    // Output is UTC with no fraction of a second, so 0.4 s before J2000.0 prints the previous
    // second.
    EXPECT_STREQ(jd_to_datestring(buf, 2451545.0), "2000-01-01T12:00:00");
    EXPECT_STREQ(jd_to_datestring(buf, 2451545.0 - 0.4 / 86400), "2000-01-01T11:59:59")
        << "truncated to the second";
    // A whole second reached by adding intervals lands a few microseconds
    // below it in a double; it still prints as that second.
    EXPECT_STREQ(jd_to_datestring(buf, 2459949.0 + 16.0 / 86400 + 31.0 / 86400),
                 "2023-01-04T12:00:47");
    // Two milliseconds below a whole second are not absorbed, so the allowance for double rounding
    // is narrower than that.
    EXPECT_STREQ(jd_to_datestring(buf, 2459949.0 + 47.0 / 86400 - 0.002 / 86400),
                 "2023-01-04T12:00:46");
    EXPECT_STREQ(jd_to_ISO8601(buf, 2459949.0, 3), "2023-01-04T12:00:00");
    // The day carries its fraction to four decimals. 2460369.5 is the midnight that starts 29
    // February 2024, and adding 0.75 gives 18:00, printed as 29.7500.
    EXPECT_STREQ(jd_to_datestring_starbook(buf, 2459949.0), "2023,1,4.5000");
    EXPECT_STREQ(jd_to_datestring_starbook(buf, 2460369.5 + 0.75), "2024,2,29.7500");

    int cal[6];
    // jd2cal returns 0 here. The added 1e-7 day, about 8.6 ms, keeps the seconds at 15 after
    // truncation.
    EXPECT_EQ(jd2cal(2460369.5 + (13 * 3600 + 14 * 60 + 15) / 86400.0 + 1e-7, cal), 0);
    const int expected[6] = {2024, 2, 29, 13, 14, 15};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(cal[k], expected[k]) << k;
}

TEST(time_test, texts_never_pass_their_buffer_size)
{
    char buf[40];
    // Year 100000: the text is cut at JD_DATESTRING_LEN.
    memset(buf, 'x', sizeof buf);
    // buf is prefilled with x so the byte just past the allowed length shows whether anything was
    // written there. The check also needs JD_DATESTRING_LEN to stay below the 40 bytes of buf.
    jd_to_datestring(buf, jd_from_YMD(100000, 1, 1.0));
    EXPECT_EQ(strlen(buf), (size_t)JD_DATESTRING_LEN - 1);
    EXPECT_EQ(buf[JD_DATESTRING_LEN], 'x');

    memset(buf, 'x', sizeof buf);
    jd_to_datestring_starbook(buf, jd_from_YMD(-100000, 1, 1.0));
    EXPECT_EQ(strlen(buf), (size_t)JD_STARBOOK_LEN - 1);
    EXPECT_EQ(buf[JD_STARBOOK_LEN], 'x');

    // Not a representable instant: all fields zero.
    EXPECT_STREQ(jd_to_datestring(buf, NAN), "   0-00-00T00:00:00");
    EXPECT_STREQ(jd_to_datestring(buf, 1e300), "   0-00-00T00:00:00");
}

TEST(time_test, texts_are_utc_whatever_the_local_zone)
{
    // The value is copied into saved because the pointer getenv returns may not survive a later
    // setenv.
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    char utc[32], far[32];
    jd_to_datestring(utc, 2459949.25);
    // These are POSIX zone strings: UTC-14 is 14 hours east of Greenwich and XST+11 is 11 hours
    // west. tzset makes the C library read the new value.
    for (const char *zone : {"UTC-14", "XST+11"}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_STREQ(jd_to_datestring(far, 2459949.25), utc) << zone;
        EXPECT_EQ(jd_from_ISO8601("2023-01-04T18:00:00"), 2459949.25) << zone;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // 2459949.25 is 18:00 UTC on 4 January 2023, a quarter day after that day's noon.
    EXPECT_STREQ(utc, "2023-01-04T18:00:00");
}

TEST(time_test, current_julian_date_follows_the_system_clock)
{
    // time() counts whole seconds from 1970-01-01, which is JD 2440587.5. The bound taken after
    // the call allows one clock tick between the readings.
    double before = 2440587.5 + (double)time(nullptr) / 86400;
    double now = getcurrentjd();
    double after = 2440587.5 + (double)(time(nullptr) + 1) / 86400;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(time_test, sidereal_time_stays_within_a_day)
{
    // The result is in hours, not degrees, and is exact at J2000.0.
    EXPECT_EQ(getgmst(2451545.0), 18.697374558);
    // Before J2000 the raw value is negative and must wrap up, not down.
    EXPECT_NEAR(getgmst(2440587.5), 6.681973485916387, 1e-9);
    EXPECT_NEAR(getgmst(0.0), 16.105869084596634, 1e-6);
    // The dates include a day before J2000, an instant derived from the J2000 value, an older
    // epoch, a negative date and a recent fractional date. Each result must lie in [0, 24).
    for (double jd : {2451544.0, 2451545.0 - 18.697374558 / 24.06570982441908, 2400000.5,
                      -1e6, 2460000.123})
    {
        double h = getgmst(jd);
        EXPECT_GE(h, 0.0) << jd;
        EXPECT_LT(h, 24.0) << jd;
    }
}

TEST(time_test, delta_t_of_decimal_years)
{
    // Each case gives a decimal year, the expected delta T in seconds and the allowed error.
    const struct {
        double year, seconds, tolerance;
    } cases[] = {
        {2000, 63.86, 1e-9},       {1950, 29.07, 1e-9},       {2050, 93.0, 1e-9},
        {2100, 202.74, 1e-9},      {2150, 328.48, 1e-9},      {2005, 64.670575, 1e-9},
        {2005 - 1e-9, 64.721, 1e-3},  // the segments do not join
        {1975, 45.45, 1e-9},       {1900, -2.79, 1e-9},       {1820, 11.86418, 1e-9},
        {-600, -20 + 32 * 24.2 * 24.2, 1e-6},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(deltat(c.year), c.seconds, c.tolerance) << c.year;
}

}  // namespace
