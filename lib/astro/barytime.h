// Barycentric time and the observer's view of a target, over ERFA (the
// SOFA routines in free form): what a light curve needs to put a frame on
// the time scale of the ephemerides and to say through how much air it was
// taken.
//
//   OBSSITE         an observatory on the Earth
//   utc_from_iso    a UTC date text, fractional seconds kept, as ERFA's two-part date
//   utc_shift       a two-part UTC date moved by some seconds
//   utc_tt          a two-part UTC date on the TT scale
//   bjd_tdb         barycentric Julian Date (TDB) of a UTC instant for a direction
//   site_altitude   altitude of an ICRS direction seen from a site
//   airmass_at      relative air mass at an altitude
//
// Two-part dates are ERFA's: the sum of the parts is the Julian Date, the
// first part holds the whole days (x.5) so the second keeps full precision.
// UTC dates follow ERFA's quasi-JD convention across leap seconds. Sky
// directions are ICRS (J2000) right ascension and declination in radians.
#pragma once

// An observatory: geodetic latitude and longitude (east positive) in
// radians, height above the WGS84 ellipsoid in metres.
struct OBSSITE {
    double lat;
    double lon;
    double height;
};

// Status of the routines below: 0, or one of these.
enum BARYSTATUS : int {
    BARY_DUBIOUS_YEAR = 1,  // before 1960 or long after the last leap second: TAI-UTC guessed as ERFA does
    BARY_BAD_DATE = -1,     // a date ERFA refuses, or a text that is no date
};

// Reads "YYYY-MM-DD", "YYYY-MM-DDThh:mm:ss" or "YYYY-MM-DDThh:mm:ss.fff"
// (a trailing 'Z' allowed) into the two-part UTC date (utc1, utc2). Returns
// 0, BARY_DUBIOUS_YEAR (the date is still set) or BARY_BAD_DATE (nothing
// set): fields out of range, text left over, a null text.
int utc_from_iso(const char *text, double *utc1, double *utc2);

// Moves the two-part UTC date by seconds (SI seconds away from leap
// seconds; within one the result is that of ERFA's quasi-JD).
void utc_shift(double *utc1, double *utc2, double seconds);

// The two-part TT date (tt1, tt2) of a UTC date. Returns 0,
// BARY_DUBIOUS_YEAR or BARY_BAD_DATE (then nothing set).
int utc_tt(double utc1, double utc2, double *tt1, double *tt2);

// The barycentric Julian Date on the TDB scale at which light from the
// direction (ra, dec) that reached the observer at UTC (utc1, utc2) passed
// the solar system barycentre: TDB of the instant (TDB - TT from ERFA's
// series, at the site) plus the light time along the direction of the
// observer's barycentric position (the Earth's from ERFA's VSOP2000-based
// ephemeris, plus the site's geocentric position). A null site observes
// from the geocentre (at most 21 ms different). Returns the status of
// utc_tt; on BARY_BAD_DATE nothing is set.
int bjd_tdb(double utc1, double utc2, double ra, double dec, const OBSSITE *site, double *bjd1,
            double *bjd2);

// Altitude (radians, without refraction) of the ICRS direction (ra, dec)
// at UTC (utc1, utc2) seen from site, the direction precessed to the date
// and the Earth's rotation angle standing in for sidereal time. NaN on a
// date ERFA refuses.
double site_altitude(double utc1, double utc2, double ra, double dec, const OBSSITE *site);

// Relative air mass at altitude alt (radians, true): Pickering's (2002)
// interpolation, 1 at the zenith and about 38 at the horizon. -1 below the
// horizon.
double airmass_at(double alt);
