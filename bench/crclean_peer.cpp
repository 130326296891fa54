// crclean against astroscrappy (its reference, Debian python3-astroscrappy)
// on a 4096 x 2048 frame with 2000 stars and 500 planted hits of 1 to 3
// pixels, paired in alternating rounds: crclean's whole run (reading,
// cleaning, writing) against astroscrappy's detection call alone. Then both
// masks scored against the planted hits: the share of hit pixels found, the
// pixels flagged that are no hit, and those of them within 2 FWHM of a star
// of S/N above 20; and crclean's peak memory in planes of the frame.
// Skips the peer when astroscrappy is missing.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "imgcore/imgcore.h"

namespace fs = std::filesystem;

namespace {

// Frame size for the test field and the number of paired timing rounds; W and H also size every
// mask and the near-star map in score.
const long W = 4096, H = 2048;
const int rounds = 3;
const std::string scripts = std::string(PK_SOURCE_DIR) + "/bench";

// A planted star: centre in pixels, FWHM in pixels and total flux, since its profile is divided by
// 2π sigma² and so sums to flux.
struct STAR {
    double x, y, fwhm, flux;
};

// The test frame: pixels is the noisy, clipped image; truth is 1 on each pixel that got a planted
// hit; stars are kept so score can mark the pixels around bright stars.
struct FIELD {
    std::vector<float> pixels;
    std::vector<unsigned char> truth;
    std::vector<STAR> stars;
};

FIELD make_field(uint64_t seed)
{
    // Unlike star_field, the seed is used directly with no warm-up step. uniform keeps the top 53
    // bits and adds 0.5, so it never returns 0 and the log in gaussian stays finite.
    uint64_t s = seed;
    auto uniform = [&s]() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return ((s >> 11) + 0.5) / 9007199254740992.0;
    };
    auto gaussian = [&]() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
    FIELD f;
    std::vector<double> signal((size_t)(W * H), 1000.0);
    for (int k = 0; k < 2000; k++) {
        // Centres stay 5 pixels inside the edges. FWHM runs from 2.2 to 4.0 and flux from 10^3 to
        // 10^5.5, spread evenly in log.
        STAR st{5 + uniform() * (W - 10), 5 + uniform() * (H - 10), 2.2 + 1.8 * uniform(),
                std::pow(10.0, 3.0 + 2.5 * uniform())};
        // Gaussian sigma from FWHM, as FWHM = 2.3548 sigma; e.g. FWHM 4.0 gives sigma of about
        // 1.7.
        double sg = st.fwhm / 2.3548;
        // A 25 x 25 box clipped to the frame; 12 pixels is about 7 sigma even for the widest star.
        for (long y = std::max(0L, (long)st.y - 12); y < std::min(H, (long)st.y + 13); y++)
            for (long x = std::max(0L, (long)st.x - 12); x < std::min(W, (long)st.x + 13); x++) {
                double r2 = (x - st.x) * (x - st.x) + (y - st.y) * (y - st.y);
                signal[y * W + x] += st.flux / (6.283185307179586 * sg * sg) * std::exp(-r2 / (2 * sg * sg));
            }
        f.stars.push_back(st);
    }
    f.pixels.resize(signal.size());
    for (size_t i = 0; i < signal.size(); i++)
        f.pixels[i] = (float)(signal[i] + std::sqrt(signal[i] + 6.5 * 6.5) * gaussian());
    f.truth.assign(signal.size(), 0);
    for (int k = 0; k < 500; k++) {
        // The origin stays in [1, W-2] x [1, H-2], so its right and lower neighbours are in the
        // frame. A hit covers 1 to 3 pixels: the origin, then the right one, then the one below.
        // Overlapping hits mark a pixel only once.
        long x = 1 + (long)(uniform() * (W - 3)), y = 1 + (long)(uniform() * (H - 3));
        int n = 1 + (int)(uniform() * 3);
        const long dx[3] = {0, 1, 0}, dy[3] = {0, 0, 1};
        for (int j = 0; j < n; j++) {
            long i = (y + dy[j]) * W + x + dx[j];
            f.pixels[i] += (float)(300 + 4700 * uniform());
            f.truth[i] = 1;
        }
    }
    // Clipping comes after the hits, so a hit on a bright star may be cut at 65535.
    for (float &v : f.pixels)
        v = std::min(std::max(v, 0.0f), 65535.0f);
    return f;
}

void write_float(const std::string &name, const std::vector<float> &v)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {W, H};
    ffinit(&f, ("!" + name).c_str(), &status);
    ffcrim(f, FLOAT_IMG, 2, naxes, &status);
    ffppr(f, TFLOAT, 1, W * H, const_cast<float *>(v.data()), &status);
    ffclos(f, &status);
    if (status != 0) {
        fprintf(stderr, "crclean_peer: cannot write %s\n", name.c_str());
        exit(1);
    }
}

