#include "quality/quality.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "fits/wcs.h"
#include "imgcore/keywords.h"
#include "stars/stars.h"

namespace {

const double FWHM_PER_SIGMA = 2.3548200450309493;  // 2 sqrt(2 ln 2)
const double ARCMIN_PER_RADIAN = 3437.746770784939;
const long MAX_FITTED = 60;
// A star fitted for its shape rises this far above the noise at its peak:
// fainter ones widen the scatter of the median more than they add to it.
const double MIN_PEAK_SNR = 20.0;

double nan() { return std::nan(""); }

// ---- the header ----------------------------------------------------------

bool number_key(fitsfile *f, const char *key, double *v)
{
    int status = 0;
    ffpmrk();
    ffgky(f, TDOUBLE, key, v, nullptr, &status);
    ffcmrk();
    return status == 0 && std::isfinite(*v);
}

double saturation_of(fitsfile *f)
{
    double v = 0;
    if (f == nullptr)
        return 0;
    if ((number_key(f, "SATURATE", &v) || number_key(f, "DATAMAX", &v)) && v > 0)
        return v;
    int bitpix = 0, status = 0;
    fits_get_img_equivtype(f, &bitpix, &status);
    return status == 0 && bitpix == USHORT_IMG ? 0.98 * 65535.0 : 0;
}

// Only a header with a celestial axis is asked for its centre: wcs_centre
// reports a missing WCS on standard error, and an unsolved frame is no
// error here.
bool has_wcs(fitsfile *f)
{
    char value[FLEN_VALUE] = "";
    int status = 0;
    ffpmrk();
    ffgkys(f, "CTYPE1", value, nullptr, &status);
    ffcmrk();
    return status == 0 && strstr(value, "RA") != nullptr;
}

void pointing_offset(fitsfile *f, FRAMEQUALITY *q)
{
    double ra = 0, dec = 0, mra = 0, mdec = 0;
    if (f == nullptr || !has_wcs(f) || wcs_centre(f, &ra, &dec) != 0)
        return;
    q->solved = true;
    ffpmrk();
    int found = get_mountpointing(f, &mra, &mdec);
    ffcmrk();
    if (found != 0)
        return;
    double c = std::sin(dec) * std::sin(mdec) + std::cos(dec) * std::cos(mdec) * std::cos(mra - ra);
    q->has_offset = true;
    q->offset = std::acos(std::clamp(c, -1.0, 1.0)) * ARCMIN_PER_RADIAN;
    double dra = std::remainder(mra - ra, 2 * M_PI);
    q->offset_ra = dra * std::cos(dec) * ARCMIN_PER_RADIAN;
    q->offset_dec = (mdec - dec) * ARCMIN_PER_RADIAN;
}

// ---- one star's shape ----------------------------------------------------

// A stamp of pixels round a star: offsets from its integer centre, values.
struct STAMP {
    std::vector<double> dx, dy, v;
    double cx = 0, cy = 0;
};

// Model: b + a exp(-(u^2 / sx^2 + w^2 / sy^2) / 2), with (u, w) the offset
// from (x0, y0) turned by t; the widths fitted as logarithms so that they
// stay positive. p = (b, a, x0, y0, ln sx, ln sy, t).
int residuals(const gsl_vector *p, void *data, gsl_vector *f)
{
    const STAMP &s = *(const STAMP *)data;
    double b = gsl_vector_get(p, 0), a = gsl_vector_get(p, 1);
    double x0 = gsl_vector_get(p, 2), y0 = gsl_vector_get(p, 3);
    double isx = std::exp(-gsl_vector_get(p, 4)), isy = std::exp(-gsl_vector_get(p, 5));
    double ct = std::cos(gsl_vector_get(p, 6)), st = std::sin(gsl_vector_get(p, 6));
    for (size_t i = 0; i < s.v.size(); i++) {
        double ex = s.dx[i] - x0, ey = s.dy[i] - y0;
        double u = (ex * ct + ey * st) * isx, w = (-ex * st + ey * ct) * isy;
        gsl_vector_set(f, i, b + a * std::exp(-0.5 * (u * u + w * w)) - s.v[i]);
    }
    return GSL_SUCCESS;
}

int jacobian(const gsl_vector *p, void *data, gsl_matrix *J)
{
    const STAMP &s = *(const STAMP *)data;
    double a = gsl_vector_get(p, 1);
    double x0 = gsl_vector_get(p, 2), y0 = gsl_vector_get(p, 3);
    double isx = std::exp(-gsl_vector_get(p, 4)), isy = std::exp(-gsl_vector_get(p, 5));
    double ct = std::cos(gsl_vector_get(p, 6)), st = std::sin(gsl_vector_get(p, 6));
    for (size_t i = 0; i < s.v.size(); i++) {
        double ex = s.dx[i] - x0, ey = s.dy[i] - y0;
        double ur = ex * ct + ey * st, wr = -ex * st + ey * ct;
        double u = ur * isx, w = wr * isy;
        double g = std::exp(-0.5 * (u * u + w * w)), ag = a * g;
        // d(u^2 + w^2)/2 by each parameter, times -a g
        gsl_matrix_set(J, i, 0, 1.0);
        gsl_matrix_set(J, i, 1, g);
        gsl_matrix_set(J, i, 2, ag * (u * isx * ct - w * isy * st));
        gsl_matrix_set(J, i, 3, ag * (u * isx * st + w * isy * ct));
        gsl_matrix_set(J, i, 4, ag * u * u);
        gsl_matrix_set(J, i, 5, ag * w * w);
        gsl_matrix_set(J, i, 6, -ag * (u * isx * wr - w * isy * ur));
    }
    return GSL_SUCCESS;
}

// The stamp of half-width h round (x, y); false when it leaves the plane.
bool cut_stamp(const float *plane, const long naxes[2], double x, double y, int h, STAMP *s)
{
    long cx = std::lround(x), cy = std::lround(y);
    if (cx - h < 0 || cy - h < 0 || cx + h >= naxes[0] || cy + h >= naxes[1])
        return false;
    s->cx = (double)cx;
    s->cy = (double)cy;
    for (long j = -h; j <= h; j++)
        for (long k = -h; k <= h; k++) {
            float v = plane[(cx + k) + (cy + j) * naxes[0]];
            if (!std::isfinite(v))
                return false;
            s->dx.push_back((double)k);
            s->dy.push_back((double)j);
            s->v.push_back(v);
        }
    return true;
}

// The median of the stamp's outermost ring: the start of the fit's sky.
double ring_level(const STAMP &s, int h)
{
    std::vector<double> ring;
    for (size_t i = 0; i < s.v.size(); i++)
        if (std::fabs(s.dx[i]) == h || std::fabs(s.dy[i]) == h)
            ring.push_back(s.v[i]);
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    return ring[ring.size() / 2];
}

// Fits the star; sets its FWHM and elongation and returns true when the fit
// converged on a star inside the stamp of a sensible size.
bool fit_shape(const float *plane, const long naxes[2], const STAR &star, double *fwhm,
               double *elongation)
{
    int h = std::clamp((int)std::ceil(6.0 * star.a), 6, 30);
    STAMP s;
    if (!cut_stamp(plane, naxes, star.x, star.y, h, &s))
        return false;
    const size_t n = s.v.size(), np = 7;
    double sigma0 = std::max(0.7, std::sqrt(star.a * star.b));
    double start[np] = {ring_level(s, h), star.peak, star.x - s.cx, star.y - s.cy,
                        std::log(sigma0), std::log(sigma0), 0.0};
    gsl_multifit_nlinear_fdf fdf{};
    fdf.f = residuals;
    fdf.df = jacobian;
    fdf.n = n;
    fdf.p = np;
    fdf.params = &s;
    gsl_multifit_nlinear_parameters params = gsl_multifit_nlinear_default_parameters();
    // Seven parameters: the normal equations are small and well scaled
    // near a star, and Cholesky solves them at a fraction of QR's cost.
    params.solver = gsl_multifit_nlinear_solver_cholesky;
    gsl_multifit_nlinear_workspace *w =
        gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &params, n, np);
    if (w == nullptr)
        return false;
    gsl_vector_view p0 = gsl_vector_view_array(start, np);
    gsl_multifit_nlinear_init(&p0.vector, &fdf, w);
    int info = 0;
    int status = gsl_multifit_nlinear_driver(50, 1e-8, 1e-8, 1e-8, nullptr, nullptr, &info, w);
    const gsl_vector *p = gsl_multifit_nlinear_position(w);
    double a = gsl_vector_get(p, 1), x0 = gsl_vector_get(p, 2), y0 = gsl_vector_get(p, 3);
    double sx = std::exp(gsl_vector_get(p, 4)), sy = std::exp(gsl_vector_get(p, 5));
    gsl_multifit_nlinear_free(w);
    bool good = status == GSL_SUCCESS && a > 0 && std::fabs(x0) <= 2 && std::fabs(y0) <= 2 &&
                sx > 0.3 && sy > 0.3 && sx < h && sy < h && std::isfinite(sx * sy);
    if (good) {
        *fwhm = FWHM_PER_SIGMA * std::sqrt(sx * sy);
        *elongation = std::max(sx, sy) / std::min(sx, sy);
    }
    return good;
}

