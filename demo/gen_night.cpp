// Writes a synthetic night of 16-bit camera frames into a directory:
// dark.fit, flat.fit (with vignetting), raw_1.fit .. raw_5.fit, star
// fields that drift a few pixels from frame to frame, with the header
// keywords a capture program writes, bayer.fit (an RGGB colour frame),
// targets.txt (a target list on planted stars), and the raw calibration
// frames of the night: dark_01.fit .. dark_10.fit, the camera's thermal
// signal and hot pixels under fresh read noise and cosmic-ray hits in each,
// and flat_01.fit .. flat_10.fit, twilight flats of falling brightness with
// their own shot noise and hits. The star fields are plate-solved: a TAN
// WCS, whose reference pixel follows the drift, puts their centre a few
// arcminutes from where the mount was sent (OBJCTRA, OBJCTDEC).
#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "imgcore/fitsio.h"

namespace {

const long width = 1024, height = 768;
const int frames = 5;
const int calibration_frames = 10;  // raw darks, and raw flats

struct STAR {
    double x, y, peak;
};

// A plate solution: the sky position (J2000, degrees) of a reference pixel
// (FITS pixels, 1-based) at 1.2 arcseconds per pixel, north up, east left.
struct TANWCS {
    double crval1, crval2, crpix1, crpix2;
};
const double arcsec_per_pixel = 1.2;

// Where the undrifted field's centre really points: 2.6' east and 1.75' north
// of the target the mount was sent to (05 35 17.3, -05 23 28).
const double plate_ra = 83.8650, plate_dec = -5.3620;

std::mt19937 rng(20261215);

double uniform(double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

double gauss(double sigma)
{
    return std::normal_distribution<double>(0.0, sigma)(rng);
}

// Relative sensitivity of the optics: 1 at the centre, 0.7 in the corners.
double vignetting(long x, long y)
{
    double dx = (x - width / 2.0) / (width / 2.0), dy = (y - height / 2.0) / (width / 2.0);
    return 1.0 - 0.3 * (dx * dx + dy * dy) / 1.5625;
}

void put_tan_wcs(fitsfile *f, const TANWCS &wcs, int *status)
{
    double cdelt1 = -arcsec_per_pixel / 3600, cdelt2 = arcsec_per_pixel / 3600, crota2 = 0,
           equinox = 2000;
    ffpky(f, TSTRING, "CTYPE1", (void *)"RA---TAN", "gnomonic projection", status);
    ffpky(f, TSTRING, "CTYPE2", (void *)"DEC--TAN", "gnomonic projection", status);
    ffpky(f, TDOUBLE, "CRVAL1", (void *)&wcs.crval1, "RA of the reference pixel, degrees", status);
    ffpky(f, TDOUBLE, "CRVAL2", (void *)&wcs.crval2, "Dec of the reference pixel, degrees", status);
    ffpky(f, TDOUBLE, "CRPIX1", (void *)&wcs.crpix1, "reference pixel", status);
    ffpky(f, TDOUBLE, "CRPIX2", (void *)&wcs.crpix2, "reference pixel", status);
    ffpky(f, TDOUBLE, "CDELT1", &cdelt1, "degrees per pixel", status);
    ffpky(f, TDOUBLE, "CDELT2", &cdelt2, "degrees per pixel", status);
    ffpky(f, TDOUBLE, "CROTA2", &crota2, "degrees", status);
    ffpky(f, TDOUBLE, "EQUINOX", &equinox, nullptr, status);
}

void write_frame(const std::string &name, const std::vector<float> &pixels,
                 const std::vector<std::pair<const char *, std::string>> &keys, double exptime,
                 const TANWCS *wcs = nullptr)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {width, height};
    std::string path = "!" + name;
    ffinit(&f, path.c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    for (const auto &[key, value] : keys)
        ffpky(f, TSTRING, key, (void *)value.c_str(), nullptr, &status);
    ffpky(f, TDOUBLE, "EXPTIME", &exptime, "exposure time in seconds", &status);
    if (wcs != nullptr)
        put_tan_wcs(f, *wcs, &status);
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, width * height, (void *)pixels.data(), &status);
    ffclos(f, &status);
    handle_status(&status, 0, "Output image close");
    printf("  %s\n", name.c_str());
}

std::vector<float> make_dark(std::vector<float> &thermal)
{
    thermal.assign(width * height, 0.0f);
    for (float &v : thermal)
        v = (float)(300.0 + gauss(2.0));
    for (int i = 0; i < 60; i++)
        thermal[(size_t)uniform(0, width * height)] = (float)uniform(3000, 20000);
    std::vector<float> dark(thermal);
    for (float &v : dark)
        v = (float)std::lround(v + gauss(5.0));
    return dark;
}

std::vector<float> make_flat()
{
    std::vector<float> flat(width * height);
    for (long y = 0; y < height; y++)
        for (long x = 0; x < width; x++)
            flat[x + y * width] = (float)std::lround(25000.0 * vignetting(x, y) + gauss(60.0));
    return flat;
}

// A few pixels struck by cosmic rays during one exposure.
void add_hits(std::vector<float> &frame, int hits)
{
    for (int i = 0; i < hits; i++)
        frame[(size_t)uniform(0, width * height)] += (float)uniform(2000, 30000);
}

// One raw dark: the camera's thermal signal with its hot pixels, fresh
// read noise and cosmic-ray hits.
std::vector<float> make_raw_dark(const std::vector<float> &thermal)
{
    std::vector<float> dark(thermal);
    for (float &v : dark)
        v = (float)(v + gauss(5.0));
    add_hits(dark, 20);
    for (float &v : dark)
        v = (float)std::lround(std::min(v, 65535.0f));
    return dark;
}

// One raw twilight flat of a 1.5 s exposure: the vignetted sky at the given
// fraction of full brightness with its shot noise, the hot pixels at their
// strength for 1.5 s (against the 60 s of the darks) and a few hits.
std::vector<float> make_raw_flat(const std::vector<float> &thermal, double brightness)
{
    std::vector<float> flat(width * height);
    for (long y = 0; y < height; y++)
        for (long x = 0; x < width; x++) {
            size_t i = x + y * width;
            double light = 25000.0 * brightness * vignetting(x, y);
            flat[i] = (float)(light + gauss(std::sqrt(light)) + (thermal[i] - 300.0) * 1.5 / 60.0);
        }
    add_hits(flat, 5);
    for (float &v : flat)
        v = (float)std::lround(std::min(std::max(v, 0.0f), 65535.0f));
    return flat;
}

void add_star(std::vector<float> &sky, const STAR &s)
{
    const double sigma = 1.8;
    for (long y = (long)s.y - 8; y <= (long)s.y + 8; y++)
        for (long x = (long)s.x - 8; x <= (long)s.x + 8; x++)
            if (x >= 0 && x < width && y >= 0 && y < height) {
                double r2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
                sky[x + y * width] += (float)(s.peak * std::exp(-r2 / (2 * sigma * sigma)));
            }
}

std::vector<float> make_raw(const std::vector<STAR> &stars, int frame,
                            const std::vector<float> &thermal)
{
    std::vector<float> sky(width * height, 800.0f);
    for (STAR s : stars) {
        s.x += 3.0 * frame;
        s.y += 1.5 * frame;
        add_star(sky, s);
    }
    std::vector<float> raw(width * height);
    for (long y = 0; y < height; y++)
        for (long x = 0; x < width; x++) {
            size_t i = x + y * width;
            double light = sky[i] * vignetting(x, y);
            raw[i] = (float)std::lround(light + thermal[i] + gauss(std::sqrt(light)));
        }
    return raw;
}

// A one-shot colour camera frame: each pixel sees the star field through one
// filter of an RGGB matrix, with a warm sky and stars of different colours.
std::vector<float> make_bayer(const std::vector<STAR> &stars)
{
    const double weight[3] = {1.0, 0.8, 0.5};  // red, green, blue response
    std::vector<float> raw(width * height);
    std::vector<float> sky(width * height, 0.0f);
    for (const STAR &s : stars)
        add_star(sky, s);
    for (long y = 0; y < height; y++)
        for (long x = 0; x < width; x++) {
            int colour = (x % 2) + (y % 2);  // 0 red, 1 green, 2 blue
            double light = (700.0 + sky[x + y * width]) * weight[colour];
            raw[x + y * width] = (float)std::lround(light + 300.0 + gauss(std::sqrt(light)));
        }
    return raw;
}

// The sky position (degrees) of plane pixel (x, y) (0-based) of the first
// frame: the TAN solution's deprojection, its reference pixel 1-based.
void sky_position(double x, double y, double *ra, double *dec)
{
    const double rad = M_PI / 180.0;
    double xi = -(x + 1.0 - width / 2.0) * arcsec_per_pixel / 3600.0 * rad;
    double eta = (y + 1.0 - height / 2.0) * arcsec_per_pixel / 3600.0 * rad;
    double d0 = plate_dec * rad, den = std::cos(d0) - eta * std::sin(d0);
    *ra = plate_ra + std::atan2(xi, den) / rad;
    *dec = std::atan2(eta * std::cos(d0) + std::sin(d0), std::hypot(xi, den)) / rad;
}

// "hh:mm:ss.ss" of a right ascension in degrees.
std::string hms(double ra)
{
    double h = ra / 15.0;
    int hh = (int)h, mm = (int)((h - hh) * 60.0);
    double ss = (h - hh - mm / 60.0) * 3600.0;
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%05.2f", hh, mm, ss);
    return buf;
}

// A target list for platemark whose targets sit on the six brightest stars
// that stay inside every frame, one of each marker kind, in both notations
// of right ascension.
void write_targets(const std::string &path, std::vector<STAR> stars)
{
    std::sort(stars.begin(), stars.end(),
              [](const STAR &a, const STAR &b) { return a.peak > b.peak; });
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    fprintf(out, "# Demo field: the brightest planted stars\n");
    int written = 0;
    for (const STAR &s : stars) {
        if (s.x < 40 || s.x > width - 60 || s.y < 40 || s.y > height - 40 || written == 6)
            continue;
        double ra, dec;
        sky_position(s.x, s.y, &ra, &dec);
        switch (written++) {
        case 0: fprintf(out, "T V1 var %s %+.6f 8 12 16 0\n", hms(ra).c_str(), dec); break;
        case 1: fprintf(out, "R C1 comp %.6f %+.6f 10 0 0 0\n", ra, dec); break;
        case 2: fprintf(out, "L S3 check %.6f %+.6f 10 0 0 0\n", ra, dec); break;
        case 3: fprintf(out, "P ref %.6f %+.6f 0 10 0 0\n", ra, dec); break;
        case 4: fprintf(out, "X S5 star %.6f %+.6f 6 9 0 0\n", ra, dec); break;
        default: fprintf(out, "T V2 var %s %+.6f 8 0 0 0\n", hms(ra).c_str(), dec); break;
        }
    }
    fclose(out);
}

std::string two(int v)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "night";
    mkdir(dir.c_str(), 0755);
    std::vector<std::pair<const char *, std::string>> common = {
        {"TELESCOP", "Demo 200/1000 Newtonian"},
        {"INSTRUME", "Demo CMOS 1024"},
        {"FILTER", "L"},
        {"OBSERVER", "Demo Observer"},
        {"OBJECT", "M42"},
    };
    std::vector<float> thermal;
    write_frame(dir + "/dark.fit", make_dark(thermal), common, 60.0);
    write_frame(dir + "/flat.fit", make_flat(), common, 1.5);

