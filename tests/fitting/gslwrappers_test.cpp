/*
 * Checks the GSL-based fitting wrappers on small data sets whose answers are exact: straight
 * lines, parabolas, weighted means, polynomial evaluation, subsampled fits with residuals, and
 * Gaussian profile fits. linfit takes uncertainties as sigma and weights points by 1 / sigma^2,
 * while polyfit's fourth array acts as the weights themselves. Bad counts, null arrays and
 * underdetermined fits must return -1 (or nullptr from polyerr) and leave the outputs untouched.
 * The last test confirms that the wrappers leave whatever GSL error handler the caller installed
 * in place.
 */
#include "fitting/gslwrappers.h"

#include <gtest/gtest.h>
#include <gsl/gsl_errno.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "fitting/fitting.h"

namespace {

using VEC = std::vector<double>;

TEST(gslwrappers_test, straight_lines_through_exact_points)
{
    // The points lie exactly on y = 1 + 2x; coef[0] is the intercept and coef[1] the slope.
    VEC x{0, 1, 2}, y{1, 3, 5}, ones{1, 1, 1}, wide{2, 2, 2};
    struct CASE {
        const double *sigma;
        const char *why;
    } cases[] = {
        {nullptr, "no uncertainties: equal weights"},
        {ones.data(), "unit uncertainties"},
        {wide.data(), "equal uncertainties of any size"},
    };
    for (auto &c : cases) {
        // Prefilling with -9 shows that the coefficients were actually written.
        double coef[2] = {-9, -9};
        ASSERT_EQ(linfit(3, x.data(), y.data(), c.sigma, coef), 0) << c.why;
        EXPECT_NEAR(coef[0], 1.0, 1e-12) << c.why;
        EXPECT_NEAR(coef[1], 2.0, 1e-12) << c.why;
    }
    double plain[2], unweighted[2];
    ASSERT_EQ(linear_fit(x.data(), y.data(), 3, plain), 0);
    ASSERT_EQ(linfit(3, x.data(), y.data(), nullptr, unweighted), 0);
    // Exact equality: linear_fit gives the same numbers bit for bit as linfit with no
    // uncertainties.
    EXPECT_EQ(plain[0], unweighted[0]);
    EXPECT_EQ(plain[1], unweighted[1]);
}

TEST(gslwrappers_test, uncertainties_weight_points_by_inverse_square)
{
    // Two points on y = x and one far off it: a huge uncertainty on the
    // odd one leaves the line through the other two.
    VEC x{0, 1, 2}, y{0, 1, 10}, sigma{1, 1, 1e6};
    double coef[2];
    // A sigma of 1e6 gives the third point a weight of 1e-12, so the line stays y = x.
    ASSERT_EQ(linfit(3, x.data(), y.data(), sigma.data(), coef), 0);
    EXPECT_NEAR(coef[0], 0.0, 1e-6);
    EXPECT_NEAR(coef[1], 1.0, 1e-6);
}

TEST(gslwrappers_test, quadfit_and_polyfit_recover_a_parabola)
{
    VEC x, y, ones;
    for (int i = -2; i <= 2; i++) {
        x.push_back(i);
        // y = 2 - x + 0.5 x^2, with the coefficients expected in ascending powers of x.
        y.push_back(2 - i + 0.5 * i * i);
        ones.push_back(1);
    }
    double q[3];
    ASSERT_EQ(quadfit(5, x.data(), y.data(), ones.data(), q), 0);
    double p[3];
    ASSERT_EQ(polyfit(5, x.data(), y.data(), ones.data(), 2, p), 0);
    const double expected[3] = {2, -1, 0.5};
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(q[k], expected[k], 1e-12) << "quadfit c" << k;
        EXPECT_NEAR(p[k], expected[k], 1e-12) << "polyfit c" << k;
    }
}

