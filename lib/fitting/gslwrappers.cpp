#include "fitting/gslwrappers.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit.h>
#include <gsl/gsl_vector.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// GSL's default handler aborts the process. The fits report every failure
// through their result instead, so the handler is off while GSL runs and the
// caller's own handler is back in place afterwards.
class QUIET_GSL {
public:
    QUIET_GSL() : previous_(gsl_set_error_handler_off()) {}
    ~QUIET_GSL() { gsl_set_error_handler(previous_); }
    QUIET_GSL(const QUIET_GSL &) = delete;
    QUIET_GSL &operator=(const QUIET_GSL &) = delete;

private:
    gsl_error_handler_t *previous_;
};

// A least-squares problem: rows of p regressors (row-major), one
// observation and one weight per row.
struct PROBLEM {
    size_t p = 0;
    std::vector<double> design;
    std::vector<double> obs;
    std::vector<double> weight;

    explicit PROBLEM(size_t coefficients) : p(coefficients) {}
    size_t rows() const { return obs.size(); }
    size_t usable() const
    {
        size_t count = 0;
        for (double w : weight)
            count += w > 0.0;
        return count;
    }
};

// The GSL objects of one solve, released on every path.
struct GSL_FIT {
    gsl_matrix *x = nullptr, *cov = nullptr;
    gsl_vector *y = nullptr, *w = nullptr, *c = nullptr;
    gsl_multifit_linear_workspace *work = nullptr;

    GSL_FIT(size_t rows, size_t p)
        : x(gsl_matrix_alloc(rows, p)), cov(gsl_matrix_alloc(p, p)), y(gsl_vector_alloc(rows)),
          w(gsl_vector_alloc(rows)), c(gsl_vector_alloc(p)),
          work(gsl_multifit_linear_alloc(rows, p))
    {
    }
    ~GSL_FIT()
    {
        if (work != nullptr)
            gsl_multifit_linear_free(work);
        for (gsl_vector *v : {y, w, c})
            if (v != nullptr)
                gsl_vector_free(v);
        for (gsl_matrix *m : {x, cov})
            if (m != nullptr)
                gsl_matrix_free(m);
    }
    GSL_FIT(const GSL_FIT &) = delete;
    GSL_FIT &operator=(const GSL_FIT &) = delete;
    bool allocated() const
    {
        return x != nullptr && cov != nullptr && y != nullptr && w != nullptr && c != nullptr &&
               work != nullptr;
    }
};

// Weighted least squares of the problem into coef[0 .. p-1]. 0, or -1 when
// there are fewer usable rows than coefficients or GSL fails; coef is only
// written on success.
int solve(const PROBLEM &pb, double *coef)
{
    if (pb.p == 0 || pb.usable() < pb.p)
        return -1;
    QUIET_GSL quiet;
    GSL_FIT g(pb.rows(), pb.p);
    if (!g.allocated())
        return -1;
    for (size_t i = 0; i < pb.rows(); i++) {
        for (size_t k = 0; k < pb.p; k++)
            gsl_matrix_set(g.x, i, k, pb.design[i * pb.p + k]);
        gsl_vector_set(g.y, i, pb.obs[i]);
        gsl_vector_set(g.w, i, pb.weight[i]);
    }
    double chisq = 0.0;
    if (gsl_multifit_wlinear(g.x, g.w, g.y, g.c, g.cov, &chisq, g.work) != GSL_SUCCESS)
        return -1;
    for (size_t k = 0; k < pb.p; k++)
        coef[k] = gsl_vector_get(g.c, k);
    return 0;
}

// Rows [1, x] or [1, x, x^2] with weights 1 / sigma^2 (1 without sigma).
PROBLEM power_rows(int n, const double *x, const double *y, const double *sigma, size_t p)
{
    PROBLEM pb(p);
    for (int i = 0; i < n; i++) {
        double xi = x[i];
        pb.design.push_back(1.0);
        pb.design.push_back(xi);
        if (p == 3)
            pb.design.push_back(xi * xi);
        pb.obs.push_back(y[i]);
        pb.weight.push_back(sigma != nullptr ? 1.0 / (sigma[i] * sigma[i]) : 1.0);
    }
    return pb;
}

}  // namespace

int linfit(int n, const double *x, const double *y, const double *sigma, double *coef)
{
    if (x == nullptr || y == nullptr || coef == nullptr || n < 2)
        return -1;
    return solve(power_rows(n, x, y, sigma, 2), coef);
}

int quadfit(int n, const double *x, const double *y, const double *sigma, double *coef)
{
    if (x == nullptr || y == nullptr || sigma == nullptr || coef == nullptr || n < 3)
        return -1;
    return solve(power_rows(n, x, y, sigma, 3), coef);
}

int polyfit(int n, const double *x, const double *y, const double *w, int degree, double *coef)
{
    if (x == nullptr || y == nullptr || w == nullptr || coef == nullptr || degree < 0 ||
        n < degree + 1)
        return -1;
    PROBLEM pb((size_t)degree + 1);
    for (int i = 0; i < n; i++) {
        for (int k = 0; k <= degree; k++)
            pb.design.push_back(std::pow(x[i], k));
        pb.obs.push_back(y[i]);
        pb.weight.push_back(w[i]);
    }
    return solve(pb, coef);
}

double polygen(double x, const double *coef, int degree)
{
    double sum = 0.0;
    for (int k = 0; k <= degree; k++)
        sum += coef[k] * std::pow(x, k);
    return sum;
}

double *polyerr(const double *x, const double *y, int count, int n, int degree, double *coef)
{
    if (x == nullptr || y == nullptr || n < 1 || count < n || degree < 0 || n < degree + 1)
        return nullptr;
    int step = count / n;
    std::vector<double> sx, sy, sw(n, 1.0), c((size_t)degree + 1);
    for (int i = 0; i < n; i++) {
        sx.push_back(x[(long)i * step]);
        sy.push_back(y[(long)i * step]);
    }
    if (polyfit(n, sx.data(), sy.data(), sw.data(), degree, c.data()) != 0)
        return nullptr;
    double *residuals = (double *)malloc(sizeof(double) * (size_t)count);
    if (residuals == nullptr)
        return nullptr;
    for (int i = 0; i < count; i++)
        residuals[i] = y[i] - polygen(x[i], c.data(), degree);
    if (coef != nullptr)
        for (int k = 0; k <= degree; k++)
            coef[k] = c[k];
    return residuals;
}

int gaussfit(int n, const double *x, const double *y, const double *w, double *amplitude,
             double *width)
{
    if (x == nullptr || y == nullptr || w == nullptr)
        return -1;
    // Only points with y > 0 have a logarithm; only those with w > 0 carry
    // weight. The rest are left out of the matrix altogether.
    PROBLEM pb(2);
    for (int i = 0; i < n; i++) {
        if (!(y[i] > 0.0 && w[i] > 0.0))
            continue;
        pb.design.push_back(1.0);
        pb.design.push_back(x[i] * x[i]);
        pb.obs.push_back(std::log(y[i]));
        pb.weight.push_back(w[i] * std::sqrt(y[i]));
    }
    double c[2];
    if (solve(pb, c) != 0)
        return -1;
    if (amplitude != nullptr)
        *amplitude = std::exp(c[0]);
    if (width != nullptr)
        *width = std::sqrt(-1.0 / (2.0 * c[1]));
    return 0;
}
