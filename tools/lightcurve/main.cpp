// lightcurve: differential photometry of a night. The target and its
// comparison stars are given by sky position (a target list, or the
// comparisons picked from the first frame), placed on every frame through
// its WCS and recentred; apertures weighted by their exact pixel overlap
// measure them against sigma-clipped annulus skies; the comparisons that
// vary are left out of an inverse-variance ensemble. The light curve goes
// to a CSV table (mid-exposure times in UTC and BJD_TDB, air mass, flux,
// differential magnitude, flags) and a PNG plot, both whole or not at all.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "astro/astro.h"
#include "astro/barytime.h"
#include "astro/parser.h"
#include "diffphot/ensemble.h"
#include "diffphot/exactaper.h"
#include "diffphot/lcframe.h"
#include "diffphot/lcplot.h"
#include "imgcore/cli.h"
#include "imgcore/output.h"
#include "imgcore/progress.h"
#include "imgcore/text.h"
#include "stars/stars.h"

// A radius in pixels, or in units of the frame's FWHM.
struct RADIUS {
    // The radius itself in pixels, or the multiple of the FWHM when fwhm is set; radius_of keeps
    // it above 0 and at most 1000.
    double value;
    bool fwhm;
};

// Settings, set from the command line.
static const char *target_list = nullptr;       // -t
// 0 takes the comparisons from the target list; above 0, read_targets keeps only the target and
// auto_pick appends up to this many stars found on the first frame.
static int auto_comparisons = 0;                // -a n
// The defaults are in FWHM units, so each frame's aperture and annulus follow its seeing once
// radii_for resolves them.
static RADIUS aperture = {2.0, true};           // -A
static RADIUS sky_inner = {4.0, true};          // -S inner,outer
static RADIUS sky_outer = {7.0, true};
static bool pixel_rule = false;                 // -p
static double gain_option = 0;                  // -g e/ADU; 0: the header's, else 1
static double readnoise_option = -1;            // -R e; < 0: the header's, else 0
static double saturation_option = -1;           // -s ADU; < 0: the header's; 0: none
static double max_shift = 3.0;                  // -m pixels
static double clip_factor = 3.0;                // -k
// Set by check_settings only when both -L and -l were given; a lone -e changes site_option but
// leaves this false, so the header's site is used.
static bool site_given = false;                 // -L and -l
// Value-initialised, so its height stays 0 unless -e is given.
static OBSSITE site_option{};
static std::string csv_name = "lightcurve.csv"; // -o
static std::string png_name;                    // -P; "": the CSV's name with .png

// EXIT_FRAMES_SKIPPED is returned after both outputs were written, so it reports a complete run
// that dropped unreadable frames.
enum {
    EXIT_USAGE = 1,
    EXIT_FRAMES_SKIPPED = 2,
    EXIT_NO_CURVE = 3,
    EXIT_OUTPUT = 4,
};

// Per-star flags of a frame, and of the frame's row.
enum {
    // Bits, summed into one int per star; a star with any bit set gets no magnitude, since
    // magnitude() needs flags == 0.
    FLAG_OFF_FRAME = 1,
    FLAG_SATURATED = 2,
    FLAG_CENTROID = 4,
    FLAG_NO_SKY = 8,
    FLAG_NO_ENSEMBLE = 16,
};

// Used for the first frame's placement and kept as the fallback until a frame yields a measured
// FWHM.
static const double DEFAULT_FWHM = 3.0;  // pixels, until a frame shows its own

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: lightcurve -t targets [-a n] [-A r[x]] [-S in[x],out[x]] [-p] [-g gain] "
                "[-R noise] [-s level] [-m pixels] [-k factor] [-L lat -l long [-e height]] "
                "[-o out.csv] "
                "[-P plot.png] frames\n");
    fprintf(to, "-t targets\ttarget list: the entry of kind T (else the first) is the target, "
                "the others its comparisons\n");
    fprintf(to, "-a n\tpick n comparisons from the first frame instead: nearest the target in "
                "brightness, unsaturated, isolated, on every frame\n");
    fprintf(to, "-A r\taperture radius in pixels, or times the frame's FWHM with x (2x)\n");
    fprintf(to, "-S in,out\tsky annulus radii, pixels or x FWHM (4x,7x)\n");
    fprintf(to, "-p\twhole pixels within the radius instead of exact overlap weights\n");
    fprintf(to, "-g e/ADU\tgain (default: GAIN or EGAIN of the header, else 1)\n");
    fprintf(to, "-R e\tread noise (default: RDNOISE of the header, else 0)\n");
    fprintf(to, "-s ADU\tsaturation level (default: SATURATE, else 65535 for 16-bit frames; "
                "0: none)\n");
    fprintf(to, "-m pixels\tlargest recentring shift from the WCS position (3)\n");
    fprintf(to, "-k factor\tleave out a comparison whose scatter is beyond factor x the "
                "median (3)\n");
    fprintf(to, "-L lat -l long\tthe site, degrees, east positive (default: SITELAT, "
                "SITELONG); -e metres: its height (SITEELEV)\n");
    fprintf(to, "-o out.csv\tthe light curve (lightcurve.csv); -P plot.png: its plot "
                "(the CSV's name with .png)\n");
    fprintf(to, "An output name starting with ! replaces an existing file\n");
}

