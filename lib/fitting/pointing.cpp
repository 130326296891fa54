#include "fitting/pointing.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_multifit.h>

#include <cmath>
#include <cstring>

namespace {

const double pi = 3.14159265358979323846;
const double arcsec_per_rad = 206264.80624709636;

const char *const term_names[TERM_COUNT] = {"IH", "ID", "CH", "NP", "MA", "ME", "TF", "FO", "DAF"};

// Below this ratio of the smallest to the largest singular value of the
// column-balanced design two terms are the same function of these points.
const double degenerate_ratio = 1e-9;

// GSL's handler ends the program; the fit reports instead.
struct GSL_QUIET {
    gsl_error_handler_t *old = gsl_set_error_handler_off();
    ~GSL_QUIET() { gsl_set_error_handler(old); }
};

struct AXES_TRIG {
    double sh, ch, sd, cd, td, sp, cp;
    bool flipped;
};

// The sines and cosines of the mechanical axes of the true place (ha, dec)
// on the pier side flipped, once for all terms.
AXES_TRIG axes_trig(double lat, double ha, double dec, bool flipped)
{
    double h = flipped ? ha + pi : ha, d = flipped ? pi - dec : dec;
    return {sin(h), cos(h), sin(d), cos(d), tan(d), sin(lat), cos(lat), flipped};
}

// The term's formula on the mechanical axes (h, d): where the telescope
// really points less where the mount reads, in hour angle and declination,
// for a term of 1, as P. T. Wallace gives the standard equatorial terms in
// "TPOINT - a Telescope Pointing Analysis System" (Starlink User Note 100).
// In that sense MA > 0 is the mount's pole east of the true pole, ME > 0
// the mount's pole below it, TF > 0 a tube that sags.
void mechanical_parts(int term, const AXES_TRIG &a, double *dh, double *dd)
{
    *dh = 0;
    *dd = 0;
    switch (term) {
    case TERM_IH: *dh = -1; break;
    case TERM_ID: *dd = -1; break;
    case TERM_CH: *dh = -1 / a.cd; break;
    case TERM_NP: *dh = -a.td; break;
    case TERM_MA:
        *dh = -a.ch * a.td;
        *dd = a.sh;
        break;
    case TERM_ME:
        *dh = a.sh * a.td;
        *dd = a.ch;
        break;
    case TERM_TF:
        *dh = a.cp * a.sh / a.cd;
        *dd = a.cp * a.ch * a.sd - a.sp * a.cd;
        break;
    case TERM_FO: *dd = a.ch; break;
    case TERM_DAF: *dh = -(a.cp * a.ch + a.sp * a.td); break;
    default: break;
    }
}

// The term's parts on the sky: the mechanical declination runs the other
// way on the flipped side.
void sky_parts(int term, const AXES_TRIG &a, double *dh, double *dd)
{
    mechanical_parts(term, a, dh, dd);
    if (a.flipped)
        *dd = -*dd;
}

bool terms_valid(const int *terms, int nterms)
{
    if (terms == nullptr || nterms < 1 || nterms > TERM_COUNT)
        return false;
    bool seen[TERM_COUNT] = {};
    for (int k = 0; k < nterms; k++) {
        if (terms[k] < 0 || terms[k] >= TERM_COUNT || seen[terms[k]])
            return false;
        seen[terms[k]] = true;
    }
    return true;
}

// The terms (named, blank-separated) that the weighted design x (rows of
// nterms) cannot separate, or "" when it can.
std::string inseparable_terms(const std::vector<double> &x, const std::vector<double> &w,
                              const int *terms, int nterms)
{
    size_t rows = w.size();
    gsl_matrix *a = gsl_matrix_alloc(rows, nterms);
    gsl_matrix *v = gsl_matrix_alloc(nterms, nterms);
    gsl_vector *s = gsl_vector_alloc(nterms), *work = gsl_vector_alloc(nterms);
    std::vector<char> named(nterms, 0);
    for (int k = 0; k < nterms; k++) {
        double norm = 0;
        for (size_t r = 0; r < rows; r++)
            norm += w[r] * x[r * nterms + k] * x[r * nterms + k];
        norm = sqrt(norm);
        if (!(norm > 0) || !std::isfinite(norm))
            named[k] = 1;
        for (size_t r = 0; r < rows; r++)
            gsl_matrix_set(a, r, k, named[k] ? 0 : sqrt(w[r]) * x[r * nterms + k] / norm);
    }
    bool solved;
    {
        GSL_QUIET quiet;
        solved = gsl_linalg_SV_decomp(a, v, s, work) == GSL_SUCCESS;
    }
    double largest = gsl_vector_get(s, 0);
    for (int j = 0; j < nterms; j++) {
        if (solved && largest > 0 && gsl_vector_get(s, j) >= degenerate_ratio * largest)
            continue;
        for (int k = 0; k < nterms; k++)
            if (!solved || fabs(gsl_matrix_get(v, k, j)) > 0.05)
                named[k] = 1;
    }
    gsl_matrix_free(a);
    gsl_matrix_free(v);
    gsl_vector_free(s);
    gsl_vector_free(work);
    std::string list;
    for (int k = 0; k < nterms; k++) {
        if (!named[k])
            continue;
        if (!list.empty())
            list += ' ';
        list += term_names[terms[k]];
    }
    return list;
}

// Weighted least squares of the design; coef and error per term, arcsec.
// GSL balances the columns and drops the singular values below
// degenerate_ratio of the largest: false when it drops any (the points
// cannot separate some terms) or the solve fails.
bool solve(const std::vector<double> &x, const std::vector<double> &y,
           const std::vector<double> &w, int nterms, std::vector<double> *coef,
           std::vector<double> *error)
{
    size_t rows = w.size();
    gsl_matrix *xm = gsl_matrix_alloc(rows, nterms);
    gsl_vector *yv = gsl_vector_alloc(rows), *wv = gsl_vector_alloc(rows);
    gsl_vector *c = gsl_vector_alloc(nterms);
    gsl_matrix *cov = gsl_matrix_alloc(nterms, nterms);
    gsl_multifit_linear_workspace *work = gsl_multifit_linear_alloc(rows, nterms);
    for (size_t r = 0; r < rows; r++) {
        for (int k = 0; k < nterms; k++)
            gsl_matrix_set(xm, r, k, x[r * nterms + k]);
        gsl_vector_set(yv, r, y[r]);
        gsl_vector_set(wv, r, w[r]);
    }
    double chisq = 0;
    size_t rank = 0;
    int status;
    {
        GSL_QUIET quiet;
        status = gsl_multifit_wlinear_tsvd(xm, wv, yv, degenerate_ratio, c, cov, &chisq, &rank,
                                           work);
    }
    // The weights carry no scale of their own: the errors come from the
    // scatter of the residuals, per degree of freedom.
    double variance = chisq / (double)(rows - nterms);
    coef->assign(nterms, 0);
    error->assign(nterms, 0);
    for (int k = 0; k < nterms; k++) {
        (*coef)[k] = gsl_vector_get(c, k);
        (*error)[k] = sqrt(gsl_matrix_get(cov, k, k) * variance);
    }
    gsl_multifit_linear_free(work);
    gsl_matrix_free(cov);
    gsl_vector_free(c);
    gsl_vector_free(wv);
    gsl_vector_free(yv);
    gsl_matrix_free(xm);
    return status == GSL_SUCCESS && rank == (size_t)nterms;
}

// Residuals of every observation, the sky RMS before and after and the
// population standard deviation over the used ones.
void residuals(const POINTOBS *obs, int n, const int *terms, int nterms, double lat,
               POINTFIT *fit)
{
    fit->before_x.assign(n, 0);
    fit->before_y.assign(n, 0);
    fit->after_x.assign(n, 0);
    fit->after_y.assign(n, 0);
    double sum_before = 0, sum_after = 0;
    fit->used = 0;
    for (int i = 0; i < n; i++) {
        double dh, dd, mh, md;
        pointing_offsets(&obs[i], &dh, &dd);
        pointing_model(terms, fit->coef.data(), nterms, lat, obs[i].ha, obs[i].dec,
                       obs[i].flipped, &mh, &md);
        double cd = cos(obs[i].dec);
        fit->before_x[i] = dh * cd;
        fit->before_y[i] = dd;
        fit->after_x[i] = (dh - mh) * cd;
        fit->after_y[i] = dd - md;
        if (fit->rejected[i])
            continue;
        fit->used++;
        sum_before += fit->before_x[i] * fit->before_x[i] + fit->before_y[i] * fit->before_y[i];
        sum_after += fit->after_x[i] * fit->after_x[i] + fit->after_y[i] * fit->after_y[i];
    }
    fit->rms_before = sqrt(sum_before / fit->used);
    fit->rms_after = sqrt(sum_after / fit->used);
    // Two equations per point, one degree of freedom per term.
    fit->psd = sqrt(sum_after / (fit->used - 0.5 * nterms));
}

// The observations beyond ksigma population standard deviations.
std::vector<int> beyond(const POINTFIT &fit, double ksigma)
{
    std::vector<int> out;
    double limit = ksigma * fit.psd;
    for (size_t i = 0; i < fit.rejected.size(); i++)
        if (!fit.rejected[i] && std::hypot(fit.after_x[i], fit.after_y[i]) > limit)
            out.push_back((int)i);
    return out;
}

}  // namespace