// ---- which stars -----------------------------------------------------------

// True when another detected star lies within d pixels of star i. The
// list is searched through a grid of cells d wide.
struct NEIGHBOURS {
    double d;
    long cols, rows;
    std::vector<std::vector<long>> cells;

    NEIGHBOURS(const STARLIST &list, const long naxes[2], double dist) : d(dist)
    {
        cols = (long)(naxes[0] / d) + 1;
        rows = (long)(naxes[1] / d) + 1;
        cells.resize((size_t)(cols * rows));
        for (long i = 0; i < list.n; i++)
            cells[cell(list.stars[i].x, list.stars[i].y)].push_back(i);
    }
    size_t cell(double x, double y) const
    {
        long c = std::clamp((long)(x / d), 0L, cols - 1), r = std::clamp((long)(y / d), 0L, rows - 1);
        return (size_t)(c + r * cols);
    }
    bool crowded(const STARLIST &list, long i) const
    {
        const STAR &s = list.stars[i];
        long c = std::clamp((long)(s.x / d), 0L, cols - 1), r = std::clamp((long)(s.y / d), 0L, rows - 1);
        for (long rr = std::max(0L, r - 1); rr <= std::min(rows - 1, r + 1); rr++)
            for (long cc = std::max(0L, c - 1); cc <= std::min(cols - 1, c + 1); cc++)
                for (long k : cells[(size_t)(cc + rr * cols)])
                    if (k != i && std::hypot(list.stars[k].x - s.x, list.stars[k].y - s.y) < d)
                        return true;
        return false;
    }
};

