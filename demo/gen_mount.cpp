// Writes a mount-test sequence: plate-solved frames across the sky and the
// telescope position log of a German equatorial mount with known pointing
// errors, taken at a site of its own (latitude +37 13 25, east longitude
// -2 32 46, 2168 m), so that mapper -s 37:13:25,-2:32:46,2168 turns them
// into records and pointfit recovers the errors.
//
// One frame every 3 minutes from 2026-12-14T20:00:00 UTC, 20 s each, at
// places spread over the sky above 20 deg altitude and at least 15 minutes
// of hour angle from the meridian. Each frame's WCS centre (J2000) is where
// the telescope really pointed; the log holds, for its start, what the
// mount read there (of date): the true place less the model, plus Gaussian
// noise whose RMS on the sky is the noise given (arcseconds).
//
// Usage: demo_gen_mount <directory> [frames (50)] [noise, arcsec (3)]
#include <fitsio.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "astro/astro.h"
#include "fitting/pointing.h"

namespace {

const double pi = 3.14159265358979323846;
const double latitude_deg = 37 + 13 / 60.0 + 25 / 3600.0;
const double longitude_deg = -(2 + 32 / 60.0 + 46 / 3600.0);
const int year = 2026, month = 12, day = 14, first_second = 20 * 3600, step = 180;
const double exptime = 20;

// The mount's errors, arcseconds.
const int terms[] = {TERM_IH, TERM_ID, TERM_CH, TERM_NP, TERM_MA, TERM_ME, TERM_TF};
const double values[] = {-180, 95, 60, -25, 140, -75, 30};
const int nterms = 7;

uint64_t seed = 20261214;

double uniform()
{
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((seed >> 11) + 0.5) / 9007199254740992.0;
}

double gaussian()
{
    return sqrt(-2 * log(uniform())) * cos(2 * pi * uniform());
}

// The J2000 place whose place of date at jd is (ra, dec), by iterating the
// forward precession (it converges to far below a milliarcsecond).
void date_to_J2000(double jd, double ra, double dec, double *ra0, double *dec0)
{
    *ra0 = ra;
    *dec0 = dec;
    for (int k = 0; k < 6; k++) {
        double a, d;
        precess_J2000_to_date(jd, *ra0, *dec0, &a, &d);
        *ra0 += remainder(ra - a, 2 * pi);
        *dec0 += dec - d;
    }
    *ra0 -= 2 * pi * floor(*ra0 / (2 * pi));
}

// The sky places: a low-discrepancy walk over hour angle and declination,
// keeping those above 20 deg altitude and off the meridian.
std::vector<std::pair<double, double>> places(int count)
{
    std::vector<std::pair<double, double>> out;
    double phi = latitude_deg * pi / 180;
    for (int k = 1; (int)out.size() < count && k < 100000; k++) {
        double h = (fmod(k * 0.6180339887498949, 1.0) * 2 - 1) * 6.5 * pi / 12;
        double dec = (-30 + fmod(k * 0.7548776662466927, 1.0) * 118) * pi / 180;
        double alt = asin(sin(phi) * sin(dec) + cos(phi) * cos(dec) * cos(h));
        if (alt > 20 * pi / 180 && fabs(h) > 0.25 * pi / 12)
            out.push_back({h, dec});
    }
    return out;
}

bool write_frame(const std::string &path, double ra0, double dec0, const char *date_obs)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {16, 16};
    std::vector<float> pixels(256, 1000.0f);
    char ra_text[32], dec_text[32];
    double h = ra0 * 12 / pi, d = fabs(dec0 * 180 / pi);
    snprintf(ra_text, sizeof ra_text, "%02d %02d %05.2f", (int)h, (int)(h * 60) % 60,
             fmod(h * 3600, 60));
    snprintf(dec_text, sizeof dec_text, "%c%02d %02d %04.1f", dec0 < 0 ? '-' : '+', (int)d,
             (int)(d * 60) % 60, fmod(d * 3600, 60));
    double crval1 = ra0 * 180 / pi, crval2 = dec0 * 180 / pi, crpix = 8, cdelt1 = -0.001,
           cdelt2 = 0.001, equinox = 2000, sitelat = latitude_deg, sitelong = longitude_deg;
    ffinit(&f, ("!" + path).c_str(), &status);
    ffcrim(f, FLOAT_IMG, 2, naxes, &status);
    ffpkys(f, "CTYPE1", "RA---TAN", "", &status);
    ffpkys(f, "CTYPE2", "DEC--TAN", "", &status);
    ffpkyd(f, "CRVAL1", crval1, 12, "plate centre RA, deg (J2000)", &status);
    ffpkyd(f, "CRVAL2", crval2, 12, "plate centre Dec, deg (J2000)", &status);
    ffpkyd(f, "CRPIX1", crpix, 4, "", &status);
    ffpkyd(f, "CRPIX2", crpix, 4, "", &status);
    ffpkyd(f, "CDELT1", cdelt1, 6, "", &status);
    ffpkyd(f, "CDELT2", cdelt2, 6, "", &status);
    ffpkys(f, "RADESYS", "FK5", "", &status);
    ffpkyd(f, "EQUINOX", equinox, 1, "", &status);
    ffpkys(f, "DATE-OBS", date_obs, "exposure start, UTC", &status);
    ffpkyd(f, "EXPTIME", exptime, 2, "seconds", &status);
    ffpkys(f, "OBJCTRA", ra_text, "", &status);
    ffpkys(f, "OBJCTDEC", dec_text, "", &status);
    ffpkyd(f, "SITELAT", sitelat, 8, "site latitude, deg", &status);
    ffpkyd(f, "SITELONG", sitelong, 8, "site east longitude, deg", &status);
    ffpcom(f, "mount-test frame: a plate solution with known pointing errors", &status);
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, 256, pixels.data(), &status);
    ffclos(f, &status);
    if (status != 0)
        fprintf(stderr, "cannot write %s\n", path.c_str());
    return status == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: demo_gen_mount <directory> [frames] [noise, arcsec]\n");
        return 1;
    }
    std::string dir = argv[1];
    int count = argc > 2 ? atoi(argv[2]) : 50;
    double noise = argc > 3 ? atof(argv[3]) : 3;
    if (count < 1 || count > 999 || !(noise >= 0)) {
        fprintf(stderr, "demo_gen_mount: 1 to 999 frames and a noise of at least 0\n");
        return 1;
    }
    mkdir(dir.c_str(), 0777);
    std::string logname = dir + "/mount.log";
    FILE *log = fopen(logname.c_str(), "w");
    if (log == nullptr) {
        fprintf(stderr, "cannot write %s\n", logname.c_str());
        return 1;
    }
    double phi = latitude_deg * pi / 180, arcsec = pi / 648000;
    std::vector<std::pair<double, double>> sky = places(count);
    for (size_t i = 0; i < sky.size(); i++) {
        int s = first_second + (int)i * step;
        char date_obs[32];
        snprintf(date_obs, sizeof date_obs, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day,
                 s / 3600, s / 60 % 60, s % 60);
        double jd_mid = jd_from_YMD(year, month, day + (s + 0.5 * exptime) / 86400.0);
        double lst = getgmst(jd_mid) + longitude_deg / 15;
        double h = sky[i].first, dec = sky[i].second, ra = lst * pi / 12 - h;
        ra -= 2 * pi * floor(ra / (2 * pi));
        // The mount reads the true place less the model; a German mount
        // is flipped east of the meridian.
        double dh, dd;
        pointing_model(terms, values, nterms, phi, h, dec, h < 0, &dh, &dd);
        double sigma = noise / sqrt(2.0);
        double mount_h = h - (dh + sigma * gaussian() / cos(dec)) * arcsec;
        double mount_dec = dec - (dd + sigma * gaussian()) * arcsec;
        double mount_ra = lst * pi / 12 - mount_h;
        mount_ra -= 2 * pi * floor(mount_ra / (2 * pi));
        double ra0, dec0;
        date_to_J2000(jd_mid, ra, dec, &ra0, &dec0);
        char name[32];
        snprintf(name, sizeof name, "/mount_%02zu.fit", i + 1);
        if (!write_frame(dir + name, ra0, dec0, date_obs))
            return 1;
        fprintf(log, "%d/%d/%d %d:%02d:%02d %.8f %.7f\n", day, month, year, s / 3600,
                s / 60 % 60, s % 60, mount_ra * 12 / pi, mount_dec * 180 / pi);
    }
    if (fclose(log) != 0) {
        fprintf(stderr, "cannot write %s\n", logname.c_str());
        return 1;
    }
    printf("  %s/mount_01.fit ... mount_%02zu.fit and %s: %zu frames, noise %.1f\" RMS\n",
           dir.c_str(), sky.size(), logname.c_str(), sky.size(), noise);
    printf("  known errors (arcsec):");
    for (int k = 0; k < nterms; k++)
        printf(" %s %+.0f", pointing_term_name(terms[k]), values[k]);
    printf("\n");
    return 0;
}