// An empty message prints only the usage, as after getopt's own complaint about an unknown option.
[[noreturn]] static void usage_exit(const std::string &message)
{
    if (!message.empty())
        fprintf(stderr, "lightcurve: %s\n", message.c_str());
    print_usage(stderr);
    exit(EXIT_USAGE);
}

// ---- command line ------------------------------------------------------

static bool read_number(const char *text, double *v)
{
    // errno is cleared first so that an ERANGE left by an earlier call is not mistaken for one
    // from this strtod.
    char *end = nullptr;
    errno = 0;
    *v = strtod(text, &end);
    // Rejects empty text, trailing characters, out-of-range values and inf or nan; "2.5x" fails on
    // its x, which is why radius_of strips it first.
    return end != text && *end == '\0' && errno == 0 && std::isfinite(*v);
}

static double number_in(const char *text, double low, double high, const char *what)
{
    double v = 0;
    // Both bounds are inclusive, so -s 0 and -R 0 are accepted.
    if (!read_number(text, &v) || v < low || v > high)
        usage_exit(format_text("%s must be a number from %g to %g", what, low, high));
    return v;
}

static RADIUS radius_of(const std::string &text, const char *what)
{
    // "2.5x" gives fwhm true and digits "2.5", so value 2.5; a bare "x" leaves empty digits and
    // fails; "10" gives 10 pixels.
    RADIUS r{0, !text.empty() && text.back() == 'x'};
    std::string digits = r.fwhm ? text.substr(0, text.size() - 1) : text;
    if (!read_number(digits.c_str(), &r.value) || r.value <= 0 || r.value > 1000)
        usage_exit(format_text("%s must be pixels above 0, or times the FWHM as 2.5x", what));
    return r;
}

static void set_annulus(const char *text)
{
    std::string s = text;
    // Splits at the first comma: "4x,7x" gives 4x and 7x; a second comma ends up in the outer text
    // and fails read_number.
    size_t comma = s.find(',');
    if (comma == std::string::npos)
        usage_exit("the sky annulus is given as inner,outer: -S 4x,7x or -S 10,16");
    sky_inner = radius_of(s.substr(0, comma), "the inner sky radius");
    sky_outer = radius_of(s.substr(comma + 1), "the outer sky radius");
}

static void set_angle(const char *text, double limit, const char *what, double *rad)
{
    // The degrees become radians, the unit site_option holds; longitude accepts -360 to 360.
    double deg = number_in(text, -limit, limit, what);
    *rad = deg * M_PI / 180.0;
}

static void check_settings(bool lat, bool lon)
{
    // check_settings runs after every option is read, so the order of -t, -L, -l and -o on the
    // command line does not matter; the list is needed even with -a, as it names the target.
    if (target_list == nullptr)
        usage_exit("a target list is needed (-t)");
    if (lat != lon)
        usage_exit("-L and -l go together");
    site_given = lat;
    // Radii of one kind can be checked now; mixed kinds are checked per frame.
    if (aperture.fwhm == sky_inner.fwhm && aperture.value > sky_inner.value)
        usage_exit("the aperture must not reach past the sky annulus");
    // When the kinds differ nothing is rejected here; radii_for later pushes the inner radius out
    // to the aperture and the outer one to at least 2 pixels beyond.
    if (sky_inner.fwhm == sky_outer.fwhm && sky_inner.value >= sky_outer.value)
        usage_exit("the sky annulus' outer radius must be beyond its inner one");
    // Without -P the plot is named after the CSV: "night/run.csv" gives "night/run.png", while
    // "out.d/curve" keeps its dot, as a slash follows it, giving "out.d/curve.png"; a leading !
    // carries over, so the plot also replaces.
    if (png_name.empty()) {
        std::string base = csv_name;
        size_t dot = base.rfind('.');
        if (dot != std::string::npos && base.find('/', dot) == std::string::npos)
            base = base.substr(0, dot);
        png_name = base + ".png";
    }
}

// Walks the options; returns the index of the first frame.
static int process_args(int argc, char **argv)
{
    if (answered_help_or_version(argc, argv, "lightcurve", print_usage))
        exit(0);
    bool lat = false, lon = false;
    int c;
    while ((c = getopt(argc, argv, "t:a:A:S:pg:R:s:m:k:L:l:e:o:P:")) != -1) {
        switch (c) {
        case 't': target_list = optarg; break;
        // The count is truncated to int after the range test, so -a 2.7 asks for 2.
        case 'a': auto_comparisons = (int)number_in(optarg, 1, 1000, "the number of comparisons"); break;
        case 'A': aperture = radius_of(optarg, "the aperture radius"); break;
        case 'S': set_annulus(optarg); break;
        case 'p': pixel_rule = true; break;
        case 'g': gain_option = number_in(optarg, 1e-6, 1e6, "the gain"); break;
        case 'R': readnoise_option = number_in(optarg, 0, 1e6, "the read noise"); break;
        case 's': saturation_option = number_in(optarg, 0, 1e30, "the saturation level"); break;
        case 'm': max_shift = number_in(optarg, 0, 1000, "the largest shift"); break;
        case 'k': clip_factor = number_in(optarg, 1, 1000, "the clipping factor"); break;
        case 'L': set_angle(optarg, 90, "the latitude", &site_option.lat); lat = true; break;
        case 'l': set_angle(optarg, 360, "the longitude", &site_option.lon); lon = true; break;
        case 'e': site_option.height = number_in(optarg, -500, 10000, "the height"); break;
        case 'o': csv_name = optarg; break;
        case 'P': png_name = optarg; break;
        default: usage_exit("");
        }
    }
    // Settings are checked before the frame count so a missing -t is reported even when frames are
    // given.
    check_settings(lat, lon);
    if (optind >= argc)
        usage_exit("no frames given");
    return optind;
}