double median_of(std::vector<double> v)
{
    if (v.empty())
        return nan();
    size_t m = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + m, v.end());
    double hi = v[m];
    if (v.size() % 2 == 1)
        return hi;
    return 0.5 * (hi + *std::max_element(v.begin(), v.begin() + m));
}

void measure_shapes(const float *plane, const long naxes[2], const STARLIST &list, FRAMEQUALITY *q)
{
    std::vector<double> widths, ratios;
    if (list.n == 0)
        return;
    // A neighbour inside another's fitting stamp pulls its fit: the stamps
    // are six times the median rms extent of the detections.
    std::vector<double> extents;
    for (long i = 0; i < list.n; i++)
        extents.push_back(list.stars[i].a);
    double reach = std::clamp(6.0 * median_of(extents), 6.0, 30.0) * 1.5;
    NEIGHBOURS near(list, naxes, reach);
    for (long i = 0; i < list.n && (long)widths.size() < MAX_FITTED; i++) {
        const STAR &s = list.stars[i];
        double fwhm = 0, elongation = 0;
        if (s.peak < MIN_PEAK_SNR * list.noise || near.crowded(list, i))
            continue;
        if (fit_shape(plane, naxes, s, &fwhm, &elongation)) {
            widths.push_back(fwhm);
            ratios.push_back(elongation);
        }
    }
    q->measured = (long)widths.size();
    q->fwhm = median_of(widths);
    q->elongation = median_of(ratios);
}

// ---- where to look ---------------------------------------------------------

// Planes above this many pixels are searched in nine windows of this many
// pixels in all, spread over the plane in a 3 x 3 grid (the centre, the
// edges and the corners, where tilt and coma show): a frame's quality is a
// statistic of its stars, and the detector's cost grows with the pixels.
const long SEARCH_BUDGET = 1L << 20;

