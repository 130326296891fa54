#include "fitting/pointing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;
const double arcsec = pi / 648000;
const double lat = 37.2 * pi / 180;

// Where a mount whose polar axis points at (tilt_x, tilt_y) radians from the
// true pole (x towards hour angle 0 on the equator, y towards the east)
// reads a star at (h, dec): its coordinates about that axis.
void tilted_reading(double tilt_x, double tilt_y, double h, double dec, double *mh, double *md)
{
    double s[3] = {cos(dec) * cos(h), -cos(dec) * sin(h), sin(dec)};
    double z[3] = {tilt_x, tilt_y, 1};
    double nz = sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    for (double &c : z)
        c /= nz;
    // x' is the true x made perpendicular to the mount's axis; y' = z' x x'.
    double x[3] = {1, 0, 0};
    double d = z[0];
    for (int k = 0; k < 3; k++)
        x[k] -= d * z[k];
    double nx = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    for (double &c : x)
        c /= nx;
    double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    double sx = s[0] * x[0] + s[1] * x[1] + s[2] * x[2];
    double sy = s[0] * y[0] + s[1] * y[1] + s[2] * y[2];
    double sz = s[0] * z[0] + s[1] * z[1] + s[2] * z[2];
    *md = asin(sz);
    *mh = atan2(-sy, sx);
}

TEST(pointing_test, polar_axis_terms_are_those_of_a_tilted_axis)
{
    // ME > 0: the mount's pole below the true pole (towards hour angle 12 h);
    // MA > 0: east of it. 20" of tilt, read against the formulas to 0.05"
    // (what the first-order formulas leave at declination 75).
    const double tilt = 20 * arcsec;
    struct CASE {
        int term;
        double tilt_x, tilt_y;
    } cases[] = {{TERM_ME, -tilt, 0}, {TERM_MA, 0, tilt}};
    for (const CASE &c : cases)
        for (double h = -5.5; h <= 5.5; h += 1.1)
            for (double dec = -30; dec <= 75; dec += 15) {
                double hr = h * pi / 12, dr = dec * pi / 180, mh, md, ph, pd;
                tilted_reading(c.tilt_x, c.tilt_y, hr, dr, &mh, &md);
                pointing_term_parts(c.term, lat, hr, dr, false, &ph, &pd);
                EXPECT_NEAR((hr - mh) / arcsec, 20 * ph, 0.05)
                    << pointing_term_name(c.term) << " h " << h << " dec " << dec;
                EXPECT_NEAR((dr - md) / arcsec, 20 * pd, 0.05)
                    << pointing_term_name(c.term) << " h " << h << " dec " << dec;
            }
}

TEST(pointing_test, the_other_pier_side_turns_the_terms_of_the_mechanical_axes)
{
    // Read through a flipped declination axis, index, collimation,
    // non-perpendicularity and declination-axis flexure change sign on the
    // sky; polar-axis and gravity terms stay as the sky sees them.
    struct CASE {
        int term;
        double sign;
    } cases[] = {{TERM_IH, 1}, {TERM_ID, -1}, {TERM_CH, -1}, {TERM_NP, -1}, {TERM_MA, 1},
                 {TERM_ME, 1}, {TERM_TF, 1},  {TERM_FO, 1},  {TERM_DAF, -1}};
    for (const CASE &c : cases)
        for (double h : {-4.0, -1.0, 2.5})
            for (double dec : {-20.0, 10.0, 60.0}) {
                double hr = h * pi / 12, dr = dec * pi / 180, h0, d0, h1, d1;
                pointing_term_parts(c.term, lat, hr, dr, false, &h0, &d0);
                pointing_term_parts(c.term, lat, hr, dr, true, &h1, &d1);
                EXPECT_NEAR(h1, c.sign * h0, 1e-12) << pointing_term_name(c.term);
                EXPECT_NEAR(d1, c.sign * d0, 1e-12) << pointing_term_name(c.term);
            }
}

struct NIGHT {
    std::vector<POINTOBS> obs;
};

uint64_t seed = 7;
double gaussian()
{
    auto uniform = []() {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return ((seed >> 11) + 0.5) / 9007199254740992.0;
    };
    return sqrt(-2 * log(uniform())) * cos(2 * pi * uniform());
}

// n points spread over the sky, read by a mount with the given terms and
// Gaussian noise of sky RMS noise (arcsec); pier side by hour angle.
NIGHT make_night(int n, const std::vector<int> &terms, const std::vector<double> &values,
                 double noise)
{
    NIGHT night;
    for (int k = 1; (int)night.obs.size() < n; k++) {
        double h = (fmod(k * 0.6180339887498949, 1.0) * 2 - 1) * 6 * pi / 12;
        double dec = (-25 + fmod(k * 0.7548776662466927, 1.0) * 110) * pi / 180;
        if (fabs(h) < 0.02)
            continue;
        POINTOBS o{h, dec, 0, 0, h < 0};
        double dh, dd, s = noise / sqrt(2.0);
        pointing_model(terms.data(), values.data(), (int)terms.size(), lat, h, dec, o.flipped,
                       &dh, &dd);
        o.mount_ha = h - (dh + s * gaussian() / cos(dec)) * arcsec;
        o.mount_dec = dec - (dd + s * gaussian()) * arcsec;
        night.obs.push_back(o);
    }
    return night;
}