// ---- stars -------------------------------------------------------------

struct LCSTAR {
    std::string name;
    OBJECT where;  // position (and motion) of the target-list entry
};

// The target first, then the comparisons.
static std::vector<LCSTAR> read_targets()
{
    FILE *f = fopen(target_list, "r");
    if (f == nullptr) {
        fprintf(stderr, "lightcurve: cannot open the target list %s: %s\n", target_list,
                strerror(errno));
        exit(EXIT_USAGE);
    }
    int count = 0;
    OBJECT *objects = parse_objectfile(f, &count);
    fclose(f);
    std::vector<LCSTAR> stars;
    int target = 0;
    // Walking backwards leaves target at the first entry of kind T; with kinds C, T, T it is 1,
    // and with no T it stays 0.
    for (int k = count - 1; k >= 0; k--)
        if (objects[k].kind == 'T')
            target = k;
    for (int k = 0; k < count; k++) {
        // Entries without a finite position are dropped; if the target is one of them, nothing
        // goes to the front and the first kept entry becomes the target.
        if (!std::isfinite(objects[k].ra) || !std::isfinite(objects[k].dec))
            continue;
        // Kind P entries are named by their label, the others by their name; an unnamed one gets
        // star<k+1>, numbered by its place in the list.
        LCSTAR s{objects[k].kind == 'P' ? objects[k].label : objects[k].name, objects[k]};
        if (s.name.empty())
            s.name = format_text("star%d", k + 1);
        // Inserting the target at the front keeps the rule that stars[0] is the target and the
        // comparisons follow in list order.
        stars.insert(k == target ? stars.begin() : stars.end(), s);
    }
    free(objects);
    if (stars.empty()) {
        fprintf(stderr, "lightcurve: the target list %s holds no star\n", target_list);
        exit(EXIT_USAGE);
    }
    // With -a the list's comparisons are discarded; auto_pick relies on stars holding the target
    // alone.
    if (auto_comparisons > 0)
        stars.resize(1);
    else if (stars.size() < 2) {
        fprintf(stderr, "lightcurve: the target list %s holds no comparison star: add some, or "
                        "pick them with -a n\n", target_list);
        exit(EXIT_USAGE);
    }
    return stars;
}

static double mid_jd(const LCFRAME &fr)
{
    // The frame's time as one UTC Julian date, the sum of the two parts LCFRAME keeps.
    return fr.utc1 + fr.utc2;
}

// ---- one frame ---------------------------------------------------------

struct MEASURE {
    // NaN until measured; CSV fields print empty for NaN.
    double x = NAN, y = NAN;
    double flux = NAN, flux_err = NAN;
    int flags = 0;
};

struct FRAMEROW {
    std::string file;
    // Times and air mass stay NaN when not available, and print as empty fields.
    double jd_utc = NAN, bjd = NAN, airmass = NAN, fwhm = NAN;
    std::vector<MEASURE> stars;  // target first
};

struct RADII {
    // Aperture radius and sky annulus radii, all in pixels for one frame.
    double r, in, out;
};

static double resolve(const RADIUS &r, double fwhm)
{
    // 2x at an FWHM of 3.4 gives 6.8 pixels; a plain 10 stays 10.
    return r.fwhm ? r.value * fwhm : r.value;
}

static RADII radii_for(double fwhm)
{
    // With aperture 2x, inner 10 and outer 12 pixels at FWHM 6: r = 12, in is raised to 12 and out
    // to 14, so the annulus never starts inside the aperture and is at least 2 pixels wide.
    RADII r{resolve(aperture, fwhm), resolve(sky_inner, fwhm), resolve(sky_outer, fwhm)};
    r.in = std::max(r.in, r.r);
    r.out = std::max(r.out, r.in + 2.0);
    return r;
}

static double frame_saturation(const LCFRAME &fr)
{
    // -s, 0 included, overrides the header's level.
    return saturation_option >= 0 ? saturation_option : fr.saturation;
}

static double frame_gain(const LCFRAME &fr)
{
    // The gain is always positive: -g when given, else the header's when positive, else 1.
    return gain_option > 0 ? gain_option : (fr.gain > 0 ? fr.gain : 1.0);
}

static double frame_read_noise(const LCFRAME &fr)
{
    return readnoise_option >= 0 ? readnoise_option : fr.read_noise;
}

