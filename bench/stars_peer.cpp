// The star detector (stars/stars.h, over sep) against one built from
// imgcore's own photometry (median sky, rms of the low side, local maxima,
// centroid2d and aperture_photom), on frames of 2048 x 1536 and 4096 x 4096
// with planted stars whose positions are known: how many of the stars with
// a signal-to-noise ratio above 10 each finds, how many detections match
// no star, the rms position error of the matched stars (all, and those
// above SNR 50), and the best time of three runs; and the detections on a
// frame of noise alone. The figures decided
// which of the two the suite's detector is built on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "imgcore/photometry.h"
#include "imgcore/stats.h"
#include "skyframe/skyframe.h"
#include "stars/stars.h"

namespace {

struct FOUND {
    double x, y, flux;
};

struct TRUTH {
    double x, y, flux, snr;
};

struct SCORE {
    long wanted = 0, found = 0, spurious = 0;
    double rms_all = 0, rms_bright = 0;
    double seconds = 1e30;
};

// The imgcore variant: every local maximum 5 sigma above the median sky
// with at least 5 of its 3 x 3 pixels 2.5 sigma above it, recentred three
// times with centroid2d and measured with an annulus sky.
std::vector<FOUND> imgcore_detect(float *plane, long naxes[2])
{
    float sky = estimate_skylevel(plane, naxes, 0, 0);
    float rms = rms_sky(plane, naxes, sky, 0);
    float hi = sky + 5 * rms, lo = sky + 2.5f * rms;
    long w = naxes[0], h = naxes[1];
    std::vector<FOUND> out;
    const long border = 12;
    for (long y = border; y < h - border; y++) {
        for (long x = border; x < w - border; x++) {
            float v = plane[x + y * w];
            if (v <= hi)
                continue;
            bool peak = true;
            int above = 0;
            for (long dy = -1; dy <= 1 && peak; dy++)
                for (long dx = -1; dx <= 1; dx++) {
                    float u = plane[x + dx + (y + dy) * w];
                    if ((dx || dy) && (u > v || (u == v && (dy < 0 || (dy == 0 && dx < 0)))))
                        peak = false;
                    above += u > lo;
                }
            if (!peak || above < 5)
                continue;
            double pos[2] = {(double)x, (double)y};
            for (int k = 0; k < 3; k++)
                centroid2d(plane, sky, naxes, pos, 3.0);
            if (!std::isfinite(pos[0]) || !std::isfinite(pos[1]))
                continue;
            PHOTOM_APER a{};
            a.method = 0;
            a.x = std::lround(pos[0]);
            a.y = std::lround(pos[1]);
            a.r_aperture = 4;
            a.r_sky_inner = 7;
            a.r_sky_outer = 11;
            if (aperture_photom(plane, naxes, &a) == 0)
                out.push_back(FOUND{pos[0], pos[1], a.flux});
        }
    }
    std::sort(out.begin(), out.end(), [](const FOUND &p, const FOUND &q) { return p.flux > q.flux; });
    return out;
}

double sep_threshold = 0;  // 0: the default of default_starfind

std::vector<FOUND> sep_detect(float *plane, long naxes[2])
{
    STARFIND how = default_starfind();
    if (sep_threshold > 0)
        how.threshold = sep_threshold;
    STARLIST list{};
    std::vector<FOUND> out;
    if (find_stars(plane, naxes, &how, &list) != 0) {
        fprintf(stderr, "find_stars failed\n");
        exit(1);
    }
    for (long i = 0; i < list.n; i++)
        out.push_back(FOUND{list.stars[i].x, list.stars[i].y, list.stars[i].flux});
    free_stars(&list);
    return out;
}

SCORE score(const std::vector<FOUND> &found, const std::vector<TRUTH> &truth, long w, long h)
{
    // A grid of the truth by 4-pixel cells (stars up to 16 pixels off the
    // frame included), so matching stays linear.
    const double cell = 4, margin = 16;
    long gw = (long)((w + 2 * margin) / cell) + 1, gh = (long)((h + 2 * margin) / cell) + 1;
    auto cell_of = [&](double v) { return (long)((v + margin) / cell); };
    std::vector<std::vector<int>> grid(gw * gh);
    for (size_t i = 0; i < truth.size(); i++) {
        long gx = cell_of(truth[i].x), gy = cell_of(truth[i].y);
        if (gx >= 0 && gy >= 0 && gx < gw && gy < gh)
            grid[gx + gy * gw].push_back((int)i);
    }
    SCORE s;
    std::vector<char> hit(truth.size(), 0);
    double sum_all = 0, sum_bright = 0;
    long n_all = 0, n_bright = 0;
    for (const FOUND &f : found) {
        long cx = cell_of(f.x), cy = cell_of(f.y);
        int best = -1;
        double best_d = 1.5 * 1.5;
        for (long dy = -1; dy <= 1; dy++)
            for (long dx = -1; dx <= 1; dx++) {
                long gx = cx + dx, gy = cy + dy;
                if (gx < 0 || gy < 0 || gx >= gw || gy >= gh)
                    continue;
                for (int i : grid[gx + gy * gw]) {
                    double d = (truth[i].x - f.x) * (truth[i].x - f.x) +
                               (truth[i].y - f.y) * (truth[i].y - f.y);
                    if (d < best_d)
                        best_d = d, best = i;
                }
            }
        if (best < 0) {
            s.spurious++;
            continue;
        }
        if (!hit[best]) {
            hit[best] = 1;
            sum_all += best_d, n_all++;
            if (truth[best].snr > 50)
                sum_bright += best_d, n_bright++;
        }
    }
    for (size_t i = 0; i < truth.size(); i++)
        if (truth[i].snr > 10 && truth[i].x >= 15 && truth[i].y >= 15 && truth[i].x <= w - 16 &&
            truth[i].y <= h - 16) {
            s.wanted++;
            s.found += hit[i];
        }
    s.rms_all = std::sqrt(sum_all / std::max(1L, n_all));
    s.rms_bright = std::sqrt(sum_bright / std::max(1L, n_bright));
    return s;
}

void measure(long w, long h, long nstars)
{
    SKYVIEW v = default_skyview();
    v.width = w;
    v.height = h;
    v.ra = 150;
    v.dec = 30;
    v.fwhm = 2.5;
    v.saturation = 0;
    std::vector<SKYSTAR> stars;
    add_field_stars(&v, nstars, 10.5, 16.5, 7, &stars);
    float *plane = render_sky(&v, stars);
    long naxes[2] = {w, h};
    double sigma = v.fwhm / 2.3548, noise2 = v.read_noise * v.read_noise + v.sky / v.gain;
    std::vector<TRUTH> truth;
    for (const SKYSTAR &s : stars) {
        double x, y;
        sky_to_plane(&v, s.ra, s.dec, &x, &y);
        double flux = std::pow(10.0, -0.4 * (s.mag - v.zero_point));
        // An optimal (PSF-weighted) measurement's signal-to-noise ratio.
        double snr = flux / std::sqrt(flux + 4 * 3.14159265 * sigma * sigma * noise2);
        truth.push_back(TRUTH{x, y, flux, snr});
    }
    long wanted_region = 0;
    for (const TRUTH &t : truth)
        wanted_region += t.x >= 15 && t.y >= 15 && t.x <= w - 16 && t.y <= h - 16;
    for (int variant = 0; variant < 2; variant++) {
        SCORE best;
        for (int round = 0; round < 3; round++) {
            auto t0 = std::chrono::steady_clock::now();
            std::vector<FOUND> found = variant == 0 ? sep_detect(plane, naxes) : imgcore_detect(plane, naxes);
            double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            SCORE s = score(found, truth, w, h);
            s.seconds = std::min(sec, best.seconds);
            best = s;
        }
        printf("%-8s %5ld x %-5ld  planted %5zu  SNR>10 %5ld  found %5.1f %%  spurious %4ld  "
               "rms %.3f px (SNR>50 %.3f px)  %.3f s\n",
               variant == 0 ? "sep" : "imgcore", w, h, wanted_region, best.wanted,
               100.0 * best.found / std::max(1L, best.wanted), best.spurious, best.rms_all,
               best.rms_bright, best.seconds);
    }
    free(plane);
}

// Detections on a frame of sky and noise only, per megapixel.
void measure_blank(long w, long h)
{
    SKYVIEW v = default_skyview();
    v.width = w;
    v.height = h;
    float *plane = render_sky(&v, {});
    long naxes[2] = {w, h};
    size_t a = sep_detect(plane, naxes).size(), b = imgcore_detect(plane, naxes).size();
    printf("blank    %5ld x %-5ld  detections per Mpix: sep %.2f  imgcore %.2f\n", w, h,
           a * 1e6 / (w * h), b * 1e6 / (w * h));
    free(plane);
}

}  // namespace

// Usage: bench_stars_peer [threshold]   (sep's threshold in noise units)
int main(int argc, char **argv)
{
    if (argc > 1)
        sep_threshold = atof(argv[1]);
    measure(2048, 1536, 1500);
    measure(4096, 4096, 8000);
    measure_blank(2048, 1536);
    return 0;
}
