// Barycentric time over ERFA; see barytime.h.
#include "astro/barytime.h"

#include <erfa.h>
#include <erfam.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Keeps whole days (x.5) in the first part, the rest in the second.
void normalise(double *d1, double *d2)
{
    double sum_days = std::floor(*d1 - 0.5 + *d2);
    double rest = (*d1 - 0.5 - sum_days) + *d2;
    *d1 = sum_days + 0.5;
    *d2 = rest;
}

// The site's geocentric ITRS position in metres (WGS84).
bool site_itrs(const OBSSITE *site, double xyz[3])
{
    return eraGd2gc(1, site->lon, site->lat, site->height, xyz) == 0;
}

// Celestial-to-terrestrial matrix at the date, UT1 taken as UTC (under a
// second apart: under half a kilometre at the site, far below a millisecond
// of light time or an arcsecond of altitude). Polar motion is left out.
void celestial_to_terrestrial(double utc1, double utc2, double tt1, double tt2, double r[3][3])
{
    eraC2t06a(tt1, tt2, utc1, utc2, 0.0, 0.0, r);
}

void unit_vector(double ra, double dec, double v[3])
{
    v[0] = std::cos(dec) * std::cos(ra);
    v[1] = std::cos(dec) * std::sin(ra);
    v[2] = std::sin(dec);
}

}  // namespace

int utc_from_iso(const char *text, double *utc1, double *utc2)
{
    if (text == nullptr)
        return BARY_BAD_DATE;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, used = 0;
    double second = 0.0;
    if (sscanf(text, "%5d-%2d-%2d%n", &year, &month, &day, &used) != 3)
        return BARY_BAD_DATE;
    const char *rest = text + used;
    if (*rest == 'T') {
        int more = 0;
        if (sscanf(rest, "T%2d:%2d:%lf%n", &hour, &minute, &second, &more) != 3)
            return BARY_BAD_DATE;
        rest += more;
    }
    if (*rest == 'Z')
        rest++;
    if (*rest != '\0' || !std::isfinite(second) || second < 0 || hour < 0 || minute < 0)
        return BARY_BAD_DATE;
    double d1 = 0, d2 = 0;
    int j = eraDtf2d("UTC", year, month, day, hour, minute, second, &d1, &d2);
    // 2 and 3: a second past the end of a day without a leap second.
    if (j < 0 || j >= 2)
        return BARY_BAD_DATE;
    *utc1 = d1;
    *utc2 = d2;
    normalise(utc1, utc2);
    return j == 1 ? BARY_DUBIOUS_YEAR : 0;
}

void utc_shift(double *utc1, double *utc2, double seconds)
{
    *utc2 += seconds / ERFA_DAYSEC;
    normalise(utc1, utc2);
}

int utc_tt(double utc1, double utc2, double *tt1, double *tt2)
{
    double tai1 = 0, tai2 = 0;
    int j = eraUtctai(utc1, utc2, &tai1, &tai2);
    if (j < 0)
        return BARY_BAD_DATE;
    eraTaitt(tai1, tai2, tt1, tt2);
    return j == 1 ? BARY_DUBIOUS_YEAR : 0;
}

int bjd_tdb(double utc1, double utc2, double ra, double dec, const OBSSITE *site, double *bjd1,
            double *bjd2)
{
    double tt1 = 0, tt2 = 0;
    int j = utc_tt(utc1, utc2, &tt1, &tt2);
    if (j < 0)
        return j;
    double itrs[3] = {0, 0, 0};
    bool at_site = site != nullptr && site_itrs(site, itrs);
    // TDB - TT depends on where the clock is; the fraction of the UT day
    // enters its diurnal terms.
    double ut_fraction = (utc1 - 0.5 - std::floor(utc1 - 0.5)) + utc2;
    ut_fraction -= std::floor(ut_fraction);
    double u_km = at_site ? std::hypot(itrs[0], itrs[1]) / 1000.0 : 0.0;
    double v_km = at_site ? itrs[2] / 1000.0 : 0.0;
    double elong = at_site ? site->lon : 0.0;
    double tdb1 = tt1, tdb2 = tt2 + eraDtdb(tt1, tt2, ut_fraction, elong, u_km, v_km) / ERFA_DAYSEC;

    double pvh[2][3], pvb[2][3];
    eraEpv00(tdb1, tdb2, pvh, pvb);  // a status of 1 (outside 1900-2100) only warns
    double pos[3] = {pvb[0][0], pvb[0][1], pvb[0][2]};  // AU
    if (at_site) {
        double r[3][3];
        celestial_to_terrestrial(utc1, utc2, tt1, tt2, r);
        double gcrs[3];
        eraTrxp(r, itrs, gcrs);  // the transpose takes terrestrial to celestial
        for (int k = 0; k < 3; k++)
            pos[k] += gcrs[k] / ERFA_DAU;
    }
    double n[3];
    unit_vector(ra, dec, n);
    double light_seconds = eraPdp(pos, n) * ERFA_AULT;
    *bjd1 = tdb1;
    *bjd2 = tdb2 + light_seconds / ERFA_DAYSEC;
    normalise(bjd1, bjd2);
    return j;
}

double site_altitude(double utc1, double utc2, double ra, double dec, const OBSSITE *site)
{
    double tt1 = 0, tt2 = 0, itrs[3];
    if (utc_tt(utc1, utc2, &tt1, &tt2) < 0 || !site_itrs(site, itrs))
        return NAN;
    double r[3][3], n[3], terrestrial[3];
    celestial_to_terrestrial(utc1, utc2, tt1, tt2, r);
    unit_vector(ra, dec, n);
    eraRxp(r, n, terrestrial);
    // The geodetic vertical, not the geocentric direction of the site.
    double up[3] = {std::cos(site->lat) * std::cos(site->lon),
                    std::cos(site->lat) * std::sin(site->lon), std::sin(site->lat)};
    double s = eraPdp(terrestrial, up);
    return std::asin(std::fmax(-1.0, std::fmin(1.0, s)));
}

double airmass_at(double alt)
{
    if (!(alt >= 0))
        return -1.0;
    double h = alt * 180.0 / M_PI;
    double apparent = (h + 244.0 / (165.0 + 47.0 * std::pow(h, 1.1))) * M_PI / 180.0;
    return 1.0 / std::sin(apparent);
}
