/*
 * Checks the angle and coordinate helpers of astro.h against fixed numbers, mostly within
 * tolerances. The cases cover angle reduction into [0, 2 pi) and (-pi, pi], sexagesimal and
 * fixed-column texts to numbers and back, great circles, horizon coordinates and drive rates,
 * refraction, precession, obliquity and nutation, and three-vectors. Precession is also compared
 * with precess_by_matrix, an independent rotation-matrix form, for six stars at two dates.
 * Malformed texts and non-finite values are expected to give NaN or a bounded result rather than
 * garbage or a hang.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "astro/astro.h"

namespace {

constexpr double PI = std::numbers::pi;

// One arcsecond in radians.
constexpr double ARCSEC = PI / 648000;

TEST(coords_test, angle_reductions)
{
    // circ brings an angle into [0, 2 pi): -0.1 becomes 2 pi - 0.1, and 7 pi becomes pi.
    EXPECT_NEAR(circ(-0.1), 2 * PI - 0.1, 1e-15);
    EXPECT_NEAR(circ(7 * PI), PI, 1e-14);
    // circsig brings an angle into (-pi, pi]: 4 becomes 4 - 2 pi, and -pi becomes +pi.
    EXPECT_NEAR(circsig(4), 4 - 2 * PI, 1e-15);
    EXPECT_EQ(circsig(PI), PI);
    EXPECT_NEAR(circsig(-PI), PI, 1e-15) << "the half-open end is +pi";
    EXPECT_NEAR(r2du(-PI / 2), 269.99999999966, 1e-10) << "the truncated degree constant";
    // A tiny negative angle rounds to 2 pi before the reduction ends.
    EXPECT_LT(circ(-1e-300), 2 * PI);
    EXPECT_LT(r2du(-1e-300), 360.0);
}

TEST(coords_test, sexagesimal_texts_to_radians)
{
    // 12:30:00 is 12.5 h, that is 187.5 degrees, in radians.
    EXPECT_NEAR(hms2r("12:30:00"), 3.2724923474875, 1e-12);
    EXPECT_NEAR(hms2r("10:12:13.5"), (10 + 12 / 60.0 + 13.5 / 3600) * HOUR2RAD, 1e-15);
    // The sign is taken from the text itself, since the degree value -0 would lose it.
    EXPECT_NEAR(dms2r("-00:30:00"), -0.5 * DEG2RAD, 1e-15) << "sign of a zero degree field";
    EXPECT_NEAR(dms2r("+00:30:00"), 0.5 * DEG2RAD, 1e-15);
    EXPECT_NEAR(dms2r("+61:11:14"), (61 + 11 / 60.0 + 14 / 3600.0) * DEG2RAD, 1e-15);
    // Fewer than three fields, or a field that is not a number, gives NaN.
    for (const char *bad : {"", "12", "12:30", "ab:cd:ef", "12:30:x"})
        EXPECT_TRUE(std::isnan(hms2r(bad))) << bad;
    // Without its sign the first digit would be taken for one.
    for (const char *bad : {"12:30:00", " +12:30:00", "+12:30", "+", "x1:00:00"})
        EXPECT_TRUE(std::isnan(dms2r(bad))) << bad;
    EXPECT_TRUE(std::isnan(hms2r(nullptr)));
    EXPECT_TRUE(std::isnan(dms2r(nullptr)));
}

TEST(coords_test, compact_fixed_column_texts)
{
    // getra reads HHMMSS.ss and returns hours; getdec reads a sign column and DDMMSS.s and returns
    // degrees.
    EXPECT_NEAR(getra("123456.78"), 12 + 34 / 60.0 + 56.78 / 3600, 1e-12);
    EXPECT_NEAR(getdec("+453015.5"), 45 + 30 / 60.0 + 15.5 / 3600, 1e-12);
    EXPECT_NEAR(getdec("-453015.5"), -(45 + 30 / 60.0 + 15.5 / 3600), 1e-12);
    EXPECT_NEAR(getdec(" 003000.0"), -0.5, 1e-12) << "negative unless the sign is +";
    EXPECT_TRUE(std::isnan(getra("12")));
}

TEST(coords_test, radecstring_rounds_and_carries)
{
    const struct {
        double ra, dec;
        const char *ratext, *dectext, *why;
    } cases[] = {
        {5.5, -0.5, "05 30 00.00", "-00 30 00.0", "plain values"},
        {0, 0, "00 00 00.00", "-00 00 00.0", "zero declination takes -"},
        {23.99999999, 10, "24 00 00.00", "+10 00 00.0", "RA not reduced to 24 h"},
        {1, 45.999999, "01 00 00.00", "+46 00 00.0", "carry through the rounding"},
        {12.999999, -12.3456789, "13 00 00.00", "-12 20 44.4", "carry into the hour"},
        {1e5, 1e5, "100000 00 0", "+100000 00 ", "cut at the buffer size"},
        {NAN, INFINITY, "nan", "nan", "not finite"},
    };
    for (const auto &c : cases) {
        // The buffers are larger than RADECSTRING_LEN and filled with x, so a write past that
        // length shows up in the checks below.
        char ra[RADECSTRING_LEN + 8], dec[RADECSTRING_LEN + 8];
        memset(ra, 'x', sizeof ra);
        memset(dec, 'x', sizeof dec);
        radecstring(c.ra, c.dec, ra, dec);
        EXPECT_STREQ(ra, c.ratext) << c.why;
        EXPECT_STREQ(dec, c.dectext) << c.why;
        // An untouched byte at RADECSTRING_LEN shows that radecstring writes at most
        // RADECSTRING_LEN bytes, its NUL included, as the cut 1e5 case confirms.
        EXPECT_EQ(ra[RADECSTRING_LEN], 'x') << c.why;
        EXPECT_EQ(dec[RADECSTRING_LEN], 'x') << c.why;
    }
}

TEST(coords_test, ra_dec_format_hands_the_parts_to_the_format)
{
    char buf[100];
    double ra = (12 + 34 / 60.0 + 56 / 3600.0) * 15 * DEG2RAD;
    double dec = -(45 + 30 / 60.0 + 15 / 3600.0) * DEG2RAD;
    // The format receives hours, minutes and seconds of RA, then a sign character and degrees,
    // minutes and seconds of declination. The return value is the text length, as with printf.
    int n = ra_dec_format(ra, dec, "%02d:%02d:%06.3f %c%02d:%02d:%05.2f", buf);
    EXPECT_STREQ(buf, "12:34:56.000 -45:30:15.00");
    EXPECT_EQ(n, (int)strlen(buf));

    // An RA of -1.5 h becomes 22.5 h, that is 22 30 0.0. A declination of 0.26 degrees is 15.6
    // arcminutes, that is 0 15 36.0.
    ra_dec_format(-15 * DEG2RAD * 1.5, 0.26 * DEG2RAD, "%d %d %.1f %c%d %d %.1f", buf);
    EXPECT_STREQ(buf, "22 30 0.0 +0 15 36.0") << "a negative RA comes up by a day";
    // Values that no number of added days brings above zero must not hang.
    ra_dec_format(-INFINITY, 0, "%d %d %f %c%d %d %f", buf);
    ra_dec_format(-1e300, NAN, "%d %d %f %c%d %d %f", buf);
}

TEST(coords_test, great_circle_distances)
{
    // The arguments and the result are in degrees: a quarter turn along the equator gives 90.
    EXPECT_NEAR(great_circle(0, 0, 90, 0), 90, 1e-9);
    // The two points at declination 89 on opposite meridians are joined over the pole, 1 + 1 = 2
    // degrees apart.
    EXPECT_NEAR(great_circle(10, 89, 190, 89), 2, 1e-9);
    EXPECT_EQ(great_circle(123.456, -33.3, 123.456, -33.3), 0.0) << "not NaN from rounding";
}

TEST(coords_test, horizon_coordinates)
{
    double phi = 50 * DEG2RAD, dec = 20 * DEG2RAD, az, alt;
    // With hour angle 0 the star is on the meridian.
    eq2hor(phi, 0, dec, &az, &alt);
    EXPECT_NEAR(az, PI, 1e-7) << "due south on the meridian";
    // On the meridian the altitude is 90 - (50 - 20) = 60 degrees.
    EXPECT_NEAR(alt, PI / 2 - (phi - dec), 1e-12);

    // A positive hour angle lies west. Azimuth is measured so that south is pi and west lies
    // beyond it.
    eq2hor(phi, 0.3, dec, &az, &alt);
    EXPECT_GT(az, PI) << "west of the meridian";
    double ha, back;
    // hor2eq must invert eq2hor, returning the hour angle and declination.
    hor2eq(phi, az, alt, &ha, &back);
    EXPECT_NEAR(ha, 0.3, 1e-9);
    EXPECT_NEAR(back, dec, 1e-12);

    eq2hor(phi, -0.3, dec, &az, &alt);
    EXPECT_LT(az, PI) << "east of the meridian";
}

TEST(coords_test, alt_azimuth_drive_rates)
{
    double azrate, altrate;
    // At the pole the azimuth turns at the sidereal rate and the altitude stays.
    altaz_drive(PI / 2, 1.0, 30 * DEG2RAD, &azrate, &altrate);
    // This value is the Earth's rotation rate in radians per second, the rate the azimuth turns
    // when the latitude is the pole.
    EXPECT_NEAR(azrate, 7.292115148371396e-05, 1e-15);
    EXPECT_NEAR(altrate, 0, 1e-15);
    // On the meridian the altitude is at its extreme.
    altaz_drive(50 * DEG2RAD, 0, 20 * DEG2RAD, &azrate, &altrate);
    EXPECT_NEAR(altrate, 0, 1e-12);
}

TEST(coords_test, refraction_in_radians)
{
    // Altitude, temperature in Celsius and pressure in mbar are passed as floats, and the result
    // in radians is turned into arcminutes.
    double at_horizon = refraction(0.0f, 10.0f, 1010.0f) * RAD2DEG * 60;
    EXPECT_NEAR(at_horizon, 28.954210857, 1e-6) << "arcminutes at 10 C, 1010 mbar";
    // At -20 C the horizon refraction grows by 283 / 253, the inverse ratio of the absolute
    // temperatures, 283 K and 253 K.
    EXPECT_NEAR(refraction(0.0f, -20.0f, 1010.0f) * RAD2DEG * 60, at_horizon * 283 / 253, 1e-4);
    double zenith = refraction((float)(PI / 2), 10.0f, 1010.0f) * RAD2DEG * 60;
    // At the zenith the result is a small negative value, between -0.003 and -0.001 arcminutes.
    EXPECT_LT(zenith, -0.001);
    EXPECT_GT(zenith, -0.003);
}

// Precession by the IAU 1976 rotation matrix Rz(-z) Ry(theta) Rz(-zeta), the
// slow obvious form the closed formulas must agree with.
void precess_by_matrix(double jd, double ra0, double dec0, double *ra, double *dec)
{
    // T is Julian centuries from J2000.0, JD 2451545.0, the variable of the zeta, z and theta
    // polynomials.
    double T = (jd - 2451545.0) / 36525;
    double zeta = (2306.2181 * T + 0.30188 * T * T + 0.017998 * T * T * T) * ARCSEC;
    double z = (2306.2181 * T + 1.09468 * T * T + 0.018203 * T * T * T) * ARCSEC;
    double theta = (2004.3109 * T - 0.42665 * T * T - 0.041833 * T * T * T) * ARCSEC;
    // This is the unit vector of the J2000 position, which the three rotations below turn to the
    // equinox of date.
    double v[3] = {cos(dec0) * cos(ra0), cos(dec0) * sin(ra0), sin(dec0)};
    // Rz(-zeta)
    double a[3] = {cos(zeta) * v[0] - sin(zeta) * v[1], sin(zeta) * v[0] + cos(zeta) * v[1],
                   v[2]};
    // Ry(theta), rotating x towards z
    double b[3] = {cos(theta) * a[0] - sin(theta) * a[2], a[1],
                   sin(theta) * a[0] + cos(theta) * a[2]};
    // Rz(-z)
    double c[3] = {cos(z) * b[0] - sin(z) * b[1], sin(z) * b[0] + cos(z) * b[1], b[2]};
    *ra = atan2(c[1], c[0]);
    *dec = asin(c[2]);
}

TEST(coords_test, precession_to_the_equinox_of_date)
{
    double ra, dec;
    // At J2000 itself the position must come back exactly, not merely within a tolerance.
    precess_J2000_to_date(2451545.0, 1.2, -0.7, &ra, &dec);
    EXPECT_EQ(ra, 1.2);
    EXPECT_EQ(dec, -0.7);

    precess_J2000_to_date(2459949.0, 80 * DEG2RAD, 45 * DEG2RAD, &ra, &dec);
    EXPECT_NEAR((ra - 80 * DEG2RAD) * RAD2DEG, 0.4211, 5e-5);
    EXPECT_NEAR((dec - 45 * DEG2RAD) / ARCSEC, 78.41, 0.01);

    // Within 50 years of J2000 the closed form equals the rotation to 0.001".
    const double stars[][2] = {{10, 20}, {80, 45}, {185, -60}, {300, 85}, {359.9, 0}, {0.1, -30}};
    // These dates are 23 years after and 40 years before J2000.
    for (double jd : {2451545.0 + 36525 * 0.23, 2451545.0 - 36525 * 0.4}) {
        for (const auto &s : stars) {
            double mra, mdec;
            precess_J2000_to_date(jd, s[0] * DEG2RAD, s[1] * DEG2RAD, &ra, &dec);
            precess_by_matrix(jd, s[0] * DEG2RAD, s[1] * DEG2RAD, &mra, &mdec);
            // The RA difference is wrapped by circsig and scaled by cos dec to give arcseconds on
            // the sky, so the star at +85 degrees is not judged by its larger RA spread.
            EXPECT_NEAR(circsig(ra - mra) * cos(mdec) / ARCSEC, 0, 0.001) << s[0] << " " << s[1];
            EXPECT_NEAR((dec - mdec) / ARCSEC, 0, 0.001) << s[0] << " " << s[1];
        }
    }
}

TEST(coords_test, obliquity_and_nutation_at_j2000)
{
    // 84381.448 arcseconds is the mean obliquity at J2000 in the IAU 1976 model.
    EXPECT_NEAR(mean_obliquity(2451545.0), 84381.448 / 3600 * DEG2RAD, 1e-15);
    EXPECT_NEAR(mean_obliquity(2451545.0), 0.4090928042, 1e-10);
    EXPECT_NEAR(nutation_in_obliquity(2451545.0), -2.79927e-05, 5e-10);
    EXPECT_NEAR(nutation_in_obliquity(2451545.0) / ARCSEC, -5.774, 0.001);
    // A century later the obliquity has dropped by about 46.8".
    EXPECT_NEAR((mean_obliquity(2451545.0 + 36525) - mean_obliquity(2451545.0)) / ARCSEC,
                -46.8, 0.1);
}

TEST(coords_test, three_vectors)
{
    const double a[3] = {3, 4, 12}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, zero[3] = {0, 0, 0};
    // (3, 4, 12) has length 13, since 9 + 16 + 144 = 169.
    EXPECT_EQ(vector_magnitude(a), 13.0);
    EXPECT_EQ(vector_dotproduct(a, a), 169.0);
    EXPECT_NEAR(vector_angle(x, y), PI / 2, 1e-15);
    EXPECT_EQ(vector_angle(a, a), 0.0) << "not NaN from rounding";
    // An angle with the zero vector has no direction to measure and gives NaN.
    EXPECT_TRUE(std::isnan(vector_angle(a, zero)));

    testing::internal::CaptureStdout();
    // The cross product is also printed on standard output, which is captured here; for x cross y
    // it returns 1.
    double z = vector_crossproduct(x, y);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Xprod 0.000000 0.000000 1.000000\n");
    EXPECT_EQ(z, 1.0);

    const double observer[3] = {1, 0, 0}, body[3] = {1, 1, 0}, far_out[3] = {-5, 0, 0};
    // The elongation is measured at the observer between the directions to the Sun and to the
    // body. Body minus observer is (0, 1, 0) against the Sun direction (-1, 0, 0), so the angle is
    // 90 degrees.
    EXPECT_NEAR(elongation(observer, body), PI / 2, 1e-15);
    EXPECT_NEAR(elongation(observer, far_out), 0, 1e-15) << "body behind the Sun";
    // A body at the Sun lies along the Sun direction (-1, 0, 0), so its elongation is 0.
    EXPECT_EQ(elongation(observer, zero), 0.0);
}

}  // namespace
