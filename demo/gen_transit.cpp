// The transit night of the real sky: 640 x 480 frames of 6" per pixel round
// a field in Orion (a camera lens' view: the index stars are sparse), rendered from the stars of the installed astrometry.net
// index files with fainter field stars, seen from Madrid through an
// extinction of 0.15 magnitudes per air mass. The index star nearest the
// field's centre of those near magnitude 8.5 is the target, with a box
// transit 1 % deep over the middle third of the night; ten comparisons are
// the index stars nearest its brightness that stand clear of their
// neighbours, and one of them (the fourth, C4) varies by 5 % in a sinusoid.
// Every frame carries DATE-OBS, EXPTIME, the site and the WCS it was
// rendered through; the pointing wanders by a few pixels. Writes
// transit_NNN.fit, targets.txt and truth.txt (the transit's mid-exposure
// window, its depth and the varying comparison).
//   demo_gen_transit <dir> [frames] [index dir]
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "astro/barytime.h"
#include "skyframe/skyframe.h"

namespace {

const long W = 640, H = 480;
const double FIELD_RA = 84.05, FIELD_DEC = -5.05;
const double SITE_LAT = 40.5, SITE_LON = -3.7, SITE_HEIGHT = 650;  // degrees, metres
const double EXTINCTION = 0.15;                                   // magnitudes per air mass
const double CADENCE = 60.0, EXPOSURE = 50.0;                      // seconds
const int COMPARISONS = 10, VARYING = 3;                           // C4

SKYVIEW field_view()
{
    SKYVIEW v = default_skyview();
    v.ra = FIELD_RA;
    v.dec = FIELD_DEC;
    v.width = W;
    v.height = H;
    v.scale = 6.0;
    v.fwhm = 3.0;
    v.sky = 300;
    v.read_noise = 8;
    v.gain = 4.0;  // electrons per ADU: a deep well, photon noise of a large telescope
    v.zero_point = 22.5;
    return v;
}

bool on_frame(const SKYVIEW &v, const SKYSTAR &s, double margin)
{
    double x = 0, y = 0;
    return sky_to_plane(&v, s.ra, s.dec, &x, &y) == 0 && x > margin && y > margin &&
           x < W - 1 - margin && y < H - 1 - margin;
}

// No other star (of the index or the field) within 20 pixels that is less
// than 3 magnitudes fainter.
bool clear_of_neighbours(const SKYVIEW &v, const std::vector<SKYSTAR> &all, const SKYSTAR &s)
{
    double x = 0, y = 0;
    sky_to_plane(&v, s.ra, s.dec, &x, &y);
    for (const SKYSTAR &o : all) {
        double ox = 0, oy = 0;
        if (&o == &s || sky_to_plane(&v, o.ra, o.dec, &ox, &oy) != 0)
            continue;
        double d = std::hypot(ox - x, oy - y);
        if (d > 0.01 && d < 20 && o.mag < s.mag + 3)
            return false;
    }
    return true;
}

struct PICK {
    size_t target;
    std::vector<size_t> comparisons;
};

// The target: of the unsaturated stars clear of their neighbours and well
// inside (brighter ones saturate), the one nearest the centre among those
// near magnitude 8.5;
// then the comparisons nearest it in brightness.
bool pick_stars(const SKYVIEW &v, const std::vector<SKYSTAR> &all, size_t n_index, PICK *pick)
{
    std::vector<size_t> fit;
    for (size_t k = 0; k < n_index; k++)
        if (all[k].mag > 8.2 && on_frame(v, all[k], 40) && clear_of_neighbours(v, all, all[k]))
            fit.push_back(k);
    double best = 1e9;
    bool found = false;
    for (size_t k : fit) {
        double x = 0, y = 0;
        sky_to_plane(&v, all[k].ra, all[k].dec, &x, &y);
        double d = std::hypot(x - W / 2.0, y - H / 2.0) + 200 * std::fabs(all[k].mag - 8.5);
        if (d < best) {
            best = d;
            pick->target = k;
            found = true;
        }
    }
    if (!found)
        return false;
    double mt = all[pick->target].mag;
    std::stable_sort(fit.begin(), fit.end(), [&](size_t a, size_t b) {
        return std::fabs(all[a].mag - mt) < std::fabs(all[b].mag - mt);
    });
    for (size_t k : fit)
        if (k != pick->target && (int)pick->comparisons.size() < COMPARISONS)
            pick->comparisons.push_back(k);
    return (int)pick->comparisons.size() == COMPARISONS;
}

std::string date_of(int seconds_after_start)
{
    int t = 22 * 3600 + seconds_after_start;
    char text[64];
    snprintf(text, sizeof text, "2026-12-%02dT%02d:%02d:%02d", 14 + t / 86400, t / 3600 % 24,
             t / 60 % 60, t % 60);
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: demo_gen_transit <dir> [frames] [index dir]\n");
        return 1;
    }
    std::string dir = argv[1];
    int frames = argc > 2 ? atoi(argv[2]) : 120;
    const char *index = argc > 3 ? argv[3] : "/usr/share/astrometry";
    if (frames < 6 || frames > 2000) {
        fprintf(stderr, "demo_gen_transit: 6 to 2000 frames (a night of a minute's cadence)\n");
        return 1;
    }
    mkdir(dir.c_str(), 0755);
    SKYVIEW view = field_view();
    std::vector<SKYSTAR> stars;
    std::string why;
    if (query_index_stars(index, view.ra, view.dec, 0.75, &stars, &why) != 0) {
        fprintf(stderr, "demo_gen_transit: %s\n", why.c_str());
        return 1;
    }
    size_t n_index = stars.size();
    double faintest = 0;
    for (const SKYSTAR &s : stars)
        faintest = std::max(faintest, s.mag);
    add_field_stars(&view, 3 * (long)n_index, faintest + 0.5, faintest + 3.0, 77, &stars);
    PICK pick;
    if (!pick_stars(view, stars, n_index, &pick)) {
        fprintf(stderr, "demo_gen_transit: the field has too few stars clear of their neighbours\n");
        return 1;
    }