// Where each star should be, and the recentred position where it is.
static void place_stars(const LCFRAME &fr, const std::vector<LCSTAR> &stars, double fwhm_guess,
                        std::vector<MEASURE> *m)
{
    // Stars are placed from the previous frame's FWHM, as this frame's is measured from the stars
    // placed here.
    double jd = mid_jd(fr);
    RADII g = radii_for(fwhm_guess);
    // Recentring radius: 1.5 FWHM but at least 3 pixels when the aperture scales with the FWHM
    // (4.5 at an FWHM of 3), else the fixed aperture.
    double rc = aperture.fwhm ? std::max(3.0, 1.5 * fwhm_guess) : g.r;
    for (size_t k = 0; k < stars.size(); k++) {
        MEASURE &s = (*m)[k];
        double x = 0, y = 0;
        // ap_ra and ap_dec give the list entry's position at the frame's time; a position the WCS
        // cannot map marks the star off the frame with x and y left NaN.
        if (lcframe_to_pixel(&fr, ap_ra(jd, &stars[k].where), ap_dec(jd, &stars[k].where), &x, &y) != 0) {
            s.flags |= FLAG_OFF_FRAME;
            continue;
        }
        s.x = x;
        s.y = y;
        // A rough measurement whose only use is a.sky, the sky level recentre_star subtracts; its
        // annulus reaches at least rc and rc + 3 pixels.
        APERPHOT a{x, y, rc, std::max(g.in, rc), std::max(g.out, rc + 3.0), false, 0, 0, 0, 0, 0, 0, 0, false};
        // On failure x and y keep the WCS position, so the CSV and the -a test still see where the
        // star should be.
        if (aperture_exact(fr.plane, fr.naxes, &a) != 0) {
            s.flags |= FLAG_OFF_FRAME;
            continue;
        }
        // A failed recentring keeps the WCS position; the flag still lets measure_stars record a
        // flux there, but it takes the star out of the FWHM and the magnitudes.
        if (recentre_star(fr.plane, fr.naxes, a.sky, rc, max_shift, &x, &y) != 0)
            s.flags |= FLAG_CENTROID;
        else {
            s.x = x;
            s.y = y;
        }
    }
}

