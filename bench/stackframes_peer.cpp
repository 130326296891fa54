// stackframes against Siril (Debian siril, siril-cli with a registration and
// stacking script) on 20 frames of the real sky round M 42, rendered from the
// installed index stars with their WCS, random shifts of up to 3 arcminutes
// and random rolls: the stacked stars' FWHM against the single frames' and
// Siril's, the sky noise against one frame's over the square root of 20 and
// against Siril's, both resampling kernels, the time of a whole run
// (sigma-clipped mean, resampled) paired with Siril's whole script in
// alternating rounds, and stackframes' peak memory against its -M bound.
// The measurements are stackframes_peer.py's. Skips what is not installed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "skyframe/skyframe.h"

namespace fs = std::filesystem;

namespace {

const int FRAMES = 20, ROUNDS = 2;
const double BOUND = 256;  // MiB, the -M of the timed runs
const std::string scripts = std::string(PK_SOURCE_DIR) + "/bench";

double timed(const std::string &cmd)
{
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "stackframes_peer: %s failed\n", cmd.c_str());
        exit(1);
    }
    return pkbench::seconds_since(t0);
}

bool render_frames()
{
    fs::create_directories("frames");
    srand(29);
    auto uniform = [] { return (rand() + 0.5) / ((double)RAND_MAX + 1.0); };
    for (int k = 0; k < FRAMES; k++) {
        SKYVIEW v = default_skyview();
        v.width = 2048;
        v.height = 1536;
        v.scale = 3.0;
        v.ra = 83.82 + (uniform() - 0.5) * 0.1;
        v.dec = -5.39 + (uniform() - 0.5) * 0.1;
        v.roll = 360.0 * uniform();
        v.seed = 500 + k;
        std::string why;
        float *plane = render_index_frame(&v, "/usr/share/astrometry", 3.0, &why);
        if (plane == nullptr) {
            printf("no frames of the real sky: %s\n", why.c_str());
            return false;
        }
        std::vector<std::string> cards = view_wcs_cards(&v);
        cards.push_back("EXPTIME = 60.0");
        char name[64];
        snprintf(name, sizeof name, "frames/sky_%02d.fit", k + 1);
        int s = write_sky_frame(name, plane, v.width, v.height, cards);
        free(plane);
        if (s != 0)
            return false;
    }
    return true;
}

struct MEASURE {
    double fwhm = NAN, noise = NAN;
};

MEASURE measure(const std::string &image, const std::string &mask)
{
    std::string cmd = "/usr/bin/python3 " + scripts + "/stackframes_peer.py " + image + " " + mask;
    FILE *p = popen(cmd.c_str(), "r");
    MEASURE m;
    char name[512];
    int n = 0;
    if (p == nullptr || fscanf(p, "%511s fwhm %lf noise %lf stars %d", name, &m.fwhm, &m.noise, &n) != 4)
        fprintf(stderr, "stackframes_peer: cannot measure %s\n", image.c_str());
    if (p != nullptr)
        pclose(p);
    return m;
}

// Siril registers the frames by their stars (global star alignment,
// Lanczos-4 interpolation) and stacks them by a winsorised sigma clip of
// 3 and 3 with additive and scaling normalisation, as its own
// preprocessing scripts do.
std::string siril_script()
{
    std::string dir = fs::absolute("siril").string(), in = dir + "/in";
    fs::remove_all(dir);
    fs::create_directories(in);
    for (int k = 1; k <= FRAMES; k++) {
        char name[64];
        snprintf(name, sizeof name, "sky_%02d.fit", k);
        fs::create_symlink(fs::absolute("frames") / name, fs::path(in) / name);
    }
    // The stack goes beside the frames' folder: convert takes every FITS
    // file of its folder.
    std::ofstream s(dir + "/stack.ssf");
    s << "requires 1.0.0\nsetext fit\nconvert light -out=../work\ncd ../work\n"
         "register light -interp=la\n"
         "stack r_light rej 3 3 -norm=addscale -out=../siril_stack\nclose\n";
    return "rm -rf " + dir + "/work && siril-cli -d " + in + " -s " + dir + "/stack.ssf > siril.log 2>&1";
}

}  // namespace

int main()
{
    if (!render_frames())
        return 0;
    std::string bin = PK_BIN_DIR;
    std::string frames;
    for (int k = 1; k <= FRAMES; k++)
        frames += " frames/sky_" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".fit";
    char bound[32];
    snprintf(bound, sizeof bound, "%g", BOUND);
    std::string own_cmd = bin + "/stackframes -M " + bound + " -c '!cov.fit' -o '!stack.fit'" + frames + " > /dev/null";
    std::string bilinear_cmd = bin + "/stackframes -i bilinear -o '!bilinear.fit'" + frames + " > /dev/null";
    bool peer = std::system("command -v siril-cli > /dev/null 2>&1") == 0;
    // stackframes' peak memory from a run of its own, before any peer ran.
    double own = timed(own_cmd), ref = 1e30;
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::string siril = peer ? siril_script() : "";
    for (int r = 0; r < ROUNDS; r++) {
        own = std::min(own, timed(own_cmd));
        if (peer)
            ref = std::min(ref, timed(siril));
    }
    timed(bilinear_cmd);
    std::vector<double> fw, nz;
    for (int k : {1, 5, 10, 15, 20}) {
        char name[64];
        snprintf(name, sizeof name, "frames/sky_%02d.fit", k);
        MEASURE m = measure(name, "");
        fw.push_back(m.fwhm);
        nz.push_back(m.noise);
    }
    std::sort(fw.begin(), fw.end());
    std::sort(nz.begin(), nz.end());
    double single_fwhm = fw[2], single_noise = nz[2], expected = single_noise / std::sqrt((double)FRAMES);
    MEASURE l3 = measure("stack.fit", "cov.fit 20"), bl = measure("bilinear.fit", "cov.fit 20");
    printf("stackframes, %d frames of 2048 x 1536, clipped mean: %.2f s (whole run, best of %d), peak %.0f MiB of -M %g\n",
           FRAMES, own, ROUNDS + 1, ru.ru_maxrss / 1024.0, BOUND);
    printf("single frames: FWHM %.3f px, noise %.3f ADU (median of 5)\n", single_fwhm, single_noise);
    printf("lanczos3: FWHM %.3f px = %.3f x single (target at most 1.05), noise %.3f = %.3f x single / sqrt(%d) (target at most 1.05)\n",
           l3.fwhm, l3.fwhm / single_fwhm, l3.noise, l3.noise / expected, FRAMES);
    printf("bilinear: FWHM %.3f px = %.3f x single, noise %.3f = %.3f x single / sqrt(%d)\n", bl.fwhm,
           bl.fwhm / single_fwhm, bl.noise, bl.noise / expected, FRAMES);
    if (!peer) {
        printf("siril-cli is not installed (siril): no peer\n");
        return 0;
    }
    MEASURE s = measure("siril/siril_stack.fit", "cov.fit 20");
    printf("Siril: %.2f s (whole script: convert, register, stack; best of %d), FWHM %.3f px, noise %.3f\n", ref,
           ROUNDS, s.fwhm, s.noise);
    printf("stackframes / Siril: time %.3f (target at most 1.0)\n", own / ref);
    printf("  lanczos3: FWHM %.3f (target at most 1.0), noise %.3f (target at most 1.05)\n", l3.fwhm / s.fwhm,
           l3.noise / s.noise);
    printf("  bilinear: FWHM %.3f, noise %.3f\n", bl.fwhm / s.fwhm, bl.noise / s.noise);
    return 0;
}
