#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "astro/astro.h"

namespace {

constexpr double PI = std::numbers::pi;

OBJECT moving(double epoch, double ra_rate, double ra_accel, double dec_rate, double dec_accel)
{
    OBJECT o;
    memset(&o, 0, sizeof o);
    o.kind = 'M';
    o.ra = 1.0;
    o.dec = 0.2;
    o.epoch = epoch;
    o.ra_rate = ra_rate;
    o.ra_accel = ra_accel;
    o.dec_rate = dec_rate;
    o.dec_accel = dec_accel;
    return o;
}

TEST(orbits_test, moving_targets_an_hour_either_side)
{
    const double E = 2459949.5, hour = 1.0 / 24;
    const struct {
        OBJECT o;
        double dra_after, ddec_after, dra_before, ddec_before;  // degrees
        const char *why;
    } cases[] = {
        {moving(E, 3600, 0, 0, 0), 1, 0, -1, 0, "linear RA"},
        {moving(E, 0, 0, -7200, 0), 0, -2, 0, 2, "linear Dec"},
        {moving(E, 0, 3600, 0, 1800), 1, 0.5, 1, 0.5, "quadratic terms are even"},
        {moving(E, 0, 0, 0, 0), 0, 0, 0, 0, "no motion"},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(ap_ra(E, &c.o), c.o.ra, 1e-15) << c.why;
        EXPECT_NEAR(ap_dec(E, &c.o), c.o.dec, 1e-15) << c.why;
        EXPECT_NEAR(ap_ra(E + hour, &c.o) - c.o.ra, c.dra_after * DEG2RAD, 1e-9) << c.why;
        EXPECT_NEAR(ap_dec(E + hour, &c.o) - c.o.dec, c.ddec_after * DEG2RAD, 1e-9) << c.why;
        EXPECT_NEAR(ap_ra(E - hour, &c.o) - c.o.ra, c.dra_before * DEG2RAD, 1e-9) << c.why;
        EXPECT_NEAR(ap_dec(E - hour, &c.o) - c.o.dec, c.ddec_before * DEG2RAD, 1e-9) << c.why;
    }
    // A fixed target (epoch 0, no motion) is where it is at every date.
    OBJECT fixed = moving(0, 0, 0, 0, 0);
    for (double jd : {0.0, 2451545.0, 2460000.5})
        EXPECT_EQ(ap_ra(jd, &fixed), 1.0);
}

TEST(orbits_test, comet_elements_to_positions)
{
    double xyz[3] = {7, 7, 7};
    EXPECT_EQ(comet(0, 1, 1.0, 0, 0, 0, 0, xyz), -1) << "parabola";
    EXPECT_EQ(comet(0, 1, 1.5, 0, 0, 0, 0, xyz), -1) << "hyperbola";
    EXPECT_EQ(comet(0, 1, NAN, 0, 0, 0, 0, xyz), -1);
    EXPECT_EQ(xyz[0], 7.0);
    EXPECT_EQ(xyz[1], 7.0);
    EXPECT_EQ(xyz[2], 7.0);

    ASSERT_EQ(comet(0, 1, 0, 0, 0, 0, 0, xyz), 0);
    EXPECT_NEAR(xyz[0], 1, 1e-15);
    EXPECT_NEAR(xyz[1], 0, 1e-15);
    EXPECT_NEAR(xyz[2], 0, 1e-15);

    // A circular orbit of 1 AU moves by k radians a day.
    ASSERT_EQ(comet(10, 1, 0, 0, 0, 0, 0, xyz), 0);
    EXPECT_NEAR(atan2(xyz[1], xyz[0]), 10 * 0.01720209895, 1e-12);

    // Perihelion 90 degrees past the node of a polar orbit lies at the
    // ecliptic pole, which is the equatorial pole when the obliquity is 0.
    ASSERT_EQ(comet(0, 0.5, 0.3, PI / 2, 0, PI / 2, 0, xyz), 0);
    EXPECT_NEAR(xyz[0], 0, 1e-12);
    EXPECT_NEAR(xyz[1], 0, 1e-12);
    EXPECT_NEAR(xyz[2], 0.5, 1e-12);
    // A perihelion on the ecliptic at longitude 90 degrees goes to the
    // equatorial pole under an obliquity of 90 degrees.
    ASSERT_EQ(comet(0, 0.5, 0.3, 0, PI / 2, 0, PI / 2, xyz), 0);
    EXPECT_NEAR(xyz[0], 0, 1e-12);
    EXPECT_NEAR(xyz[1], 0, 1e-12);
    EXPECT_NEAR(xyz[2], 0.5, 1e-12);
}

TEST(orbits_test, asteroid_at_its_epoch_sits_at_the_mean_anomaly)
{
    const double a = 2.5, e = 0.4, M0 = 1.1;
    double xyz[3];
    ASSERT_EQ(asteroid(0, M0, a, e, 0, 0, 0, 0, xyz), 0);
    // In-plane position: x = a (cos E - e), y = b sin E with E - e sin E = M0.
    double E = atan2(xyz[1] / (a * sqrt(1 - e * e)), xyz[0] / a + e);
    EXPECT_NEAR(E - e * sin(E), M0, 1e-10);
    EXPECT_NEAR(xyz[2], 0, 1e-15);

    // The same orbit as a comet, dt after perihelion with k dt / a^1.5 = M0.
    double cxyz[3];
    double dt = M0 * sqrt(a * a * a) / 0.01720209895;
    ASSERT_EQ(comet(dt, a * (1 - e), e, 0.3, 1.2, 0.5, 0.409, cxyz), 0);
    ASSERT_EQ(asteroid(0, M0, a, e, 0.3, 1.2, 0.5, 0.409, xyz), 0);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(xyz[k], cxyz[k], 1e-9) << k;

    EXPECT_EQ(asteroid(0, M0, a, 1.0, 0, 0, 0, 0, xyz), -1);
}

TEST(orbits_test, kepler_iteration_gives_up_instead_of_hanging)
{
    double xyz[3] = {7, 7, 7};
    // Near e = 1 Newton's method from E = M wanders for thousands of steps
    // (20338 and 5225 here) before it happens to settle.
    EXPECT_EQ(asteroid(0, 0.16, 1, 0.99999, 0, 0, 0, 0, xyz), -1);
    EXPECT_EQ(comet(1.5, 1e-5, 0.99999, 0, 0, 0, 0, xyz), -1);
    // Elements that make the anomaly NaN.
    EXPECT_EQ(asteroid(1, 0, -1, 0.5, 0, 0, 0, 0, xyz), -1);
    EXPECT_EQ(xyz[0], 7.0);
    EXPECT_EQ(xyz[1], 7.0);
    EXPECT_EQ(xyz[2], 7.0);
}

}  // namespace