static double median(std::vector<double> v)
{
    // v is a copy, so sorting leaves the caller's order; {1,2,3,4} gives 2.5 and an empty list
    // NaN.
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

static double frame_fwhm(const LCFRAME &fr, const std::vector<MEASURE> &m)
{
    std::vector<double> values;
    for (const MEASURE &s : m)
        if (s.flags == 0) {
            double f = star_fwhm(fr.plane, fr.naxes, s.x, s.y);
            if (std::isfinite(f) && f > 0.5 && f < 50)
                values.push_back(f);
        }
    return median(values);
}

static void measure_stars(const LCFRAME &fr, const RADII &r, std::vector<MEASURE> *m)
{
    for (MEASURE &s : *m) {
        // Stars flagged for their centroid are still measured at their WCS position, so their flux
        // appears in the table even though their magnitude is NaN.
        if (s.flags & FLAG_OFF_FRAME)
            continue;
        APERPHOT a{s.x, s.y, r.r, r.in, r.out, pixel_rule, frame_saturation(fr), 0, 0, 0, 0, 0, 0, false};
        int st = aperture_exact(fr.plane, fr.naxes, &a);
        // Only APER_OFF_PLANE counts as off the frame; every other failing status is recorded as a
        // missing sky.
        if (st == APER_OFF_PLANE) {
            s.flags |= FLAG_OFF_FRAME;
            continue;
        }
        if (st != 0) {
            s.flags |= FLAG_NO_SKY;
            continue;
        }
        // A saturated star keeps its flux, but the flag takes it out of the magnitudes.
        if (a.saturated)
            s.flags |= FLAG_SATURATED;
        s.flux = a.flux;
        s.flux_err = aperture_flux_error(&a, frame_gain(fr), frame_read_noise(fr));
    }
}

static void frame_times(const LCFRAME &fr, const LCSTAR &target, FRAMEROW *row)
{
    double jd = mid_jd(fr);
    row->jd_utc = jd;
    // -L and -l take precedence over the header's site; with neither, site is null.
    const OBSSITE *site = site_given ? &site_option : (fr.has_site ? &fr.site : nullptr);
    double ra = ap_ra(jd, &target.where), dec = ap_dec(jd, &target.where);
    double b1 = 0, b2 = 0;
    // A negative status from bjd_tdb leaves bjd NaN, and row_time then falls back on the UTC date.
    if (bjd_tdb(fr.utc1, fr.utc2, ra, dec, site, &b1, &b2) >= 0)
        row->bjd = b1 + b2;
    // Without a site the air mass stays NaN and its CSV field empty.
    if (site != nullptr)
        row->airmass = airmass_at(site_altitude(fr.utc1, fr.utc2, ra, dec, site));
}

static void measure_frame(const LCFRAME &fr, const std::vector<LCSTAR> &stars, double *fwhm_guess,
                          FRAMEROW *row)
{
    // Every star starts with no flags and NaN values, so nothing carries over from the previous
    // frame's row.
    row->stars.assign(stars.size(), MEASURE{});
    place_stars(fr, stars, *fwhm_guess, &row->stars);
    double fwhm = frame_fwhm(fr, row->stars);
    // The guess carries across frames: a frame measured at 3.6 pixels sets it to 3.6, and a next
    // frame with no usable star records and is measured at 3.6.
    if (std::isfinite(fwhm))
        *fwhm_guess = fwhm;
    row->fwhm = std::isfinite(fwhm) ? fwhm : *fwhm_guess;
    measure_stars(fr, radii_for(row->fwhm), &row->stars);
    // Times are for stars[0], the target.
    frame_times(fr, stars[0], row);
}

// ---- picking comparisons -----------------------------------------------

// Whether the star's whole annulus, with room for the recentring, lies on
// every frame.
static bool on_every_frame(const std::vector<LCFRAME> &headers, double ra, double dec, double margin)
{
    for (const LCFRAME &fr : headers) {
        double x = 0, y = 0;
        // The margin covers the annulus and the recentring shift; any frame whose WCS cannot map
        // the position rejects the star.
        if (lcframe_to_pixel(&fr, ra, dec, &x, &y) != 0 || x < margin || y < margin ||
            x > fr.naxes[0] - 1 - margin || y > fr.naxes[1] - 1 - margin)
            return false;
    }
    return true;
}

static bool isolated(const STARLIST &list, long k, double distance)
{
    // Each call looks at every detection, so any other star closer than distance rejects this one.
    for (long j = 0; j < list.n; j++)
        if (j != k && std::hypot(list.stars[j].x - list.stars[k].x,
                                 list.stars[j].y - list.stars[k].y) < distance)
            return false;
    return true;
}

// Appends to stars the auto_comparisons detected stars of the first frame
// nearest the target in brightness that pass every test.
static void pick_comparisons(const LCFRAME &first, const std::vector<LCFRAME> &headers,
                             std::vector<LCSTAR> *stars)
{
    STARFIND how = default_starfind();
    double sat = frame_saturation(first);
    // A frame with no saturation level (0 or below) passes 0 to find_stars.
    how.saturation = sat > 0 ? sat : 0;
    STARLIST list{};
    if (find_stars(first.plane, first.naxes, &how, &list) != 0 || list.n == 0) {
        free_stars(&list);
        return;
    }
    // One MEASURE suffices because stars holds the target alone at this point; place_stars indexes
    // the vector by star.
    std::vector<MEASURE> probe(1);
    double fwhm = DEFAULT_FWHM;
    place_stars(first, *stars, fwhm, &probe);
    std::vector<double> widths;
    // Widths come from at most the first 30 detections in the list's order; with none,
    // DEFAULT_FWHM is kept.
    for (long k = 0; k < list.n && k < 30; k++) {
        double f = star_fwhm(first.plane, first.naxes, list.stars[k].x, list.stars[k].y);
        if (std::isfinite(f))
            widths.push_back(f);
    }
    if (!widths.empty())
        fwhm = median(widths);
    RADII r = radii_for(fwhm);
    // The target's detection gives the brightness to match.
    double target_flux = NAN, best = 3.0;
    for (long k = 0; k < list.n; k++) {
        double d = std::hypot(list.stars[k].x - probe[0].x, list.stars[k].y - probe[0].y);
        if (d < best) {
            best = d;
            target_flux = list.stars[k].flux;
        }
    }
    struct CANDIDATE {
        double distance;
        double ra, dec;
    };
    std::vector<CANDIDATE> candidates;
    for (long k = 0; k < list.n; k++) {
        const STAR &s = list.stars[k];
        double ra = 0, dec = 0;
        // A candidate must lie outside the target's outer sky radius, have positive flux, peak
        // below 80 percent of saturation, have no detection within r.out + fwhm, map to the sky
        // and stay on every frame with room for the annulus and shift.
        if (std::hypot(s.x - probe[0].x, s.y - probe[0].y) < r.out || s.flux <= 0 ||
            (sat > 0 && s.peak + list.background >= 0.8 * sat) || !isolated(list, k, r.out + fwhm) ||
            lcframe_to_sky(&first, s.x, s.y, &ra, &dec) != 0 ||
            !on_every_frame(headers, ra, dec, r.out + max_shift + 2))
            continue;
        // |ln(flux ratio)| ranks brightness symmetrically: a star of 2000 against a target of 1000
        // scores ln 2, about 0.693, as does one of 500; without a target flux the detection index
        // orders them.
        double distance = std::isfinite(target_flux) && target_flux > 0
                              ? std::fabs(std::log(s.flux / target_flux)) : (double)k;
        candidates.push_back({distance, ra, dec});
    }
    free_stars(&list);
    // stable_sort keeps the detection order among equal distances.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CANDIDATE &a, const CANDIDATE &b) { return a.distance < b.distance; });
    for (size_t k = 0; k < candidates.size() && (int)k < auto_comparisons; k++) {
        // Picked stars are named A1, A2 and so on, with a position but no motion, as OBJECT{} is
        // value-initialised.
        LCSTAR s{format_text("A%zu", k + 1), OBJECT{}};
        s.where.kind = 'A';
        s.where.ra = candidates[k].ra;
        s.where.dec = candidates[k].dec;
        stars->push_back(s);
    }
}

// Reads every frame's header (for the test of -a that a comparison is on
// each) and picks the comparisons on the first frame that can be read.
static void auto_pick(char **names, int n, std::vector<LCSTAR> *stars)
{
    // Headers are read without their planes; frames whose header fails are left out of the
    // on-every-frame test, and the first readable frame is read again with its plane.
    std::vector<LCFRAME> headers;
    LCFRAME first;
    bool have_first = false;
    for (int k = 0; k < n; k++) {
        LCFRAME fr;
        std::string why;
        if (read_lcframe(names[k], false, &fr, &why) != 0)
            continue;
        headers.push_back(fr);
        if (!have_first)
            have_first = read_lcframe(names[k], true, &first, &why) == 0;
    }
    if (have_first)
        pick_comparisons(first, headers, stars);
    for (LCFRAME &fr : headers)
        free_lcframe(&fr);
    free_lcframe(&first);
    // Fewer than 2 stars means no comparison was appended; the run stops before measuring any
    // frame.
    if (stars->size() < 2) {
        fprintf(stderr, "lightcurve: no star of the first frame qualifies as a comparison "
                        "(unsaturated, isolated, on every frame)\n");
        exit(EXIT_NO_CURVE);
    }
}

// ---- the night's curve -------------------------------------------------

struct CURVE {
    std::vector<double> dmag, dmag_err;
    std::vector<int> flags;
    // Comparison i of frame f sits at i * frames + f: with 10 frames, comparison 1 of frame 4 is
    // at 14.
    std::vector<double> comp_mag;   // [i * frames + f], NaN where flagged
    std::vector<COMPSTAT> comps;
    std::vector<double> ens;
    // The number of comparisons build_ensemble keeps in the ensemble.
    int used = 0;
};

static double magnitude(const MEASURE &m)
{
    // Instrumental magnitude: a flux of 1000 gives -7.5; flagged or non-positive measurements give
    // NaN.
    return m.flags == 0 && m.flux > 0 ? -2.5 * std::log10(m.flux) : NAN;
}

static double magnitude_error(const MEASURE &m)
{
    // 2.5 / ln 10, about 1.0857, times the relative error: 10 on 1000 gives about 0.0109 mag.
    return m.flags == 0 && m.flux > 0 ? 2.5 / std::log(10.0) * m.flux_err / m.flux : NAN;
}

static double row_time(const FRAMEROW &r)
{
    // BJD_TDB when known, else JD_UTC, so the ensemble and the plot use the best time each row
    // has.
    return std::isfinite(r.bjd) ? r.bjd : r.jd_utc;
}

static CURVE build_curve(const std::vector<FRAMEROW> &rows, size_t nstars)
{
    CURVE c;
    // nc counts the comparisons, every star but the target at index 0.
    int nf = (int)rows.size(), nc = (int)nstars - 1;
    std::vector<double> err((size_t)nc * nf), time(nf);
    c.comp_mag.resize((size_t)nc * nf);
    for (int f = 0; f < nf; f++) {
        time[f] = row_time(rows[f]);
        for (int i = 0; i < nc; i++) {
            c.comp_mag[(size_t)i * nf + f] = magnitude(rows[f].stars[i + 1]);
            err[(size_t)i * nf + f] = magnitude_error(rows[f].stars[i + 1]);
        }
    }
    c.comps.resize(nc);
    c.ens.resize(nf);
    std::vector<double> ens_err(nf);
    // build_ensemble fills each comparison's statistics, the ensemble magnitude and its error per
    // frame; NaN ensemble values mark frames with no comparison measured.
    c.used = build_ensemble(c.comp_mag.data(), err.data(), time.data(), nc, nf, clip_factor,
                            c.comps.data(), c.ens.data(), ens_err.data());
    for (int f = 0; f < nf; f++) {
        const MEASURE &t = rows[f].stars[0];
        // The target's own flags plus FLAG_NO_ENSEMBLE when this frame has no ensemble value.
        int flags = t.flags | (std::isfinite(c.ens[f]) ? 0 : FLAG_NO_ENSEMBLE);
        double m = magnitude(t);
        if (!std::isfinite(m) && flags == 0)
            flags = FLAG_CENTROID;  // no positive flux: nothing there to measure
        c.flags.push_back(flags);
        // Only unflagged frames get a dmag; errors add in quadrature, so 0.01 and 0.005 give about
        // 0.0112.
        c.dmag.push_back(flags == 0 ? m - c.ens[f] : NAN);
        c.dmag_err.push_back(flags == 0 ? std::hypot(magnitude_error(t), ens_err[f]) : NAN);
    }
    return c;
}

// ---- outputs -----------------------------------------------------------

static std::string final_path(const std::string &name)
{
    return !name.empty() && name[0] == '!' ? name.substr(1) : name;
}

static bool replaces(const std::string &name)
{
    return !name.empty() && name[0] == '!';
}

// Both outputs must be possible before any frame is read.
static void check_outputs()
{
    // Both names are tested before any frame is read, so a long run cannot end unable to write; an
    // empty reason means the output can be made.
    for (const std::string &name : {csv_name, png_name}) {
        std::string why = why_output_fails(final_path(name).c_str(), replaces(name));
        if (!why.empty()) {
            fprintf(stderr, "lightcurve: cannot write %s: %s\n", final_path(name).c_str(), why.c_str());
            exit(EXIT_OUTPUT);
        }
    }
}

static bool write_whole(const std::string &name, const void *bytes, size_t size)
{
    std::string path = final_path(name);
    OUTFILE out;
    int fd = begin_output(&out, path.c_str(), replaces(name));
    bool ok = fd >= 0;
    const char *p = (const char *)bytes;
    // Short writes advance and repeat, EINTR retries, and a write of 0 bytes counts as failure so
    // the loop cannot spin.
    while (ok && size > 0) {
        ssize_t w = write(fd, p, size);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok) {
            p += w;
            size -= (size_t)w;
        }
    }
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    // errno is saved before abandon_output can change it, so the message names the write or close
    // failure.
    int saved = errno;
    if (!ok)
        abandon_output(&out);
    else if (commit_output(&out) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        fprintf(stderr, "lightcurve: cannot write %s: %s\n", path.c_str(), strerror(saved));
    return ok;
}

static std::string csv_field(const std::string &s)
{
    // Fields with a comma, quote or newline are quoted with inner quotes doubled: a"b becomes
    // "a""b".
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char ch : s)
        q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
}