// The stars of the windows merged into one list (positions in the plane),
// brightest first, the level and noise the median of the windows'.
int find_in_windows(const float *plane, const long naxes[2], const STARFIND *how, STARLIST *out,
                    double *sampled)
{
    double scale = std::sqrt((double)SEARCH_BUDGET / ((double)naxes[0] * (double)naxes[1]));
    long w = (long)(naxes[0] * scale / 3), h = (long)(naxes[1] * scale / 3);
    std::vector<float> window((size_t)(w * h));
    std::vector<STAR> stars;
    std::vector<double> levels, noises;
    *out = STARLIST{};
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) {
            long x0 = (long)((i + 0.5) * naxes[0] / 3) - w / 2, y0 = (long)((j + 0.5) * naxes[1] / 3) - h / 2;
            for (long y = 0; y < h; y++)
                memcpy(&window[(size_t)(y * w)], plane + x0 + (y0 + y) * naxes[0], (size_t)w * sizeof(float));
            long wn[2] = {w, h};
            STARLIST part{};
            int status = find_stars(window.data(), wn, how, &part);
            if (status != 0) {
                free_stars(&part);
                return status;
            }
            for (long k = 0; k < part.n; k++) {
                STAR s = part.stars[k];
                s.x += (double)x0;
                s.y += (double)y0;
                stars.push_back(s);
            }
            // A star cut by a window's edge is a star of the plane: counted,
            // though not measured.
            out->dropped_saturated += part.dropped_saturated + part.dropped_edge;
            levels.push_back(part.background);
            noises.push_back(part.noise);
            free_stars(&part);
        }
    std::sort(stars.begin(), stars.end(), [](const STAR &p, const STAR &q) { return p.flux > q.flux; });
    if (!stars.empty()) {
        out->stars = (STAR *)malloc(stars.size() * sizeof(STAR));
        if (out->stars == nullptr)
            return STARS_NO_MEMORY;
        memcpy(out->stars, stars.data(), stars.size() * sizeof(STAR));
        out->n = (long)stars.size();
    }
    out->background = median_of(levels);
    out->noise = median_of(noises);
    *sampled = 9.0 * (double)(w * h) / ((double)naxes[0] * (double)naxes[1]);
    return 0;
}

int find_frame_stars(const float *plane, const long naxes[2], const STARFIND *how, STARLIST *list,
                     double *sampled)
{
    *sampled = 1.0;
    if (naxes[0] > 0 && naxes[1] > 0 && naxes[0] > SEARCH_BUDGET / naxes[1] && naxes[0] >= 64 &&
        naxes[1] >= 64) {
        try {
            return find_in_windows(plane, naxes, how, list, sampled);
        } catch (const std::bad_alloc &) {
            return STARS_NO_MEMORY;
        }
    }
    return find_stars(plane, naxes, how, list);
}

}  // namespace

int frame_quality(const float *plane, const long naxes[2], fitsfile *header, FRAMEQUALITY *q)
{
    *q = FRAMEQUALITY{};
    q->sky = q->noise = q->fwhm = q->elongation = nan();
    pointing_offset(header, q);
    STARFIND how = default_starfind();
    how.saturation = saturation_of(header);
    STARLIST list{};
    double sampled = 1.0;
    int status = find_frame_stars(plane, naxes, &how, &list, &sampled);
    if (status != 0) {
        free_stars(&list);
        return status == STARS_NO_MEMORY ? QUALITY_NO_MEMORY
               : status == STARS_BAD_INPUT ? QUALITY_BAD_INPUT : status;
    }
    q->sky = list.background;
    q->noise = list.noise;
    q->sampled = sampled;
    q->stars = std::lround((double)(list.n + list.dropped_saturated) / sampled);
    gsl_error_handler_t *old = gsl_set_error_handler_off();
    try {
        measure_shapes(plane, naxes, list, q);
    } catch (const std::bad_alloc &) {
        status = QUALITY_NO_MEMORY;
    }
    gsl_set_error_handler(old);
    free_stars(&list);
    return status;
}

QUALITYLIMITS night_limits(const FRAMEQUALITY *frames, long n)
{
    std::vector<double> widths, ratios, counts;
    for (long i = 0; i < n; i++) {
        if (std::isfinite(frames[i].fwhm))
            widths.push_back(frames[i].fwhm);
        if (std::isfinite(frames[i].elongation))
            ratios.push_back(frames[i].elongation);
        if (std::isfinite(frames[i].sky))
            counts.push_back((double)frames[i].stars);
    }
    QUALITYLIMITS limits{};
    if (!widths.empty())
        limits.max_fwhm = 1.5 * median_of(widths);
    if (!ratios.empty())
        limits.max_elongation = std::max(1.3, 1.15 * median_of(ratios));
    if (!counts.empty())
        limits.min_stars = (long)std::ceil(0.5 * median_of(counts));
    return limits;
}

int quality_exceeds(const FRAMEQUALITY *q, const QUALITYLIMITS *limits)
{
    int flags = 0;
    if (limits->max_fwhm > 0 && !(q->fwhm <= limits->max_fwhm))
        flags |= QUALITY_FWHM;
    if (limits->max_elongation > 0 && !(q->elongation <= limits->max_elongation))
        flags |= QUALITY_ELONGATION;
    if (limits->min_stars > 0 && q->stars < limits->min_stars)
        flags |= QUALITY_STARS;
    return flags;
}

std::string quality_flag_text(int flags)
{
    std::string text;
    const char *names[] = {"FWHM", "elongation", "stars"};
    for (int bit = 0; bit < 3; bit++)
        if (flags & (1 << bit))
            text += (text.empty() ? "" : ", ") + std::string(names[bit]);
    return text;
}