    std::vector<STAR> stars(250);
    for (STAR &s : stars)
        s = {uniform(10, width - 30), uniform(10, height - 20), 300.0 * std::pow(100.0, uniform(0, 1))};
    for (int frame = 1; frame <= frames; frame++) {
        auto keys = common;
        int minute = 2 * frame;
        keys.push_back({"DATE-OBS", "2026-12-14T21:" + two(minute) + ":00"});
        keys.push_back({"OBJCTRA", "05 35 17.3"});
        keys.push_back({"OBJCTDEC", "-05 23 28"});
        keys.push_back({"LST", "04 12 " + two(frame * 2 + 10)});
        // The stars drift by (3, 1.5) pixels a frame, and the sky with them.
        TANWCS wcs = {plate_ra, plate_dec, width / 2.0 + 3.0 * frame, height / 2.0 + 1.5 * frame};
        write_frame(dir + "/raw_" + std::to_string(frame) + ".fit", make_raw(stars, frame, thermal),
                    keys, 60.0, &wcs);
    }
    write_targets(dir + "/targets.txt", stars);
    auto colour = common;
    colour[1].second = "Demo colour CMOS 1024";
    colour.push_back({"BAYERPAT", "RGGB"});
    write_frame(dir + "/bayer.fit", make_bayer(stars), colour, 30.0);

    // Last, so that every file above keeps the pixels it always had.
    for (int k = 1; k <= calibration_frames; k++) {
        auto keys = common;
        keys.push_back({"IMAGETYP", "Dark Frame"});
        keys.push_back({"DATE-OBS", "2026-12-14T23:" + two(2 * k) + ":00"});
        write_frame(dir + "/dark_" + two(k) + ".fit", make_raw_dark(thermal), keys, 60.0);
    }
    for (int k = 1; k <= calibration_frames; k++) {
        auto keys = common;
        keys.push_back({"IMAGETYP", "Flat Field"});
        keys.push_back({"DATE-OBS", "2026-12-14T20:" + two(10 + k) + ":00"});
        write_frame(dir + "/flat_" + two(k) + ".fit", make_raw_flat(thermal, 1.0 - 0.06 * k), keys,
                    1.5);
    }
    return 0;
}
