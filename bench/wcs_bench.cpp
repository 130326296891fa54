// wcs_coord2pix over a list of 10000 targets on a plate-solved header of
// about 100 cards, beside wcspih alone on the same header text: every call
// parses the header afresh, so the per-target cost is that parse plus the
// header-to-text conversion and one transformation (x_wcspih = the parse's
// share of a call).
#include <unistd.h>
#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fits/wcs.h"

using namespace pkbench;

namespace {

const int NTARGETS = 10000;

// A 6000 x 4000 TAN solution at 0.97 arcsec per pixel (1.62 x 1.08
// degrees) among the keywords a camera and a solver write.
struct SOLVEDFILE {
    std::string path;
    fitsfile *f = nullptr;
    SOLVEDFILE()
    {
        path = (std::filesystem::temp_directory_path() /
                ("pk_wcs_bench_" + std::to_string(getpid()) + ".fit"))
                   .string();
        int status = 0;
        long naxes[2] = {6000, 4000};
        ffinit(&f, ("!" + path).c_str(), &status);
        ffcrim(f, BYTE_IMG, 2, naxes, &status);
        const char *cards[] = {
            "CTYPE1 = 'RA---TAN'", "CTYPE2 = 'DEC--TAN'", "CRPIX1 = 3000.5", "CRPIX2 = 2000.5",
            "CRVAL1 = 83.8221",    "CRVAL2 = -5.3911",    "CD1_1 = -2.7e-4", "CD1_2 = 1.2e-6",
            "CD2_1 = 1.1e-6",      "CD2_2 = 2.7e-4",      "EQUINOX = 2000.0", "RADESYS = 'ICRS'",
            "XPIXELSZ = 3.76",     "YPIXELSZ = 3.76",     "DATE-OBS = '2024-01-15T22:30:00'",
            "EXPTIME = 120.0",     "OBJECT = 'M 42'",     "TELESCOP = 'Newton 200'"};
        for (const char *templ : cards) {
            char card[FLEN_CARD];
            int keytype = 0;
            ffgthd(const_cast<char *>(templ), card, &keytype, &status);
            ffprec(f, card, &status);
        }
        for (int i = 0; i < 40; i++) {
            std::string key = "USER" + std::to_string(i) + " = " + std::to_string(i * 1.5);
            char card[FLEN_CARD];
            int keytype = 0;
            ffgthd(const_cast<char *>(key.c_str()), card, &keytype, &status);
            ffprec(f, card, &status);
            ffpcom(f, "a comment card the WCS parse is spared", &status);
        }
        ffclos(f, &status);
        f = nullptr;
        ffopen(&f, path.c_str(), READONLY, &status);
        if (status)
            f = nullptr;
    }
    ~SOLVEDFILE()
    {
        int status = 0;
        if (f != nullptr)
            ffclos(f, &status);
        std::filesystem::remove(path);
    }
};

SOLVEDFILE &solved()
{
    static SOLVEDFILE s;
    return s;
}

// Targets spread over three times the plate's width and height, in
// radians: about one in nine lands on the image.
const std::vector<std::pair<double, double>> &targets()
{
    static std::vector<std::pair<double, double>> t = [] {
        std::vector<std::pair<double, double>> v;
        uint64_t s = 7;
        auto uniform = [&s]() {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            return ((s >> 11) + 0.5) / 9007199254740992.0;
        };
        for (int i = 0; i < NTARGETS; i++)
            v.emplace_back((83.8221 + (uniform() - 0.5) * 4.86) * M_PI / 180,
                           (-5.3911 + (uniform() - 0.5) * 3.24) * M_PI / 180);
        return v;
    }();
    return t;
}

// The parse alone: the header text is made once, wcspih and wcsvfree per
// iteration, as many times as there are targets.
void BM_wcspih_alone(benchmark::State &state)
{
    if (solved().f == nullptr) {
        state.SkipWithError("could not write the benchmark header");
        return;
    }
    char xpix[] = "XPIXELSZ", ypix[] = "YPIXELSZ";
    char *excluded[2] = {xpix, ypix};
    char *header = nullptr;
    int nkeys = 0, status = 0;
    ffhdr2str(solved().f, 1, excluded, 2, &header, &nkeys, &status);
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < NTARGETS; i++) {
            int nreject = 0, nwcs = 0;
            wcsprm *wcs = nullptr;
            wcspih(header, nkeys, 0xFFFFF, 0, &nreject, &nwcs, &wcs);
            benchmark::DoNotOptimize(wcs);
            wcsvfree(&nwcs, &wcs);
        }
        total += seconds_since(t0);
    }
    fffree(header, &status);
    double per_target = total / state.iterations() / NTARGETS;
    state.counters["us_per_target"] = per_target * 1e6;
    record_reference("wcspih", per_target);
}

void BM_coord2pix_per_target(benchmark::State &state)
{
    if (solved().f == nullptr) {
        state.SkipWithError("could not write the benchmark header");
        return;
    }
    double total = 0;
    long on_image = 0;
    for (auto _ : state) {
        on_image = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (const auto &[ra, dec] : targets()) {
            double pix[2];
            on_image += wcs_coord2pix(solved().f, ra, dec, pix) == 0;
        }
        total += seconds_since(t0);
    }
    double per_target = total / state.iterations() / NTARGETS;
    state.counters["us_per_target"] = per_target * 1e6;
    state.counters["on_image"] = (double)on_image;
    // Below 1: the parse's share of one call.
    report_ratio(state, "wcspih", per_target);
}

BENCHMARK(BM_wcspih_alone)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_coord2pix_per_target)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