TEST(gslwrappers_test, polyfit_degree_zero_is_the_weighted_mean)
{
    VEC x{0, 1, 2, 3}, y{1, 2, 6, 11}, ones{1, 1, 1, 1}, w{1, 0, 0, 3};
    double c = 0;
    ASSERT_EQ(polyfit(4, x.data(), y.data(), ones.data(), 0, &c), 0);
    // Unit weights give the plain mean: (1 + 2 + 6 + 11) / 4 = 5.
    EXPECT_NEAR(c, 5.0, 1e-12);
    ASSERT_EQ(polyfit(4, x.data(), y.data(), w.data(), 0, &c), 0);
    // With weights 1, 0, 0, 3: (1*1 + 3*11) / (1 + 3) = 8.5.
    EXPECT_NEAR(c, (1 + 33) / 4.0, 1e-12) << "the weights themselves, zero weights left out";
}

TEST(gslwrappers_test, polygen_values)
{
    const double coef[3] = {1, 0, 3};
    struct CASE {
        double x;
        int degree;
        double expected;
    } cases[] = {
        {2.0, 2, 13.0}, {2.0, 1, 1.0}, {-1.0, 2, 4.0}, {2.0, 0, 1.0}, {2.0, -1, 0.0},
    };
    for (auto &c : cases)
        EXPECT_EQ(polygen(c.x, coef, c.degree), c.expected) << "x " << c.x << " degree " << c.degree;
}

TEST(gslwrappers_test, polyerr_fits_every_step_th_point_and_returns_all_residuals)
{
    // y = 3 + 2x except at the odd indices 3 and 7, which the subsample of
    // count 10, n 5 (indices 0, 2, 4, 6, 8) does not see.
    VEC x, y;
    for (int i = 0; i < 10; i++) {
        x.push_back(i);
        y.push_back(3 + 2 * i);
    }
    y[3] += 5;
    y[7] -= 4;
    double coef[2] = {0, 0};
    // Arguments are count 10, n 5, degree 1; the returned buffer holds all 10 residuals y minus
    // the fitted line, so point 3 reads +5 and point 7 reads -4.
    double *res = polyerr(x.data(), y.data(), 10, 5, 1, coef);
    ASSERT_NE(res, nullptr);
    EXPECT_NEAR(coef[0], 3.0, 1e-12);
    EXPECT_NEAR(coef[1], 2.0, 1e-12);
    for (int i = 0; i < 10; i++) {
        double expected = i == 3 ? 5.0 : (i == 7 ? -4.0 : 0.0);
        EXPECT_NEAR(res[i], expected, 1e-11) << "point " << i;
    }
    // The caller owns the residual buffer and releases it with free.
    free(res);

    double *no_coef = polyerr(x.data(), y.data(), 10, 5, 1, nullptr);
    ASSERT_NE(no_coef, nullptr) << "coefficients are optional";
    free(no_coef);
}

TEST(gslwrappers_test, gaussfit_recovers_amplitude_and_width)
{
    VEC x, y, w;
    for (int i = -3; i <= 3; i++) {
        x.push_back(i);
        // 100 exp(-x^2 / 8) is a Gaussian with sigma 2, since 2 s^2 = 8.
        y.push_back(100 * std::exp(-i * i / 8.0));
        w.push_back(1);
    }
    double a = 0, s = 0;
    ASSERT_EQ(gaussfit(7, x.data(), y.data(), w.data(), &a, &s), 0);
    EXPECT_NEAR(a, 100.0, 1e-9);
    EXPECT_NEAR(s, 2.0, 1e-12);

    // Points with y <= 0 or weight <= 0 are not part of the fit at all.
    x.insert(x.end(), {0.5, 1.5, 2.5, 4});
    // Of the extra points, -5 and 0 fail the y > 0 rule, and 7000 and 9000 carry weights 0 and -2,
    // so the result stays 100 and 2.
    y.insert(y.end(), {-5, 0, 7000, 9000});
    w.insert(w.end(), {1, 1, 0, -2});
    double a2 = 0, s2 = 0;
    ASSERT_EQ(gaussfit((int)x.size(), x.data(), y.data(), w.data(), &a2, &s2), 0);
    EXPECT_NEAR(a2, 100.0, 1e-9);
    EXPECT_NEAR(s2, 2.0, 1e-12);

    EXPECT_EQ(gaussfit(7, x.data(), y.data(), w.data(), nullptr, nullptr), 0) << "outputs optional";

    VEC rising_x{0, 1, 2}, rising_y{1, 2, 4}, ones{1, 1, 1};
    double width = 0;
    ASSERT_EQ(gaussfit(3, rising_x.data(), rising_y.data(), ones.data(), nullptr, &width), 0);
    // The fit still returns 0 here; only the width reports the failure, as NaN.
    EXPECT_TRUE(std::isnan(width)) << "a profile that grows has no width";
}