const char *pointing_term_name(int term)
{
    return term >= 0 && term < TERM_COUNT ? term_names[term] : "";
}

int pointing_term_find(const char *name)
{
    for (int k = 0; name != nullptr && k < TERM_COUNT; k++)
        if (strcmp(name, term_names[k]) == 0)
            return k;
    return -1;
}

void pointing_term_parts(int term, double lat, double ha, double dec, bool flipped, double *dh,
                         double *ddec)
{
    sky_parts(term, axes_trig(lat, ha, dec, flipped), dh, ddec);
}

void pointing_model(const int *terms, const double *coef, int nterms, double lat, double ha,
                    double dec, bool flipped, double *dh, double *ddec)
{
    AXES_TRIG a = axes_trig(lat, ha, dec, flipped);
    *dh = 0;
    *ddec = 0;
    for (int k = 0; k < nterms; k++) {
        double ph, pd;
        sky_parts(terms[k], a, &ph, &pd);
        *dh += coef[k] * ph;
        *ddec += coef[k] * pd;
    }
}

void pointing_offsets(const POINTOBS *obs, double *dh, double *ddec)
{
    double h = obs->ha - obs->mount_ha;
    h -= 2 * pi * floor(h / (2 * pi) + 0.5);
    *dh = h * arcsec_per_rad;
    *ddec = (obs->dec - obs->mount_dec) * arcsec_per_rad;
}