    FILE *targets = fopen((dir + "/targets.txt").c_str(), "w");
    if (targets == nullptr) {
        fprintf(stderr, "demo_gen_transit: cannot write into %s\n", dir.c_str());
        return 1;
    }
    fprintf(targets, "# The transiting target and its comparisons, at catalogue positions\n");
    fprintf(targets, "T TARGET t %.7f %.7f 10 0 0 0\n", stars[pick.target].ra, stars[pick.target].dec);
    for (int k = 0; k < COMPARISONS; k++)
        fprintf(targets, "C C%d c %.7f %.7f 10 0 0 0\n", k + 1, stars[pick.comparisons[k]].ra,
                stars[pick.comparisons[k]].dec);
    fclose(targets);

    int first_in = frames / 3, last_in = 2 * frames / 3;  // the transit's frames, last excluded
    OBSSITE site{SITE_LAT * M_PI / 180, SITE_LON * M_PI / 180, SITE_HEIGHT};
    srand(11);
    auto uniform = [] { return (rand() + 0.5) / ((double)RAND_MAX + 1.0); };
    for (int k = 0; k < frames; k++) {
        SKYVIEW v = view;
        double s = v.scale / 3600, c = std::cos(v.dec * M_PI / 180);
        double dx = 4 * (uniform() - 0.5) + 6.0 * k / frames, dy = 4 * (uniform() - 0.5);
        v.ra -= dx * s / c;
        v.dec -= dy * s;
        // The renderer's noise stream of seed s + 1 is that of seed s one draw
        // on, so neighbouring seeds give the same noise shifted by a pixel:
        // seeds a million apart keep the frames' noise independent.
        v.seed = 1000 + 1000003UL * (unsigned long)k;
        std::string date = date_of((int)(k * CADENCE));
        double u1 = 0, u2 = 0;
        utc_from_iso(date.c_str(), &u1, &u2);
        utc_shift(&u1, &u2, EXPOSURE / 2);
        double airmass = airmass_at(site_altitude(u1, u2, FIELD_RA * M_PI / 180, FIELD_DEC * M_PI / 180, &site));
        std::vector<SKYSTAR> now = stars;
        for (SKYSTAR &st : now)
            st.mag += EXTINCTION * airmass;
        if (k >= first_in && k < last_in)
            now[pick.target].mag -= 2.5 * std::log10(0.99);
        now[pick.comparisons[VARYING]].mag -=
            2.5 * std::log10(1 + 0.05 * std::sin(2 * M_PI * 1.5 * k / frames));
        float *plane = render_sky(&v, now);
        if (plane == nullptr) {
            fprintf(stderr, "demo_gen_transit: out of memory\n");
            return 1;
        }
        std::vector<std::string> cards = view_wcs_cards(&v);
        cards.push_back("DATE-OBS= '" + date + "'");
        cards.push_back("EXPTIME = " + std::to_string(EXPOSURE));
        cards.push_back("SITELAT = " + std::to_string(SITE_LAT));
        cards.push_back("SITELONG= " + std::to_string(SITE_LON));
        cards.push_back("SITEELEV= " + std::to_string(SITE_HEIGHT));
        cards.push_back("GAIN    = 4.0");
        cards.push_back("RDNOISE = 8.0");
        cards.push_back("OBJECT  = 'TARGET'");
        char name[64];
        snprintf(name, sizeof name, "/transit_%03d.fit", k + 1);
        int st = write_sky_frame((dir + name).c_str(), plane, W, H, cards);
        free(plane);
        if (st != 0) {
            fprintf(stderr, "demo_gen_transit: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    FILE *truth = fopen((dir + "/truth.txt").c_str(), "w");
    if (truth == nullptr)
        return 1;
    double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    utc_from_iso(date_of((int)(first_in * CADENCE)).c_str(), &a1, &a2);
    utc_from_iso(date_of((int)((last_in - 1) * CADENCE)).c_str(), &b1, &b2);
    utc_shift(&a1, &a2, EXPOSURE / 2);
    utc_shift(&b1, &b2, EXPOSURE / 2);
    fprintf(truth, "transit %.8f %.8f\n", a1 + a2, b1 + b2);
    fprintf(truth, "depth 0.01\nvarying C%d\n", VARYING + 1);
    fclose(truth);
    printf("%d frames, target at magnitude %.2f, comparisons of %.2f to %.2f\n", frames,
           stars[pick.target].mag, stars[pick.comparisons.front()].mag, stars[pick.comparisons.back()].mag);
    return 0;
}