static std::string number_or_empty(const char *fmt, double v)
{
    // A NaN or infinite value becomes an empty field.
    return std::isfinite(v) ? format_text(fmt, v) : std::string();
}

static std::string radius_text(const RADIUS &r)
{
    return r.fwhm ? format_text("%g x FWHM", r.value) : format_text("%g pixels", r.value);
}

static std::string star_line(const LCSTAR &s)
{
    return format_text("%s at RA %.6f Dec %+.6f (degrees)", s.name.c_str(), s.where.ra * 180 / M_PI,
                       s.where.dec * 180 / M_PI);
}

static std::string comparison_line(const LCSTAR &s, const COMPSTAT &c)
{
    std::string line = "comparison " + star_line(s) +
                       format_text(": %d frames, scatter %.4f mag, ", c.frames, c.scatter);
    return line + (c.used ? format_text("weight %.4f", c.weight) : "left out: " + c.reason);
}

static std::string header_block(const std::vector<LCSTAR> &stars, const CURVE &c,
                                const std::vector<FRAMEROW> &rows, int skipped)
{
    std::vector<double> fwhm;
    for (const FRAMEROW &r : rows)
        fwhm.push_back(r.fwhm);
    std::string h = format_text("# lightcurve: differential photometry of %zu frames (%d skipped)\n",
                                rows.size(), skipped);
    h += "# target " + star_line(stars[0]) + "\n";
    for (size_t i = 1; i < stars.size(); i++)
        h += "# " + comparison_line(stars[i], c.comps[i - 1]) + "\n";
    h += format_text("# ensemble: %d comparisons weighted by inverse variance; dmag = target "
                     "- ensemble\n", c.used);
    h += "# aperture: " + std::string(pixel_rule ? "whole pixels within" : "exact pixel overlap,") +
         " radius " + radius_text(aperture) + "; sky: sigma-clipped median of the annulus " +
         radius_text(sky_inner) + " to " + radius_text(sky_outer) +
         format_text("; median FWHM %.2f pixels\n", median(fwhm));
    h += "# times: mid-exposure (DATE-OBS + EXPTIME / 2); BJD_TDB for the target's position";
    h += site_given ? " at the site of -L and -l\n" : " at the site of SITELAT and SITELONG (the geocentre and no air mass without)\n";
    h += "# flag: 0 good, 1 off the frame, 2 saturated, 4 centroid failed, 8 no sky, 16 no "
         "comparison measured (sums of these)\n";
    return h;
}

