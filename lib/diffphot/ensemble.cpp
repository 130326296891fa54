// The comparison-star ensemble; see ensemble.h.
#include "diffphot/ensemble.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imgcore/text.h"

namespace {

// Read-only views of the caller's arrays, with one row of nframes values per comparison.
struct NIGHT {
    const double *mag, *err, *time;
    int ncomp, nframes;
    double m(int i, int f) const { return mag[(size_t)i * nframes + f]; }
    double e(int i, int f) const { return err[(size_t)i * nframes + f]; }
};

// The vector is taken by copy because nth_element reorders it. For an even count, the result is
// the mean of element h and the largest value below it; {1, 4, 2, 3} gives (3 + 2) / 2 = 2.5.
double median_of(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + h, v.end());
    double hi = v[h];
    if (v.size() % 2 == 1)
        return hi;
    return 0.5 * (hi + *std::max_element(v.begin(), v.begin() + h));
}

// The weighted mean offset from their medians of the used comparisons
// other than skip measured in frame f; NaN without any.
double others_offset(const NIGHT &n, const std::vector<COMPSTAT> &s, int skip, int f)
{
    double sw = 0, swm = 0;
    for (int j = 0; j < n.ncomp; j++)
        if (j != skip && s[j].used && std::isfinite(n.m(j, f))) {
            sw += s[j].weight;
            swm += s[j].weight * (n.m(j, f) - s[j].median_mag);
        }
    return sw > 0 ? swm / sw : NAN;
}

// Scatter and trend of comparison i against the others.
void score(const NIGHT &n, std::vector<COMPSTAT> &s, int i)
{
    std::vector<double> t, r;
    for (int f = 0; f < n.nframes; f++) {
        double o = others_offset(n, s, i, f);
        // Frames where either the comparison or the rest of the ensemble is missing are skipped.
        if (std::isfinite(n.m(i, f)) && std::isfinite(o)) {
            t.push_back(n.time[f]);
            r.push_back(n.m(i, f) - s[i].median_mag - o);
        }
    }
    size_t k = r.size();
    s[i].scatter = s[i].slope = s[i].slope_sigma = NAN;
    // With fewer than three residuals, scatter and trend stay NaN; the slope error divides by k -
    // 2.
    if (k < 3)
        return;
    double mt = 0, mr = 0;
    for (size_t q = 0; q < k; q++) {
        mt += t[q];
        mr += r[q];
    }
    mt /= k;
    mr /= k;
    double stt = 0, str = 0, ss = 0;
    for (size_t q = 0; q < k; q++) {
        stt += (t[q] - mt) * (t[q] - mt);
        str += (t[q] - mt) * (r[q] - mr);
        ss += (r[q] - mr) * (r[q] - mr);
    }
    s[i].scatter = std::sqrt(ss / k);
    // When all times are equal there is no spread to fit, so the slope and its error stay NaN.
    if (stt > 0) {
        double slope = str / stt, rss = 0;
        for (size_t q = 0; q < k; q++) {
            double d = r[q] - mr - slope * (t[q] - mt);
            rss += d * d;
        }
        s[i].slope = slope;
        // The standard error of a least-squares slope is sqrt(residual variance / sum of squared
        // time deviations).
        s[i].slope_sigma = std::sqrt(rss / (double)(k - 2) / stt);
    }
}

void set_weights(const NIGHT &n, std::vector<COMPSTAT> &s, bool from_scatter)
{
    double total = 0;
    for (int i = 0; i < n.ncomp; i++) {
        s[i].weight = 0;
        if (!s[i].used)
            continue;
        double var = 0;
        if (from_scatter && s[i].scatter > 0) {
            var = s[i].scatter * s[i].scatter;
        } else {
            int c = 0;
            for (int f = 0; f < n.nframes; f++)
                if (std::isfinite(n.m(i, f))) {
                    var += n.e(i, f) * n.e(i, f);
                    c++;
                }
            var = c > 0 ? var / c : 0;
        }
        // A zero variance gets weight 1 rather than an infinite one. After normalisation, raw
        // variances of 0.01 and 0.04 give weights 0.8 and 0.2, and left-out comparisons get 0.
        s[i].weight = var > 0 ? 1.0 / var : 1.0;
        total += s[i].weight;
    }
    for (int i = 0; i < n.ncomp; i++)
        s[i].weight = total > 0 ? s[i].weight / total : 0;
}

int count_used(const std::vector<COMPSTAT> &s)
{
    int c = 0;
    for (const COMPSTAT &x : s)
        c += x.used;
    return c;
}

// The rms photometric error of comparison i over its frames; 1 when its
// errors say nothing, so that its scatter counts as it is.
double expected_error(const NIGHT &n, int i)
{
    double sum = 0;
    int c = 0;
    for (int f = 0; f < n.nframes; f++)
        if (std::isfinite(n.m(i, f)) && std::isfinite(n.e(i, f))) {
            sum += n.e(i, f) * n.e(i, f);
            c++;
        }
    return c > 0 && sum > 0 ? std::sqrt(sum / c) : 1.0;
}

