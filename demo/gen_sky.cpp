// The real-sky demo night: raw frames of the sky round M 42 as a camera of
// 2048 x 1536 pixels at 3" per pixel (1.7 x 1.3 degrees) sees it, rendered
// from the stars of the installed astrometry.net index files with three
// times as many fainter field stars no index holds, with a dark current, a
// vignetted flat, a random roll and a mount position a few arcminutes off;
// then raw darks and flats of the same camera, a target list at catalogue
// positions, and truth.txt with the centre and roll each frame was rendered
// at. Nothing in a frame's header says where it looks but the mount's
// position: the frames must be solved.
//   demo_gen_sky [--bad] <dir> [frames] [index dir]
// With --bad three planted bad frames follow the good ones, for the night
// report to find: a cloudy one (a tenth of the starlight through a sky four
// times as bright), a trailed one (the mount drifting 12 pixels during the
// exposure) and a defocused one (stars of 7 pixels FWHM); bad.txt names
// them.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skyframe/skyframe.h"

namespace {

const long W = 2048, H = 1536;
const double FIELD_RA = 83.82, FIELD_DEC = -5.39;  // M 42
const double DARK_LEVEL = 300.0;                   // ADU of bias and dark current in 60 s

std::string two(int v)
{
    char t[16];
    snprintf(t, sizeof t, "%02d", v);
    return t;
}

// RA degrees as "hh mm ss.s" and Dec as "+dd mm ss", as a mount reports them.
std::string hms(double deg)
{
    double h = deg / 15.0;
    int hh = (int)h, mm = (int)((h - hh) * 60);
    double ss = ((h - hh) * 60 - mm) * 60;
    char t[32];
    snprintf(t, sizeof t, "%02d %02d %04.1f", hh, mm, ss);
    return t;
}

std::string dms(double deg)
{
    char sign = deg < 0 ? '-' : '+';
    deg = std::fabs(deg);
    int dd = (int)deg, mm = (int)((deg - dd) * 60);
    int ss = (int)std::lround(((deg - dd) * 60 - mm) * 60);
    if (ss == 60) {
        ss = 0;
        mm++;
    }
    char t[32];
    snprintf(t, sizeof t, "%c%02d %02d %02d", sign, dd, mm, ss);
    return t;
}

// The flat's vignetting: 1 at the centre, 0.8 in the corners.
double vignetting(long x, long y)
{
    double dx = (x - W / 2.0) / (W / 2.0), dy = (y - H / 2.0) / (W / 2.0);
    return 1.0 - 0.2 * (dx * dx + dy * dy) / 1.5625;
}

bool write(const std::string &path, const std::vector<float> &plane, const std::vector<std::string> &cards)
{
    if (write_sky_frame(path.c_str(), plane.data(), W, H, cards) != 0) {
        fprintf(stderr, "demo_gen_sky: cannot write %s\n", path.c_str());
        return false;
    }
    printf("%s\n", path.c_str());
    return true;
}

// The camera's keywords, which give the scale hint: 206.265 x 7.4 / 508.8
// = 3.0"/pixel.
std::vector<std::string> camera_cards(const char *type, double exptime, const std::string &date)
{
    return {"IMAGETYP= '" + std::string(type) + "'", "EXPTIME = " + std::to_string(exptime),
            "DATE-OBS= '" + date + "'", "FOCALLEN= 508.8", "XPIXSZ  = 7.4", "YPIXSZ  = 7.4",
            "XBINNING= 1", "INSTRUME= 'demo CCD'", "TELESCOP= 'demo refractor'"};
}

// Gaussian deviates of unit variance from a seed of their own.
struct NOISE {
    unsigned long seed;
    double operator()()
    {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        double u1 = ((seed >> 11) + 0.5) / 9007199254740992.0;
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        double u2 = ((seed >> 11) + 0.5) / 9007199254740992.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

enum BADKIND { CLOUDY, TRAILED, DEFOCUSED };
const char *const BAD_NAMES[] = {"cloudy", "trailed", "defocused"};

// The index stars of the view and the fainter field stars that
// render_index_frame adds, so that a trail can be rendered from one list.
bool stars_of_view(const SKYVIEW &view, const char *index, std::vector<SKYSTAR> *stars, std::string *why)
{
    double radius = std::hypot((double)view.width, (double)view.height) * view.scale / 7200 + 0.02;
    if (query_index_stars(index, view.ra, view.dec, radius, stars, why) != 0)
        return false;
    double faintest = 12;
    for (const SKYSTAR &s : *stars)
        faintest = std::max(faintest, s.mag);
    add_field_stars(&view, std::lround(3.0 * stars->size()), faintest + 0.5, faintest + 3, view.seed + 1, stars);
    return true;
}

// A trail: twelve noiseless renderings along a 12-pixel drift, summed,
// then the photon and read noise of the whole exposure.
float *render_trailed(const SKYVIEW &view, const char *index, std::string *why)
{
    std::vector<SKYSTAR> stars;
    if (!stars_of_view(view, index, &stars, why))
        return nullptr;
    const int steps = 12;
    double length = 12.0 * view.scale / 3600.0, angle = 0.5;
    std::vector<double> sum((size_t)(view.width * view.height), 0.0);
    for (int i = 0; i < steps; i++) {
        SKYVIEW sub = view;
        double t = (i + 0.5) / steps - 0.5;
        sub.ra += t * length * std::cos(angle) / std::cos(view.dec * M_PI / 180.0);
        sub.dec += t * length * std::sin(angle);
        sub.sky = view.sky / steps;
        sub.zero_point = view.zero_point - 2.5 * std::log10((double)steps);
        sub.read_noise = 0;
        sub.gain = 0;
        sub.saturation = 0;
        float *plane = render_sky(&sub, stars);
        if (plane == nullptr) {
            *why = "cannot make a plane of the view's size";
            return nullptr;
        }
        for (size_t k = 0; k < sum.size(); k++)
            sum[k] += plane[k];
        free(plane);
    }
    float *plane = (float *)malloc(sum.size() * sizeof(float));
    if (plane == nullptr)
        return nullptr;
    NOISE noise{view.seed * 7919};
    for (size_t k = 0; k < sum.size(); k++) {
        double v = sum[k] + std::sqrt(std::max(0.0, sum[k]) / view.gain) * noise() + view.read_noise * noise();
        plane[k] = (float)std::clamp(v, 0.0, view.saturation);
    }
    return plane;
}

float *render_bad(SKYVIEW view, BADKIND kind, const char *index, std::string *why)
{
    switch (kind) {
    case CLOUDY:
        view.zero_point -= 2.5;
        view.sky *= 4;
        break;
    case DEFOCUSED: view.fwhm = 7.0; break;
    case TRAILED: return render_trailed(view, index, why);
    }
    return render_index_frame(&view, index, 3.0, why);
}

}  // namespace

int main(int argc, char **argv)
{
    bool bad = argc > 1 && std::string(argv[1]) == "--bad";
    if (bad) {
        argv++;
        argc--;
    }
    if (argc < 2) {
        fprintf(stderr, "Usage: demo_gen_sky [--bad] <dir> [frames] [index dir]\n");
        return 1;
    }
    std::string dir = argv[1];
    int frames = argc > 2 ? atoi(argv[2]) : 4;
    const char *index = argc > 3 ? argv[3] : "/usr/share/astrometry";
    mkdir(dir.c_str(), 0755);
    FILE *truth = fopen((dir + "/truth.txt").c_str(), "w");
    if (truth == nullptr) {
        fprintf(stderr, "demo_gen_sky: cannot write into %s\n", dir.c_str());
        return 1;
    }
    fprintf(truth, "# frame ra dec roll scale (degrees, degrees, degrees, arcsec/pixel)\n");
    srand(7);
    auto uniform = [] { return (rand() + 0.5) / ((double)RAND_MAX + 1.0); };
    std::vector<SKYSTAR> catalogue;
    int planted = bad ? 3 : 0;
    FILE *badlist = bad ? fopen((dir + "/bad.txt").c_str(), "w") : nullptr;
    if (bad && badlist == nullptr)
        return 1;
    for (int k = 0; k < frames + planted; k++) {
        SKYVIEW view = default_skyview();
        view.width = W;
        view.height = H;
        view.scale = 3.0;
        view.ra = FIELD_RA + (uniform() - 0.5) * 0.1;
        view.dec = FIELD_DEC + (uniform() - 0.5) * 0.1;
        view.roll = 360.0 * uniform();
        view.seed = 100 + k;
        std::string why;
        float *plane = k < frames ? render_index_frame(&view, index, 3.0, &why)
                                  : render_bad(view, (BADKIND)(k - frames), index, &why);
        if (plane == nullptr) {
            fprintf(stderr, "demo_gen_sky: %s\n", why.c_str());
            return 1;
        }
        std::vector<float> raw(plane, plane + W * H);
        free(plane);
        for (long y = 0; y < H; y++)
            for (long x = 0; x < W; x++) {
                float &v = raw[y * W + x];
                v = (float)std::min(65535.0, v * vignetting(x, y) + DARK_LEVEL);
            }
        // The mount was sent here: 2 to 5 arcminutes from where it looks.
        double off = (2.0 + 3.0 * uniform()) / 60.0, angle = 6.283185307179586 * uniform();
        double mount_ra = view.ra + off * std::cos(angle) / std::cos(view.dec * M_PI / 180.0);
        double mount_dec = view.dec + off * std::sin(angle);
        std::vector<std::string> cards =
            camera_cards("Light Frame", 60.0, "2026-12-14T22:" + two(2 * k) + ":00");
        cards.push_back("OBJECT  = 'M 42'");
        cards.push_back("OBJCTRA = '" + hms(mount_ra) + "'");
        cards.push_back("OBJCTDEC= '" + dms(mount_dec) + "'");
        // The sidereal time: the field an hour east of the meridian, moving
        // on by the frames' two minutes, so that rawprep's TPOINT comment
        // gives mapper the mount's hour angle.
        cards.push_back("LST     = '" + hms(mount_ra - 15.0 + 0.5 * k) + "'");
        if (!write(dir + "/sky_" + two(k + 1) + ".fit", raw, cards))
            return 1;
        fprintf(truth, "sky_%s.fit %.6f %.6f %.4f %.4f\n", two(k + 1).c_str(), view.ra, view.dec, view.roll,
                view.scale);
        if (k >= frames)
            fprintf(badlist, "sky_%s.fit %s\n", two(k + 1).c_str(), BAD_NAMES[k - frames]);
        if (k == 0) {
            std::string ignored;
            query_index_stars(index, view.ra, view.dec, 0.5, &catalogue, &ignored);
        }
    }
    fclose(truth);
    if (badlist != nullptr)
        fclose(badlist);

    // Raw darks and flats of the same camera: the dark level with its noise;
    // flats of 20000 ADU through the vignetting, plus the dark level.
    unsigned long seed = 99;
    auto noise = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        double u1 = ((seed >> 11) + 0.5) / 9007199254740992.0;
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        double u2 = ((seed >> 11) + 0.5) / 9007199254740992.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    };
    for (int k = 0; k < 5; k++) {
        std::vector<float> dark((size_t)(W * H)), flat((size_t)(W * H));
        for (long y = 0; y < H; y++)
            for (long x = 0; x < W; x++) {
                dark[y * W + x] = (float)(DARK_LEVEL + 5.0 * noise());
                double level = 20000.0 * vignetting(x, y);
                flat[y * W + x] = (float)(level + DARK_LEVEL + std::sqrt(level) * noise());
            }
        if (!write(dir + "/dark_" + two(k + 1) + ".fit", dark, camera_cards("Dark Frame", 60.0, "2026-12-14T20:0" + std::to_string(k) + ":00")) ||
            !write(dir + "/flat_" + two(k + 1) + ".fit", flat, camera_cards("Flat Field", 60.0, "2026-12-14T19:0" + std::to_string(k) + ":00")))
            return 1;
    }

    // Targets at catalogue positions: the five brightest index stars near
    // the field's centre, in the target list's fixed-position form.
    FILE *targets = fopen((dir + "/targets.txt").c_str(), "w");
    if (targets == nullptr)
        return 1;
    fprintf(targets, "# Catalogue stars of the index round M 42\n");
    std::vector<SKYSTAR> bright = catalogue;
    std::sort(bright.begin(), bright.end(), [](const SKYSTAR &a, const SKYSTAR &b) { return a.mag < b.mag; });
    for (size_t k = 0; k < bright.size() && k < 5; k++)
        fprintf(targets, "L T%zu star %.6f %.6f 12 0 0 0\n", k + 1, bright[k].ra, bright[k].dec);
    fclose(targets);
    printf("%s/targets.txt\n%s/truth.txt\n", dir.c_str(), dir.c_str());
    return 0;
}
