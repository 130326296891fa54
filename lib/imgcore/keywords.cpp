/*
 * Reads and rewrites header keywords of an open FITS file through CFITSIO calls that each use a
 * local status. Each exported routine holds a QUIET_KEYS object for its whole body, so an absent
 * keyword counts as an answer and its messages are dropped on return. Pointing comes from a TPOINT
 * record first and from the RA and DEC strings second. Both sources are turned from sexagesimal
 * text into radians with the same hour and degree factors.
 */
#include "imgcore/keywords.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Radians per hour of right ascension and per degree.
const double rad_per_hour = 0.261799387799;
const double rad_per_degree = 0.0174532925199;

// CFITSIO pushes a message for every missing keyword; these helpers treat a
// missing keyword as an answer, so their messages are taken back.
struct QUIET_KEYS {
    QUIET_KEYS() { ffpmrk(); }
    ~QUIET_KEYS() { ffcmrk(); }
};

bool read_tpoint(fitsfile *f, double *ra, double *dec)
{
    int status = 0, nkeys = 0;
    ffghsp(f, &nkeys, nullptr, &status);
    char card[FLEN_CARD];
    for (int k = 1; k <= nkeys && status == 0; k++) {
        // Any record with TPOINT anywhere in its text is taken; a failed ffgrec sets status, which
        // ends the loop.
        if (ffgrec(f, k, card, &status) || strstr(card, "TPOINT") == nullptr)
            continue;
        int h, m, d, dm;
        double s, ds;
        char sign;
        // Two tokens are skipped, and " %c" skips blanks and takes one character, so "-05" gives
        // sign '-' and d 5. Only the first matching record is tried. Example: "12 30 00 +45 30 00"
        // gives ra 12.5 h = 3.2725 rad and dec 45.5 degrees = 0.7941 rad, and any sign other than
        // '+' makes dec negative.
        if (sscanf(card, "%*s %*s %d %d %lf %c%d %d %lf", &h, &m, &s, &sign, &d, &dm, &ds) != 7)
            return false;
        *ra = ((m / 60.0 + h) + s / 3600.0) * rad_per_hour;
        *dec = ((dm / 60.0 + d) + ds / 3600.0) * rad_per_degree * (sign == '+' ? 1.0 : -1.0);
        return true;
    }
    return false;
}

// "hh mm ss" or "dd mm ss" into its three fields; true when all scanned.
bool scan_sexagesimal(const char *text, int *whole, int *minutes, double *seconds)
{
    return sscanf(text, "%d %d %lf", whole, minutes, seconds) == 3;
}

bool read_ra_dec(fitsfile *f, double *ra, double *dec)
{
    int status = 0;
    char ratext[FLEN_VALUE] = "", dectext[FLEN_VALUE] = "";
    // Both reads share status: once RA is missing, CFITSIO skips the DEC read, so the single check
    // below covers both.
    ffgky(f, TSTRING, "RA", ratext, nullptr, &status);
    ffgky(f, TSTRING, "DEC", dectext, nullptr, &status);
    int h, m, d, dm;
    double s, ds;
    if (status != 0 || !scan_sexagesimal(ratext, &h, &m, &s) ||
        !scan_sexagesimal(dectext, &d, &dm, &ds))
        return false;
    *ra = ((m / 60.0 + h) + s / 3600.0) * rad_per_hour;
    // The sign is read from the text, so that -00 30 00 stays south.
    const char *first = dectext + strspn(dectext, " ");
    // d's own sign is dropped so that minutes and seconds add to the magnitude: "-05 30 00" gives
    // 5.5 degrees = 0.0960 rad, negated below.
    double value = ((dm / 60.0 + (d < 0 ? -d : d)) + ds / 3600.0) * rad_per_degree;
    *dec = *first == '-' ? -value : value;
    return true;
}

}  // namespace

int change_bin_key(fitsfile *f, int factor)
{
    QUIET_KEYS quiet;
    int status = 0;
    for (const char *key : {"XBINNING", "CCDXBIN", "YBINNING", "CCDYBIN"}) {
        // Status is reset for each keyword, so one failure does not stop the rest, and only the
        // last keyword's result is returned.
        status = 0;
        int value = 0;
        if (ffgky(f, TINT, key, &value, nullptr, &status) == 0) {
            // XBINNING 2 with factor 3 becomes 6.
            value *= factor;
            ffuky(f, TINT, key, &value, "", &status);
        } else {
            status = 0;
            ffpky(f, TINT, key, &factor, "Created by change_bin_key", &status);
        }
    }
    return status;
}

int delete_keys(fitsfile *f, const char **names, int n)
{
    QUIET_KEYS quiet;
    int status = 0;
    // status is shared, so after the first failure CFITSIO skips every later ffdkey.
    for (int i = 0; i < n; i++)
        ffdkey(f, names[i], &status);
    return status;
}

int delete_WCS(fitsfile *f)
{
    static const char *wcs[] = {"CTYPE1", "CRVAL1", "CDELT1", "CRPIX1", "CROTA1", "CTYPE2",
                                "CRVAL2", "CDELT2", "CRPIX2", "CROTA2", "IMWCS"};
    return delete_keys(f, wcs, sizeof wcs / sizeof wcs[0]);
}

double get_sensor_temp(fitsfile *f)
{
    QUIET_KEYS quiet;
    // CCD-TEMP wins when both are present; each key gets a fresh status.
    for (const char *key : {"CCD-TEMP", "TEMPERAT"}) {
        int status = 0;
        double t = 0.0;
        if (ffgky(f, TDOUBLE, key, &t, nullptr, &status) == 0)
            return t;
    }
    return 999.0;
}

int get_mountpointing(fitsfile *f, double *ra, double *dec)
{
    QUIET_KEYS quiet;
    // read_ra_dec runs only when read_tpoint returns false; neither writes ra or dec when it
    // fails, hence the zeroing below.
    if (read_tpoint(f, ra, dec) || read_ra_dec(f, ra, dec))
        return 0;
    *ra = 0.0;
    *dec = 0.0;
    return -1;
}