const std::vector<int> standard = {TERM_IH, TERM_ID, TERM_CH, TERM_NP, TERM_MA, TERM_ME, TERM_TF};
const std::vector<double> known = {-180, 95, 60, -25, 140, -75, 30};

TEST(pointing_test, recovers_known_terms_and_rejects_an_outlier)
{
    NIGHT night = make_night(60, standard, known, 5);
    night.obs[17].mount_dec += 60 * arcsec;  // a frame matched to the wrong log line
    POINTFIT fit;
    ASSERT_EQ(pointing_fit(night.obs.data(), 60, standard.data(), 7, lat, 3, &fit), POINTFIT_OK);
    for (size_t k = 0; k < known.size(); k++) {
        EXPECT_NEAR(fit.coef[k], known[k], 2) << pointing_term_name(standard[k]);
        EXPECT_GT(fit.error[k], 0.2) << pointing_term_name(standard[k]);
        EXPECT_LT(fit.error[k], 2) << pointing_term_name(standard[k]);
    }
    EXPECT_EQ(fit.used, 59);
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(fit.rejected[i], i == 17 ? 1 : 0) << i;
    EXPECT_NEAR(fit.rms_after, 5, 0.5);
    EXPECT_GT(fit.psd, fit.rms_after);
    EXPECT_GT(fit.rms_before, 100);
    EXPECT_NEAR(fit.after_y[17], -60, 5) << "the outlier's residual is kept to be shown";

    // Without rejection the outlier stays in and pulls the RMS up.
    POINTFIT all;
    ASSERT_EQ(pointing_fit(night.obs.data(), 60, standard.data(), 7, lat, 0, &all), POINTFIT_OK);
    EXPECT_EQ(all.used, 60);
    EXPECT_GT(all.rms_after, fit.rms_after + 1);
}

TEST(pointing_test, noiseless_points_give_the_terms_exactly)
{
    std::vector<int> every;
    std::vector<double> values;
    for (int t = 0; t < TERM_COUNT; t++) {
        every.push_back(t);
        values.push_back(10.0 * (t + 1) * (t % 2 ? -1 : 1));
    }
    NIGHT night = make_night(40, every, values, 0);
    POINTFIT fit;
    ASSERT_EQ(pointing_fit(night.obs.data(), 40, every.data(), TERM_COUNT, lat, 3, &fit),
              POINTFIT_OK);
    for (int k = 0; k < TERM_COUNT; k++)
        EXPECT_NEAR(fit.coef[k], values[k], 1e-6) << pointing_term_name(k);
    EXPECT_LT(fit.rms_after, 1e-6);
}

TEST(pointing_test, refuses_what_cannot_be_fitted)
{
    NIGHT night = make_night(30, standard, known, 5);
    POINTFIT fit;
    EXPECT_EQ(pointing_fit(night.obs.data(), 6, standard.data(), 7, lat, 3, &fit),
              POINTFIT_TOO_FEW);
    const int twice[] = {TERM_IH, TERM_CH, TERM_IH};
    EXPECT_EQ(pointing_fit(night.obs.data(), 30, twice, 3, lat, 3, &fit), POINTFIT_BAD_INPUT);
    const int unknown[] = {TERM_IH, TERM_COUNT};
    EXPECT_EQ(pointing_fit(night.obs.data(), 30, unknown, 2, lat, 3, &fit), POINTFIT_BAD_INPUT);

    // Every point at one hour angle: tan dec serves NP, MA and ME alike in
    // hour angle, and ID, MA and ME are one constant in declination.
    for (POINTOBS &o : night.obs) {
        o.mount_ha += 1.5 * pi / 12 - o.ha;
        o.ha = 1.5 * pi / 12;
        o.flipped = false;
    }
    fit.degenerate.clear();
    EXPECT_EQ(pointing_fit(night.obs.data(), 30, standard.data(), 7, lat, 3, &fit),
              POINTFIT_DEGENERATE);
    for (const char *name : {"ID", "NP", "MA", "ME"})
        EXPECT_NE((" " + fit.degenerate + " ").find(std::string(" ") + name + " "),
                  std::string::npos)
            << fit.degenerate;
    // The same points fit the terms they can separate.
    const int few[] = {TERM_IH, TERM_ID, TERM_CH};
    EXPECT_EQ(pointing_fit(night.obs.data(), 30, few, 3, lat, 3, &fit), POINTFIT_OK);
}

}  // namespace
