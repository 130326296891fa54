#include "register/match.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Brightest stars whose triangles are formed: 25 give 2300 triangles, as
// many as a frame shifted by a fraction of its width still shares plenty of.
const long TRIANGLE_STARS = 25;
// Stars of each list the final transform pairs up.
const long PAIR_STARS = 300;
// Triangles whose shortest side is below this fraction of the longest
// have ill-defined shapes; shapes match within this distance.
const double MIN_SIDE_RATIO = 0.15, SHAPE_TOLERANCE = 0.006;

struct TRIANGLE {
    double u, v;  // second and third side over the longest
    int vertex[3];  // opposite the longest, middle and shortest side
    bool clockwise;
};

struct PT {
    double x, y;
};

std::vector<PT> brightest(const STARLIST *l, long n)
{
    std::vector<PT> p;
    for (long k = 0; k < l->n && k < n; k++)
        p.push_back({l->stars[k].x, l->stars[k].y});
    return p;
}

double dist(const PT &a, const PT &b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

std::vector<TRIANGLE> triangles(const std::vector<PT> &p)
{
    std::vector<TRIANGLE> t;
    int n = (int)p.size();
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            for (int k = j + 1; k < n; k++) {
                // side s[q] is opposite vertex v[q]
                int v[3] = {i, j, k};
                double s[3] = {dist(p[j], p[k]), dist(p[i], p[k]), dist(p[i], p[j])};
                int o[3] = {0, 1, 2};
                std::sort(o, o + 3, [&](int a, int b) { return s[a] > s[b]; });
                if (!(s[o[0]] > 0) || s[o[2]] < MIN_SIDE_RATIO * s[o[0]])
                    continue;
                TRIANGLE tr{};
                tr.u = s[o[1]] / s[o[0]];
                tr.v = s[o[2]] / s[o[0]];
                for (int q = 0; q < 3; q++)
                    tr.vertex[q] = v[o[q]];
                const PT &a = p[tr.vertex[0]], &b = p[tr.vertex[1]], &c = p[tr.vertex[2]];
                tr.clockwise = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) < 0;
                t.push_back(tr);
            }
    std::sort(t.begin(), t.end(), [](const TRIANGLE &a, const TRIANGLE &b) { return a.u < b.u; });
    return t;
}

// Least-squares affine transform of pairs (from -> to); false when the
// pairs do not fix one.
bool fit_affine(const std::vector<PT> &from, const std::vector<PT> &to, double a[6])
{
    size_t n = from.size();
    if (n < 3)
        return false;
    double mx = 0, my = 0;
    for (const PT &p : from) {
        mx += p.x;
        my += p.y;
    }
    mx /= n;
    my /= n;
    double sxx = 0, sxy = 0, syy = 0, bx[3] = {0, 0, 0}, by[3] = {0, 0, 0};
    for (size_t k = 0; k < n; k++) {
        double x = from[k].x - mx, y = from[k].y - my;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
        bx[0] += to[k].x;
        bx[1] += x * to[k].x;
        bx[2] += y * to[k].x;
        by[0] += to[k].y;
        by[1] += x * to[k].y;
        by[2] += y * to[k].y;
    }
    double det = sxx * syy - sxy * sxy;
    if (!(std::fabs(det) > 1e-9 * (sxx * syy + 1e-30)))
        return false;
    double a1 = (bx[1] * syy - bx[2] * sxy) / det, a2 = (bx[2] * sxx - bx[1] * sxy) / det;
    double b1 = (by[1] * syy - by[2] * sxy) / det, b2 = (by[2] * sxx - by[1] * sxy) / det;
    a[1] = a1;
    a[2] = a2;
    a[0] = bx[0] / n - a1 * mx - a2 * my;
    a[4] = b1;
    a[5] = b2;
    a[3] = by[0] / n - b1 * mx - b2 * my;
    return true;
}

PT apply(const double a[6], const PT &p)
{
    return {a[0] + a[1] * p.x + a[2] * p.y, a[3] + a[4] * p.x + a[5] * p.y};
}

// The votes of every pair of triangles of one shape and orientation for
// the star pairs at their corresponding vertices.
std::vector<int> vote(const std::vector<TRIANGLE> &rt, const std::vector<TRIANGLE> &ft, size_t nr,
                      size_t nf)
{
    std::vector<int> votes(nr * nf, 0);
    for (const TRIANGLE &f : ft) {
        auto lo = std::lower_bound(rt.begin(), rt.end(), f.u - SHAPE_TOLERANCE,
                                   [](const TRIANGLE &t, double u) { return t.u < u; });
        for (auto it = lo; it != rt.end() && it->u <= f.u + SHAPE_TOLERANCE; ++it) {
            if (std::fabs(it->v - f.v) > SHAPE_TOLERANCE || it->clockwise != f.clockwise)
                continue;
            for (int q = 0; q < 3; q++)
                votes[(size_t)it->vertex[q] * nf + (size_t)f.vertex[q]]++;
        }
    }
    return votes;
}