TEST(gslwrappers_test, short_or_null_input_returns_minus_one_and_writes_nothing)
{
    // w_two leaves only two weighted points, and bad_y has only one positive value.
    VEC x{0, 1, 2}, y{1, 3, 5}, w{1, 1, 1}, w_two{1, 0, 1}, bad_y{-1, 0, 5};
    // Every call below runs while the array is being built, before any check, and all of them
    // share c.
    double c[3] = {-7, -7, -7};
    struct CASE {
        int rc;
        const char *why;
    } cases[] = {
        {linfit(1, x.data(), y.data(), nullptr, c), "linfit: one point for two coefficients"},
        {linfit(0, x.data(), y.data(), nullptr, c), "linfit: no points"},
        {linfit(-4, x.data(), y.data(), nullptr, c), "linfit: negative count"},
        {linfit(3, nullptr, y.data(), nullptr, c), "linfit: null x"},
        {linfit(3, x.data(), y.data(), nullptr, nullptr), "linfit: null coef"},
        {linear_fit(x.data(), nullptr, 3, c), "linear_fit: null y"},
        {quadfit(2, x.data(), y.data(), w.data(), c), "quadfit: two points"},
        {quadfit(3, x.data(), y.data(), nullptr, c), "quadfit: no uncertainties"},
        {polyfit(3, x.data(), y.data(), w.data(), 3, c), "polyfit: degree 3 from 3 points"},
        {polyfit(3, x.data(), y.data(), w_two.data(), 2, c), "polyfit: 2 weighted points"},
        {polyfit(3, x.data(), y.data(), w.data(), -1, c), "polyfit: no coefficients"},
        {polyfit(3, x.data(), y.data(), nullptr, 1, c), "polyfit: null weights"},
        {gaussfit(3, x.data(), bad_y.data(), w.data(), c, c + 1), "gaussfit: one usable point"},
        {gaussfit(0, x.data(), y.data(), w.data(), c, c + 1), "gaussfit: no points"},
        {gaussfit(3, x.data(), y.data(), nullptr, c, c + 1), "gaussfit: null weights"},
    };
    // Every case must fail with -1.
    for (auto &k : cases)
        EXPECT_EQ(k.rc, -1) << k.why;
    for (double v : c)
        EXPECT_EQ(v, -7) << "nothing written";

    EXPECT_EQ(polyerr(x.data(), y.data(), 3, 0, 1, c), nullptr) << "n 0";
    EXPECT_EQ(polyerr(x.data(), y.data(), 2, 3, 1, c), nullptr) << "count below n";
    // A line needs at least two sampled points; count 3 with n 1 gives only one.
    EXPECT_EQ(polyerr(x.data(), y.data(), 3, 1, 1, c), nullptr) << "one point for a line";
    EXPECT_EQ(polyerr(x.data(), y.data(), 3, 3, -1, c), nullptr) << "negative degree";
    EXPECT_EQ(polyerr(nullptr, y.data(), 3, 3, 1, c), nullptr) << "null x";
}

// Counts every call into the handler while it is installed.
int handler_calls = 0;
void counting_handler(const char *, const char *, int, int)
{
    handler_calls++;
}

TEST(gslwrappers_test, the_callers_gsl_error_handler_is_restored)
{
    // gsl_set_error_handler returns the previous handler, which is put back below.
    gsl_error_handler_t *before = gsl_set_error_handler(&counting_handler);
    VEC x{0, 1, 2}, y{1, 3, 5}, w{1, 1, 1};
    double c[3];
    EXPECT_EQ(linfit(3, x.data(), y.data(), nullptr, c), 0);
    EXPECT_EQ(polyfit(3, x.data(), y.data(), w.data(), 2, c), 0);
    gsl_error_handler_t *after = gsl_set_error_handler(before);
    // The handler that is current after the calls is still the counter, so the wrappers restored
    // what they found.
    EXPECT_EQ(after, &counting_handler);
    // None of these well-posed fits raised a GSL error.
    EXPECT_EQ(handler_calls, 0);
}

}  // namespace