static std::string csv_text(const std::vector<LCSTAR> &stars, const CURVE &c,
                            const std::vector<FRAMEROW> &rows, int skipped)
{
    std::string t = header_block(stars, c, rows, skipped);
    // One column per comparison follows the flag, headed by its name and holding its instrumental
    // magnitude.
    t += "file,JD_UTC,BJD_TDB,airmass,flux,flux_err,dmag,dmag_err,flag";
    for (size_t i = 1; i < stars.size(); i++) {
        t += ',';
        t += csv_field(stars[i].name);
    }
    t += "\n";
    size_t nf = rows.size();
    for (size_t f = 0; f < nf; f++) {
        const FRAMEROW &r = rows[f];
        const MEASURE &m = r.stars[0];
        std::vector<std::string> fields = {
            csv_field(r.file),
            number_or_empty("%.8f", r.jd_utc),
            number_or_empty("%.8f", r.bjd),
            number_or_empty("%.4f", r.airmass > 0 ? r.airmass : NAN),
            number_or_empty("%.3f", m.flux),
            number_or_empty("%.3f", m.flux_err),
            number_or_empty("%.6f", c.dmag[f]),
            number_or_empty("%.6f", c.dmag_err[f]),
            format_text("%d", c.flags[f])};
        for (size_t i = 0; i + 1 < stars.size(); i++)
            fields.push_back(number_or_empty("%.6f", c.comp_mag[i * nf + f]));
        for (size_t k = 0; k < fields.size(); k++) {
            if (k > 0)
                t += ',';
            t += fields[k];
        }
        t += "\n";
    }
    return t;
}