// The pairs whose votes stand out: for each reference star its best frame
// star, kept when that is also the frame star's best and has some votes.
void best_pairs(const std::vector<int> &votes, size_t nr, size_t nf, const std::vector<PT> &r,
                const std::vector<PT> &f, std::vector<PT> *from, std::vector<PT> *to,
                std::vector<int> *weight)
{
    for (size_t i = 0; i < nr; i++) {
        size_t best = 0;
        for (size_t j = 1; j < nf; j++)
            if (votes[i * nf + j] > votes[i * nf + best])
                best = j;
        int v = votes[i * nf + best];
        if (v < 2)
            continue;
        bool mutual = true;
        for (size_t k = 0; k < nr; k++)
            if (k != i && votes[k * nf + best] >= v)
                mutual = false;
        if (!mutual)
            continue;
        from->push_back(r[i]);
        to->push_back(f[best]);
        weight->push_back(v);
    }
}

// Drops the worst pair until every residual is below limit; false when
// fewer than 3 pairs are left.
bool reject_outliers(std::vector<PT> *from, std::vector<PT> *to, double limit, double a[6])
{
    while (from->size() >= 3) {
        if (!fit_affine(*from, *to, a))
            return false;
        size_t worst = 0;
        double wd = -1;
        for (size_t k = 0; k < from->size(); k++) {
            double d = dist(apply(a, (*from)[k]), (*to)[k]);
            if (d > wd) {
                wd = d;
                worst = k;
            }
        }
        if (wd <= limit)
            return true;
        from->erase(from->begin() + (long)worst);
        to->erase(to->begin() + (long)worst);
    }
    return false;
}

// Every reference star paired with the frame star nearest to its place
// under a, when within limit; returns the rms of those pairs.
double pair_all(const std::vector<PT> &r, const std::vector<PT> &f, const double a[6], double limit,
                std::vector<PT> *from, std::vector<PT> *to)
{
    from->clear();
    to->clear();
    std::vector<char> taken(f.size(), 0);
    double ss = 0;
    for (const PT &p : r) {
        PT q = apply(a, p);
        size_t best = f.size();
        double bd = limit;
        for (size_t j = 0; j < f.size(); j++) {
            double d = dist(q, f[j]);
            if (d < bd && !taken[j]) {
                bd = d;
                best = j;
            }
        }
        if (best == f.size())
            continue;
        taken[best] = 1;
        from->push_back(p);
        to->push_back(f[best]);
        ss += bd * bd;
    }
    return from->empty() ? 0 : std::sqrt(ss / (double)from->size());
}

}  // namespace

int match_stars(const STARLIST *ref, const STARLIST *frame, long min_pairs, STARMATCH *m,
                const char **why)
{
    *m = STARMATCH{};
    std::vector<PT> rt = brightest(ref, TRIANGLE_STARS), ft = brightest(frame, TRIANGLE_STARS);
    if (rt.size() < 3 || ft.size() < 3) {
        *why = "too few stars to match";
        return -1;
    }
    std::vector<TRIANGLE> rtri = triangles(rt), ftri = triangles(ft);
    std::vector<int> votes = vote(rtri, ftri, rt.size(), ft.size());
    std::vector<PT> from, to;
    std::vector<int> weight;
    best_pairs(votes, rt.size(), ft.size(), rt, ft, &from, &to, &weight);
    double a[6];
    if (!reject_outliers(&from, &to, 2.0, a)) {
        *why = "no triangle of stars matches the reference's";
        return -1;
    }
    std::vector<PT> rall = brightest(ref, PAIR_STARS), fall = brightest(frame, PAIR_STARS);
    double rms = 0;
    for (int round = 0; round < 3; round++) {
        rms = pair_all(rall, fall, a, 1.5, &from, &to);
        if (!fit_affine(from, to, a))
            break;
    }
    rms = pair_all(rall, fall, a, 1.5, &from, &to);
    for (int k = 0; k < 6; k++)
        m->affine[k] = a[k];
    m->pairs = (long)from.size();
    m->rms = rms;
    m->scale = std::sqrt(std::fabs(a[1] * a[5] - a[2] * a[4]));
    m->rotation = std::atan2(a[4] - a[2], a[1] + a[5]);
    if (m->pairs < min_pairs) {
        *why = "too few stars pair up with the reference's";
        return -1;
    }
    if (!(rms < 1.0) || !(std::fabs(m->scale - 1.0) < 0.1)) {
        *why = "its stars do not fit the reference's under one transform";
        return -1;
    }
    return 0;
}
