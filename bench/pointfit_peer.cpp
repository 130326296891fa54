// pointfit's fit against numpy.linalg.lstsq (Debian python3-numpy) on the
// same weighted design matrix: 60 points across the sky read by a mount
// with the seven default terms known and Gaussian noise of 5" RMS on the
// sky. Prints the largest relative difference of the coefficients, the
// seconds of one fit on each side (the library's whole fit, with its test
// for inseparable terms and the residuals, against lstsq alone), and over
// 200 such nights with other noise how often every term came back within
// 2" and how the RMS after the fit compares with the noise put in (also
// with 5" in each coordinate, 7.07" on the sky). Skips the peer when numpy
// is missing.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fitting/pointing.h"

namespace fs = std::filesystem;

namespace {

const double pi = 3.14159265358979323846;
const double arcsec = pi / 648000;
const double lat = 37.2236 * pi / 180;
const std::vector<int> terms = {TERM_IH, TERM_ID, TERM_CH, TERM_NP, TERM_MA, TERM_ME, TERM_TF};
const std::vector<double> known = {-180, 95, 60, -25, 140, -75, 30};
// The folder of this source, for the script beside it.
std::string script_folder()
{
    return std::string(PK_SOURCE_DIR) + "/bench";
}

uint64_t state = 1;
double uniform()
{
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((state >> 11) + 0.5) / 9007199254740992.0;
}
double gaussian()
{
    return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * pi * uniform());
}

// n points over the sky above 20 deg altitude, off the meridian, read with
// noise of sigma per coordinate (arcsec).
std::vector<POINTOBS> night(int n, double sigma, uint64_t seed)
{
    state = seed;
    std::vector<POINTOBS> obs;
    for (int k = 1; (int)obs.size() < n; k++) {
        double h = (std::fmod(k * 0.6180339887498949, 1.0) * 2 - 1) * 6.5 * pi / 12;
        double dec = (-30 + std::fmod(k * 0.7548776662466927, 1.0) * 118) * pi / 180;
        double alt = std::asin(std::sin(lat) * std::sin(dec) + std::cos(lat) * std::cos(dec) * std::cos(h));
        if (alt < 20 * pi / 180 || std::fabs(h) < 0.25 * pi / 12)
            continue;
        POINTOBS o{h, dec, 0, 0, h < 0};
        double dh, dd;
        pointing_model(terms.data(), known.data(), 7, lat, h, dec, o.flipped, &dh, &dd);
        o.mount_ha = h - (dh + sigma * gaussian() / std::cos(dec)) * arcsec;
        o.mount_dec = dec - (dd + sigma * gaussian()) * arcsec;
        obs.push_back(o);
    }
    return obs;
}

void recovery(const char *label, double sigma, double sky_noise)
{
    int all_within = 0, rms_within = 0, nights = 200;
    double worst = 0, lo = 1e9, hi = 0, sum = 0;
    for (int s = 0; s < nights; s++) {
        std::vector<POINTOBS> obs = night(60, sigma, 1000 + s);
        POINTFIT fit;
        if (pointing_fit(obs.data(), 60, terms.data(), 7, lat, 3, &fit) != POINTFIT_OK)
            continue;
        double off = 0;
        for (int k = 0; k < 7; k++)
            off = std::max(off, std::fabs(fit.coef[k] - known[k]));
        worst = std::max(worst, off);
        all_within += off <= 2;
        double ratio = fit.rms_after / sky_noise;
        lo = std::min(lo, ratio);
        hi = std::max(hi, ratio);
        sum += ratio;
        rms_within += std::fabs(ratio - 1) <= 0.1;
    }
    printf("%s: every term within 2\" in %d of %d nights (worst term off by %.2f\"); "
           "RMS after / noise put in: mean %.3f, %.3f to %.3f, within 10 %% in %d nights\n",
           label, all_within, nights, worst, sum / nights, lo, hi, rms_within);
}

}  // namespace

int main()
{
    std::vector<POINTOBS> obs = night(60, 5 / std::sqrt(2.0), 20261216);
    POINTFIT fit;
    if (pointing_fit(obs.data(), 60, terms.data(), 7, lat, 0, &fit) != POINTFIT_OK) {
        fprintf(stderr, "pointfit_peer: the fit failed\n");
        return 1;
    }
    printf("60 points, 5\" RMS on the sky: sky RMS %.2f\" before, %.2f\" after; terms", fit.rms_before,
           fit.rms_after);
    for (int k = 0; k < 7; k++)
        printf(" %s %.2f+-%.2f", pointing_term_name(terms[k]), fit.coef[k], fit.error[k]);
    printf("\n");
    fflush(stdout);

    const int rounds = 2000;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        POINTFIT f;
        pointing_fit(obs.data(), 60, terms.data(), 7, lat, 0, &f);
    }
    double ours = pkbench::seconds_since(t0) / rounds;

    std::vector<double> x, y, w;
    int rows = pointing_design(obs.data(), 60, fit.rejected, terms.data(), 7, lat, &x, &y, &w);
    FILE *f = fopen("pointfit_design.txt", "w");
    if (f == nullptr) {
        fprintf(stderr, "pointfit_peer: cannot write pointfit_design.txt\n");
        return 1;
    }
    fprintf(f, "%d 7\n", rows);
    for (int r = 0; r < rows; r++) {
        for (int k = 0; k < 7; k++)
            fprintf(f, "%.17g ", x[r * 7 + k]);
        fprintf(f, "%.17g %.17g\n", y[r], w[r]);
    }
    fclose(f);

    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
        printf("numpy is not installed (python3-numpy): no peer\n");
    } else {
        std::string cmd = "/usr/bin/python3 " + script_folder() + "/pointfit_peer.py pointfit_design.txt " +
                          std::to_string(rounds);
        FILE *p = popen(cmd.c_str(), "r");
        double theirs = 0, c[7];
        bool read = p != nullptr && fscanf(p, "%lf", &theirs) == 1;
        for (int k = 0; read && k < 7; k++)
            read = fscanf(p, "%lf", &c[k]) == 1;
        if (p != nullptr)
            pclose(p);
        if (!read) {
            fprintf(stderr, "pointfit_peer: numpy gave no answer\n");
            return 1;
        }
        double worst = 0;
        for (int k = 0; k < 7; k++)
            worst = std::max(worst, std::fabs(fit.coef[k] - c[k]) / std::fabs(c[k]));
        printf("numpy.linalg.lstsq on the same design: largest relative difference %.2e (%s 1e-9)\n",
               worst, worst <= 1e-9 ? "within" : "BEYOND");
        printf("one fit: pointfit %.1f us, numpy lstsq %.1f us; x_numpy %.2f\n", ours * 1e6,
               theirs * 1e6, theirs / ours);
    }
    recovery("5\" RMS on the sky (3.54\" per coordinate)", 5 / std::sqrt(2.0), 5);
    recovery("5\" per coordinate (7.07\" on the sky)", 5, 5 * std::sqrt(2.0));
    return 0;
}
