// lightcurve against photutils (its reference, Debian python3-photutils).
// Speed: 2000 exact circular apertures with sigma-clipped annulus skies on
// a 4096 x 2048 frame, lightcurve's aperture engine against photutils'
// aperture_photometry and ApertureStats on the same positions, in
// alternating rounds, photometry calls alone (the frame already in
// memory), with the largest difference of the sums. Accuracy: a transit
// night of 300 frames (demo_gen_transit: a 1 % box transit, ten
// comparisons, one varying by 5 %) through lightcurve, the recovered depth,
// the comparison left out, and the out-of-transit rms of the differential
// magnitudes against photutils measuring the same stars with the same
// apertures and ensemble weights. Skips the peer when photutils is missing.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "diffphot/exactaper.h"

namespace fs = std::filesystem;

namespace {

// Frame size in pixels; the peer command below passes the same 4096 and 2048 as literals, so a
// change here must be made there too.
const long W = 4096, H = 2048;
const int ROUNDS = 3, APERTURES = 2000, NIGHT_FRAMES = 300;
// Aperture radius and annulus radii in pixels, also passed literally as "5 8 13" to the peer.
const double R = 5, R_IN = 8, R_OUT = 13;
const std::string scripts = std::string(PK_SOURCE_DIR) + "/bench";
const std::string python = "/usr/bin/python3 " + scripts + "/lightcurve_peer.py";

// std::system gives 0 only when the shell command exits 0; anything else prints the command and
// returns false, so callers can stop.
bool run(const std::string &cmd)
{
    if (std::system(cmd.c_str()) == 0)
        return true;
    fprintf(stderr, "lightcurve_peer: %s failed\n", cmd.c_str());
    return false;
}

// Measures every (x, y) pair in xy with aperture_exact and stores the sum less the nominal area
// times the annulus sky, or NaN when aperture_exact reports failure. The output is cleared first,
// so after the rounds it holds only the last round's fluxes. Returns the elapsed seconds.
double own_photometry(const pkbench::PLANE &plane, const std::vector<double> &xy, std::vector<double> *flux)
{
    long naxes[2] = {W, H};
    auto t0 = std::chrono::steady_clock::now();
    flux->clear();
    for (size_t k = 0; k < xy.size(); k += 2) {
        APERPHOT a{};
        a.x = xy[k];
        a.y = xy[k + 1];
        a.r = R;
        a.r_in = R_IN;
        a.r_out = R_OUT;
        // The sky is scaled by π R², e.g. R 5 gives 78.54 pixels times a.sky.
        flux->push_back(aperture_exact(plane.data(), naxes, &a) == 0 ? a.sum - M_PI * R * R * a.sky : NAN);
    }
    return pkbench::seconds_since(t0);
}

int speed(bool peer)
{
    pkbench::PLANE plane = pkbench::star_field(W, H, 30);
    std::vector<double> xy;
    uint64_t s = 77;
    // A 64-bit linear congruential generator; the top 53 bits plus 0.5, over 2^53, give a value
    // strictly between 0 and 1.
    auto uniform = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return ((s >> 11) + 0.5) / 9007199254740992.0;
    };
    {
        // The stream is scoped so it is flushed and closed before the peer reads it; 17 digits let
        // the peer read back the same doubles.
        std::ofstream pos("positions.txt");
        pos.precision(17);
        for (int k = 0; k < APERTURES; k++) {
            // A 20-pixel margin keeps x within 20 to 4076 and y within 20 to 2028, so the 13-pixel
            // annulus stays on the frame.
            xy.push_back(20 + (W - 40) * uniform());
            xy.push_back(20 + (H - 40) * uniform());
            pos << xy[xy.size() - 2] << " " << xy.back() << "\n";
        }
    }
    FILE *raw = fopen("plane.raw", "wb");
    if (raw == nullptr || fwrite(plane.data(), sizeof(float), plane.size(), raw) != plane.size()) {
        fprintf(stderr, "lightcurve_peer: cannot write plane.raw\n");
        return 1;
    }
    fclose(raw);
    std::vector<double> flux;
    double own = 1e30, ref = 1e30;
    std::string cmd = python + " speed plane.raw 4096 2048 positions.txt 5 8 13 1 sums.txt";
    // Own and peer runs alternate within each round, and the best time of each side is kept.
    for (int r = 0; r < ROUNDS; r++) {
        own = std::min(own, own_photometry(plane, xy, &flux));
        if (peer) {
            FILE *p = popen(cmd.c_str(), "r");
            double t = 0;
            // The peer prints its own photometry time first; a missing number or a nonzero exit
            // ends the benchmark.
            if (p == nullptr || fscanf(p, "%lf", &t) != 1 || pclose(p) != 0) {
                fprintf(stderr, "lightcurve_peer: photutils failed\n");
                return 1;
            }
            ref = std::min(ref, t);
        }
    }
    printf("lightcurve apertures, 4096 x 2048, %d apertures r %g, annulus %g-%g: %.4f s per frame "
           "(best of %d; target at most 0.03)\n", APERTURES, R, R_IN, R_OUT, own, ROUNDS);
    if (!peer)
        return 0;
    std::ifstream sums("sums.txt");
    double worst = 0, v = 0;
    // Pairs are compared in order until either list ends; non-finite own fluxes and peer sums of
    // magnitude 1 or less are skipped, so the ratio never divides by a near-zero sum.
    for (size_t k = 0; k < flux.size() && sums >> v; k++)
        if (std::isfinite(flux[k]) && std::fabs(v) > 1)
            worst = std::max(worst, std::fabs(flux[k] - v) / std::fabs(v));
    printf("photutils: %.4f s per frame (best of %d); photutils / lightcurve time: %.1f (target at "
           "least 20)\n", ref, ROUNDS, ref / own);
    printf("largest relative difference of the sky-subtracted sums: %.2g\n", worst);
    return 0;
}