// The worst comparison beyond the limits, or -1.
int worst_outlier(const NIGHT &n, std::vector<COMPSTAT> &s, double k, std::string *reason)
{
    // Scatter in units of the comparison's own errors, so that a fainter
    // (noisier) comparison is weighted down rather than taken for a variable.
    std::vector<double> ratios, scatters;
    for (int i = 0; i < n.ncomp; i++)
        if (s[i].used && std::isfinite(s[i].scatter)) {
            ratios.push_back(s[i].scatter / expected_error(n, i));
            scatters.push_back(s[i].scatter);
        }
    double med = median_of(scatters), med_ratio = median_of(ratios);
    // With no finite scatters, or a non-positive median, nothing can be ranked, so no comparison
    // is removed.
    if (!(med > 0) || !(med_ratio > 0))
        return -1;
    double t0 = *std::min_element(n.time, n.time + n.nframes);
    double span = *std::max_element(n.time, n.time + n.nframes) - t0;
    int worst = -1;
    double worst_ratio = 0;
    for (int i = 0; i < n.ncomp; i++) {
        if (!s[i].used || !std::isfinite(s[i].scatter))
            continue;
        double ratio = s[i].scatter / expected_error(n, i) / med_ratio;
        // A trend counts when its drift over the whole night exceeds k median scatters and the
        // slope is above five standard errors.
        bool trend = std::isfinite(s[i].slope) && s[i].slope_sigma > 0 &&
                     std::fabs(s[i].slope * span) > k * med &&
                     std::fabs(s[i].slope) > 5.0 * s[i].slope_sigma;
        // Candidates rank by max(ratio, k), so a trend-only star scores k and loses to any scatter
        // outlier. With k = 3, a ratio of 4 beats a trend. On equal scores the later index wins.
        if ((ratio > k || trend) && std::max(ratio, k) >= worst_ratio) {
            worst = i;
            worst_ratio = std::max(ratio, k);
            *reason = ratio > k ? format_text("scatter %.4f mag, %.1f times the median for "
                                              "its errors", s[i].scatter, ratio)
                                : format_text("trend of %+.4f mag over the night",
                                              s[i].slope * span);
        }
    }
    return worst;
}

void combine(const NIGHT &n, const std::vector<COMPSTAT> &s, double *ens, double *ens_err)
{
    double zero = 0;
    // Weights sum to 1 over the used comparisons, so zero is their weighted mean median.
    for (int i = 0; i < n.ncomp; i++)
        if (s[i].used)
            zero += s[i].weight * s[i].median_mag;
    for (int f = 0; f < n.nframes; f++) {
        double sw = 0, swm = 0, sve = 0;
        for (int i = 0; i < n.ncomp; i++)
            if (s[i].used && std::isfinite(n.m(i, f))) {
                sw += s[i].weight;
                swm += s[i].weight * (n.m(i, f) - s[i].median_mag);
                sve += s[i].weight * s[i].weight * n.e(i, f) * n.e(i, f);
            }
        // The weights are renormalised over the comparisons measured in frame f. With two
        // comparisons of weight 0.5 and one missing, the offset is the other's alone.
        ens[f] = sw > 0 ? zero + swm / sw : NAN;
        // The error propagates each magnitude error through the renormalised weights: sqrt(sum w^2
        // e^2) / sum w.
        ens_err[f] = sw > 0 ? std::sqrt(sve) / sw : NAN;
    }
}

}  // namespace

int build_ensemble(const double *mag, const double *err, const double *time, int ncomp,
                   int nframes, double k, COMPSTAT *stats, double *ens, double *ens_err)
{
    NIGHT n{mag, err, time, ncomp, nframes};
    std::vector<COMPSTAT> s((size_t)ncomp);
    for (int i = 0; i < ncomp; i++) {
        std::vector<double> m;
        for (int f = 0; f < nframes; f++)
            if (std::isfinite(n.m(i, f)))
                m.push_back(n.m(i, f));
        s[i].frames = (int)m.size();
        s[i].median_mag = median_of(m);
        // At least three finite magnitudes are needed, matching score's minimum.
        s[i].used = m.size() >= 3;
        if (!s[i].used)
            s[i].reason = format_text("measured in only %d frames", s[i].frames);
    }
    set_weights(n, s, false);
    // Each pass rescores every comparison, because removing one changes the others' offsets. One
    // comparison is dropped per pass until none exceeds the limits or fewer than three remain.
    for (;;) {
        for (int i = 0; i < ncomp; i++)
            score(n, s, i);
        std::string reason;
        int worst = count_used(s) >= 3 ? worst_outlier(n, s, k, &reason) : -1;
        if (worst < 0)
            break;
        s[worst].used = false;
        s[worst].reason = reason;
        set_weights(n, s, false);
    }
    // Scatter weights once the varying stars are out, so that a
    // comparison noisier than its errors say counts for less.
    set_weights(n, s, nframes >= 10);
    // Rescoring after the final weights makes the returned scatters and trends match the ensemble
    // actually combined.
    for (int i = 0; i < ncomp; i++)
        score(n, s, i);
    combine(n, s, ens, ens_err);
    // stats must hold ncomp entries.
    std::copy(s.begin(), s.end(), stats);
    return count_used(s);
}