static LCPLOT plot_of(const std::vector<LCSTAR> &stars, const CURVE &c,
                      const std::vector<FRAMEROW> &rows)
{
    LCPLOT p;
    size_t nf = rows.size();
    for (const FRAMEROW &r : rows)
        p.t.push_back(row_time(r));
    // t0 is the earliest time's whole day, so 2460123.62 gives the label "BJD_TDB - 2460123" and
    // fractions of a day on the axis.
    double first = *std::min_element(p.t.begin(), p.t.end());
    p.t0 = std::floor(first);
    // The label follows the first row's time kind only.
    bool bjd = std::isfinite(rows[0].bjd);
    p.time_label = format_text("%s - %.0f", bjd ? "BJD_TDB" : "JD_UTC", p.t0);
    p.title = "lightcurve: " + stars[0].name + format_text(" against %d comparisons", c.used);
    p.target.name = stars[0].name;
    std::vector<double> good;
    for (double d : c.dmag)
        if (std::isfinite(d))
            good.push_back(d);
    // The target's curve is shifted by the median of its good dmag values so that it centres near
    // 0.
    double mid = median(good);
    for (size_t f = 0; f < nf; f++) {
        p.target.mag.push_back(c.dmag[f] - mid);
        p.target.err.push_back(c.dmag_err[f]);
    }
    for (size_t i = 0; i + 1 < stars.size(); i++) {
        LCCURVE k;
        k.name = stars[i + 1].name;
        k.used = c.comps[i].used;
        // zero is the weighted sum of the kept comparisons' median magnitudes; each comparison is
        // drawn as its deviation from its own median less the ensemble's deviation from zero.
        double zero = 0;
        for (const COMPSTAT &s : c.comps)
            if (s.used)
                zero += s.weight * s.median_mag;
        for (size_t f = 0; f < nf; f++)
            k.mag.push_back(c.comp_mag[i * nf + f] - c.comps[i].median_mag - (c.ens[f] - zero));
        p.comparisons.push_back(k);
    }
    return p;
}

static void print_summary(const std::vector<LCSTAR> &stars, const CURVE &c, size_t measured,
                          int skipped)
{
    printf("lightcurve: %zu frames measured, %d skipped\n", measured, skipped);
    printf("target %s\n", star_line(stars[0]).c_str());
    for (size_t i = 1; i < stars.size(); i++)
        printf("%s\n", comparison_line(stars[i], c.comps[i - 1]).c_str());
}

int main(int argc, char **argv)
{
    // Outputs are checked and the target list read before -a reads any frame or the main loop
    // starts.
    int first = process_args(argc, argv);
    check_outputs();
    std::vector<LCSTAR> stars = read_targets();
    if (auto_comparisons > 0)
        auto_pick(argv + first, argc - first, &stars);

    std::vector<FRAMEROW> rows;
    int skipped = 0, count = argc - first;
    double fwhm_guess = DEFAULT_FWHM;
    for (int k = 0; k < count; k++) {
        const char *name = argv[first + k];
        show_progress(k, count);
        LCFRAME fr;
        std::string why;
        // An unreadable frame is reported and counted, and the run goes on with the next.
        if (read_lcframe(name, true, &fr, &why) != 0) {
            end_progress_line();
            fprintf(stderr, "lightcurve: %s: %s; skipped\n", name, why.c_str());
            skipped++;
            continue;
        }
        FRAMEROW row;
        row.file = name;
        measure_frame(fr, stars, &fwhm_guess, &row);
        rows.push_back(row);
        free_lcframe(&fr);
    }
    end_progress_line();
    if (rows.empty()) {
        fprintf(stderr, "lightcurve: no frame could be measured\n");
        return EXIT_NO_CURVE;
    }
    CURVE curve = build_curve(rows, stars.size());
    if (curve.used == 0) {
        fprintf(stderr, "lightcurve: no comparison star was measured in three frames or more\n");
        return EXIT_NO_CURVE;
    }
    std::string csv = csv_text(stars, curve, rows, skipped);
    // The plot is drawn before anything is written, so a drawing failure leaves neither file.
    std::vector<unsigned char> png = render_lightcurve(plot_of(stars, curve, rows), 1000, 700);
    if (png.empty()) {
        fprintf(stderr, "lightcurve: cannot draw the plot %s\n", final_path(png_name).c_str());
        return EXIT_OUTPUT;
    }
    // The CSV is written before the plot; the || stops at the first failure.
    if (!write_whole(csv_name, csv.data(), csv.size()) || !write_whole(png_name, png.data(), png.size()))
        return EXIT_OUTPUT;
    print_summary(stars, curve, rows.size(), skipped);
    printf("%s and %s written\n", final_path(csv_name).c_str(), final_path(png_name).c_str());
    // Exit 2 when any frame was skipped, though both outputs were written.
    return skipped > 0 ? EXIT_FRAMES_SKIPPED : 0;
}