std::vector<unsigned char> read_mask(const std::string &name)
{
    // The mask starts all zero, so any pixel that is not read counts as unflagged. Any nonzero
    // byte counts as flagged.
    std::vector<unsigned char> m((size_t)(W * H), 0);
    fitsfile *f = nullptr;
    int status = 0, any = 0;
    ffiopn(&f, name.c_str(), READONLY, &status);
    ffgpv(f, TBYTE, 1, W * H, nullptr, m.data(), &any, &status);
    ffclos(f, &status);
    return m;
}

void score(const char *who, const FIELD &f, const std::vector<unsigned char> &m)
{
    std::vector<unsigned char> near((size_t)(W * H), 0);
    for (const STAR &st : f.stars) {
        // S/N of the star in an aperture of 1 FWHM radius, against sky and read noise.
        double npix = 3.14159 * st.fwhm * st.fwhm, sn = 0.5 * st.flux / std::sqrt(0.5 * st.flux + npix * (1000 + 42.25));
        if (sn < 20)
            continue;
        double r = 2 * st.fwhm;
        for (long y = std::max(0L, (long)(st.y - r)); y <= std::min(H - 1, (long)(st.y + r)); y++)
            for (long x = std::max(0L, (long)(st.x - r)); x <= std::min(W - 1, (long)(st.x + r)); x++)
                if ((x - st.x) * (x - st.x) + (y - st.y) * (y - st.y) <= r * r)
                    near[y * W + x] = 1;
    }
    // All counts are per pixel, not per hit, so recall is the share of hit pixels flagged.
    long planted = 0, found = 0, wrong = 0, wrong_near = 0;
    for (size_t i = 0; i < m.size(); i++) {
        planted += f.truth[i];
        found += f.truth[i] && m[i];
        wrong += !f.truth[i] && m[i];
        wrong_near += !f.truth[i] && m[i] && near[i];
    }
    printf("%-13s recall %.4f  flagged but no hit %ld  of them near stars of S/N > 20: %ld\n", who,
           (double)found / (double)planted, wrong, wrong_near);
}

double timed(const std::string &cmd)
{
    auto t0 = std::chrono::steady_clock::now();
    // Runs through the shell, so the time includes the shell's start-up; any nonzero status ends
    // the program.
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "crclean_peer: %s failed\n", cmd.c_str());
        exit(1);
    }
    return pkbench::seconds_since(t0);
}

}  // namespace

int main()
{
    // A fixed seed gives the same frame, and so the same truth, on every run.
    FIELD f = make_field(20261216);
    write_float("frame.fit", f.pixels);
    bool peer = std::system("/usr/bin/python3 -c 'import astroscrappy' >/dev/null 2>&1") == 0;
    // The ! prefixes are quoted so the shell passes them through, as in the names write_float
    // builds.
    std::string crclean = std::string(PK_BIN_DIR) + "/crclean -g 1 -r 6.5 -m '!crmask.fit' frame.fit '!clean.fit' > /dev/null";
    std::string scrappy = "/usr/bin/python3 " + scripts + "/crclean_peer.py frame.fit scrappy.fit";
    // crclean's peak memory from a run of its own, before any peer ran.
    double own = timed(crclean), ref = 1e30;
    struct rusage ru {};
    // RUSAGE_CHILDREN holds the largest resident set of any descendant waited for so far. It is
    // read after crclean's first run only, so the python runs that follow cannot raise it.
    // ru_maxrss is in KiB on Linux.
    getrusage(RUSAGE_CHILDREN, &ru);
    // 4096 × 2048 × 4 bytes = 32 MiB per float plane.
    double plane_mib = W * H * 4 / 1048576.0;
    for (int r = 0; r < rounds; r++) {
        own = std::min(own, timed(crclean));
        if (peer) {
            // The peer script must print its detection time as the first number on stdout.
            FILE *p = popen(scrappy.c_str(), "r");
            double t = 0;
            if (p == nullptr || fscanf(p, "%lf", &t) != 1 || pclose(p) != 0) {
                fprintf(stderr, "crclean_peer: astroscrappy failed\n");
                return 1;
            }
            ref = std::min(ref, t);
        }
    }
    printf("crclean, 4096 x 2048, 2000 stars, 500 hits: %.2f s (whole run, best of %d)\n", own, rounds);
    score("crclean", f, read_mask("crmask.fit"));
    if (!peer) {
        printf("astroscrappy is not installed (python3-astroscrappy): no peer\n");
        return 0;
    }
    printf("astroscrappy: %.2f s (detection alone, best of %d)\n", ref, rounds);
    score("astroscrappy", f, read_mask("scrappy.fit"));
    // crclean's whole run against astroscrappy's detection alone, so the ratio is biased against
    // crclean.
    printf("crclean / astroscrappy time: %.3f (target at most 0.25)\n", own / ref);
    printf("crclean peak memory: %.0f MiB, %.1f planes of the frame (target at most 6)\n",
           ru.ru_maxrss / 1024.0, ru.ru_maxrss / 1024.0 / plane_mib);
    return 0;
}