// Comment lines kept whole, and the data rows split into fields.
struct CSVTABLE {
    std::vector<std::string> comments;
    std::vector<std::vector<std::string>> rows;
};

// Lines starting with '#' go to comments wherever they appear; the first other line is the header
// and is dropped. Fields are split on every comma, with no quoting. A missing file yields an empty
// table.
CSVTABLE read_csv(const std::string &path)
{
    CSVTABLE t;
    std::ifstream in(path);
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) {
            t.comments.push_back(line);
            continue;
        }
        if (!header) {
            header = true;
            continue;
        }
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string x;
        while (std::getline(ss, x, ','))
            f.push_back(x);
        t.rows.push_back(f);
    }
    return t;
}

// The population standard deviation, sqrt of mean square minus squared mean, of finite values
// whose date lies outside [lo, hi]; NaN with fewer than two. jd must be at least as long as dmag.
double rms_out_of_transit(const std::vector<double> &dmag, double lo, double hi, const std::vector<double> &jd)
{
    double s = 0, ss = 0;
    int n = 0;
    for (size_t k = 0; k < dmag.size(); k++)
        if (std::isfinite(dmag[k]) && (jd[k] < lo || jd[k] > hi)) {
            s += dmag[k];
            ss += dmag[k] * dmag[k];
            n++;
        }
    return n > 1 ? std::sqrt(ss / n - (s / n) * (s / n)) : NAN;
}

int night(bool peer)
{
    std::string bin = PK_BIN_DIR;
    if (!run(bin + "/demo_gen_transit night " + std::to_string(NIGHT_FRAMES) + " > /dev/null"))
        return 1;
    std::string frames;
    for (int k = 1; k <= NIGHT_FRAMES; k++) {
        char name[32];
        // The leading space lets the names be appended straight to the command; k 7 gives
        // night/transit_007.fit.
        snprintf(name, sizeof name, " night/transit_%03d.fit", k);
        frames += name;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!run(bin + "/lightcurve -t night/targets.txt -A 6 -S 12,21 -o '!night/lc.csv'" + frames + " > /dev/null"))
        return 1;
    double seconds = pkbench::seconds_since(t0);
    CSVTABLE t = read_csv("night/lc.csv");
    std::ifstream truth("night/truth.txt");
    std::string word;
    double lo = 0, hi = 0;
    // The truth file starts with one word and then the start and end dates of the transit.
    truth >> word >> lo >> hi;
    std::vector<double> dmag, jd;
    double si = 0, so = 0;
    int ni = 0, no = 0;
    for (const auto &r : t.rows) {
        // Column 1 is the date, column 6 the differential magnitude and column 8 a flag; rows
        // flagged other than "0" keep a NaN, so dmag stays aligned with jd and the rows.
        jd.push_back(atof(r[1].c_str()));
        dmag.push_back(r[8] == "0" ? atof(r[6].c_str()) : NAN);
        if (r[8] != "0")
            continue;
        (jd.back() >= lo && jd.back() <= hi ? si : so) += dmag.back();
        (jd.back() >= lo && jd.back() <= hi ? ni : no)++;
    }
    // Mean magnitude in transit minus out of transit becomes a flux loss: a difference of 0.0109
    // mag gives 1 - 10^(-0.00436), about 0.0100.
    double depth = 1 - std::pow(10.0, -0.4 * (si / ni - so / no));
    printf("transit night, %d frames of 640 x 480: lightcurve %.1f s (%.3f s per frame)\n", NIGHT_FRAMES,
           seconds, seconds / NIGHT_FRAMES);
    printf("recovered depth %.4f %% (rendered 1 %%: %.1f %% off; target within 5 %%)\n", 100 * depth,
           100 * std::fabs(depth - 0.01) / 0.01);
    for (const std::string &c : t.comments)
        if (c.find("left out") != std::string::npos)
            printf("left out:%s\n", c.substr(c.find(' ', 2)).c_str());
    double own = rms_out_of_transit(dmag, lo, hi, jd);
    printf("out-of-transit rms: lightcurve %.5f mag\n", own);
    if (!peer)
        return 0;
    FILE *p = popen((python + " night night/lc.csv 6 12 21" + frames).c_str(), "r");
    std::vector<double> theirs;
    double v = 0;
    char text[64];
    // The peer prints one magnitude per frame as text; "nan" becomes NaN, and the count must match
    // lightcurve's rows.
    while (p != nullptr && fscanf(p, "%63s", text) == 1)
        theirs.push_back((v = atof(text), std::string(text) == "nan" ? NAN : v));
    if (p == nullptr || pclose(p) != 0 || theirs.size() != dmag.size()) {
        fprintf(stderr, "lightcurve_peer: photutils' night failed\n");
        return 1;
    }
    // The same dates and transit window are used, so both rms values cover the same frames apart
    // from NaNs.
    double ref = rms_out_of_transit(theirs, lo, hi, jd);
    printf("out-of-transit rms: photutils %.5f mag; lightcurve / photutils: %.3f (target at most 1.05)\n",
           ref, own / ref);
    return 0;
}

}  // namespace

int main()
{
    // A successful import decides whether the peer runs; the night runs only when speed returned
    // 0.
    bool peer = std::system("/usr/bin/python3 -c 'import photutils' >/dev/null 2>&1") == 0;
    if (!peer)
        printf("photutils is not installed (python3-photutils): no peer\n");
    int status = speed(peer);
    return status != 0 ? status : night(peer);
}