int pointing_design(const POINTOBS *obs, int n, const std::vector<char> &rejected,
                    const int *terms, int nterms, double lat, std::vector<double> *x,
                    std::vector<double> *y, std::vector<double> *w)
{
    x->clear();
    y->clear();
    w->clear();
    for (int i = 0; i < n; i++) {
        if (rejected[i])
            continue;
        double dh, dd;
        pointing_offsets(&obs[i], &dh, &dd);
        std::vector<double> rh(nterms), rd(nterms);
        AXES_TRIG a = axes_trig(lat, obs[i].ha, obs[i].dec, obs[i].flipped);
        for (int k = 0; k < nterms; k++)
            sky_parts(terms[k], a, &rh[k], &rd[k]);
        double cd = cos(obs[i].dec);
        x->insert(x->end(), rh.begin(), rh.end());
        y->push_back(dh);
        w->push_back(cd * cd);
        x->insert(x->end(), rd.begin(), rd.end());
        y->push_back(dd);
        w->push_back(1);
    }
    return (int)y->size();
}

int pointing_fit(const POINTOBS *obs, int n, const int *terms, int nterms, double lat,
                 double ksigma, POINTFIT *fit)
{
    if (obs == nullptr || fit == nullptr || n < 0 || !terms_valid(terms, nterms))
        return POINTFIT_BAD_INPUT;
    if (n < nterms)
        return POINTFIT_TOO_FEW;
    fit->rejected.assign(n, 0);
    fit->degenerate.clear();
    std::vector<double> x, y, w;
    pointing_design(obs, n, fit->rejected, terms, nterms, lat, &x, &y, &w);
    if (!solve(x, y, w, nterms, &fit->coef, &fit->error)) {
        fit->degenerate = inseparable_terms(x, w, terms, nterms);
        // At the edge of the tolerance the two scalings can disagree: then
        // no term is singled out.
        for (int k = 0; fit->degenerate.empty() && k < nterms; k++)
            fit->degenerate += std::string(k > 0 ? " " : "") + term_names[terms[k]];
        return POINTFIT_DEGENERATE;
    }
    for (;;) {
        residuals(obs, n, terms, nterms, lat, fit);
        if (ksigma <= 0)
            return POINTFIT_OK;
        std::vector<int> out = beyond(*fit, ksigma);
        if (out.empty() || fit->used - (int)out.size() < nterms)
            return POINTFIT_OK;
        POINTFIT next = *fit;
        for (int i : out)
            next.rejected[i] = 1;
        pointing_design(obs, n, next.rejected, terms, nterms, lat, &x, &y, &w);
        // A set that rejection would make degenerate keeps its last fit.
        if (!solve(x, y, w, nterms, &next.coef, &next.error))
            return POINTFIT_OK;
        *fit = next;
    }
}
