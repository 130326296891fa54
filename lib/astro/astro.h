// Astronomical computation: Julian Dates, calendar texts, sidereal time,
// angles, coordinates, precession, orbits and target positions.
//
// Time and calendar
//   getcurrentjd               Julian Date of the system clock
//   getno                      the number in a fixed column range of a text
//   jd2cal                     Julian Date to year, month, day, hour, minute, second (UTC)
//   jd_to_datestring           Julian Date to "YYYY-MM-DDThh:mm:ss"
//   jd_to_ISO8601              the same, with an ignored argument
//   jd_to_datestring_starbook  Julian Date to "YYYY,M,D.dddd"
//   jd_from_YMD                proleptic Gregorian date to Julian Date
//   cal2jd                     calendar array to Julian Date
//   jd_from_datestring         compact "YYYYMMDD.ddddd" text to Julian Date
//   jd_from_ISO8601            "YYYY-MM-DD[Thh:mm:ss]" text to Julian Date
//   getgmst                    Greenwich mean sidereal time, hours
//   deltat                     TT - UT for a decimal year, seconds
// Angles and coordinates
//   r2du, circ, circsig        angle reductions
//   great_circle               angular distance of two positions, degrees
//   getra, getdec              compact fixed-column RA and Dec texts
//   hms2r, dms2r               "h:m:s" and "+d:m:s" texts to radians
//   radecstring                RA and Dec as "hh mm ss.ss" and "+dd mm ss.s"
//   ra_dec_format              RA and Dec in sexagesimal parts through a format
//   eq2hor, hor2eq             hour angle and declination <-> azimuth and altitude
//   altaz_drive                alt-azimuth tracking rates
//   refraction                 atmospheric refraction at an apparent altitude
//   precess_J2000_to_date      mean J2000.0 position to the mean equinox of date
//   mean_obliquity             mean obliquity of the ecliptic
//   nutation_in_obliquity      nutation in obliquity
//   vector_magnitude, vector_dotproduct, vector_crossproduct, vector_angle,
//   elongation                 three-vector helpers
// Orbits and targets
//   comet, asteroid            heliocentric equatorial position from elements
//   ap_ra, ap_dec              position of a target-list entry at a Julian Date
//
// Julian Dates are days on the UTC scale (2440587.5 is 1970-01-01T00:00:00,
// 2451545.0 is J2000.0). Angles are radians unless a routine says otherwise;
// degrees, hours and radians are converted with the fixed constants below,
// used as they stand. Every routine is stateless and reentrant and allocates
// nothing; only vector_crossproduct prints.
//
// Routine names such as getno, circ, r2du, circsig and jd_to_datestring_starbook are the
// library's documented interface: keep them as they are, however they read.
#pragma once

// Degrees to radians, radians to degrees, hours to radians, radians to hours.
constexpr double DEG2RAD = 0.0174532925199;
constexpr double RAD2DEG = 57.29577951301;
constexpr double HOUR2RAD = 0.261799387799;
constexpr double RAD2HOUR = 3.819718634205;

// Buffer sizes, terminating NUL included: jd_to_datestring and jd_to_ISO8601,
// jd_to_datestring_starbook, and each of the two texts of radecstring. They
// hold every text of years 1000-9999 and of RA and Dec below 100; a longer
// text is cut at the buffer's end.
constexpr int JD_DATESTRING_LEN = 20;
constexpr int JD_STARBOOK_LEN = 16;
constexpr int RADECSTRING_LEN = 12;

// Text fields of a target-list entry hold up to this many characters,
// terminating NUL included; longer words are cut.
constexpr int OBJECT_TEXT_LEN = 2000;

// One target-list entry. Entries of fixed targets and labelled points have
// zero epoch and motion; for kind 'P' the name is empty.
struct OBJECT {
    char kind;                     // the line's first character
    char name[OBJECT_TEXT_LEN];    // one word
    char label[OBJECT_TEXT_LEN];   // one word, written beside labelled markers
    double ra;                     // right ascension at the epoch, radians
    double dec;                    // declination at the epoch, radians
    double radius1;                // marker radii, image pixels
    double radius2;
    double radius3;
    double extra;                  // a fourth marker value, stored only
    double epoch;                  // Julian Date at which ra and dec hold
    double ra_rate;                // RA coordinate change, arcseconds per hour (no cos dec)
    double ra_accel;               // quadratic RA term, arcseconds per hour^2
    double dec_rate;               // declination change, arcseconds per hour
    double dec_accel;              // quadratic declination term, arcseconds per hour^2
};

// ---- Time and calendar ----------------------------------------------------

// Julian Date of the current system time (UTC), sub-millisecond resolution.
double getcurrentjd(void);

// The number read ("%lf") from the len characters of s that start at the
// pos-th character (1-based); fewer when the text ends first. NaN when s is
// null, pos < 1, len < 1, pos lies past the end of s, or those characters
// hold no number. Any len is safe.
double getno(const char *s, int pos, int len);

// Splits jd, truncated down to the whole second, into cal: year (full),
// month 1-12, day 1-31, hour, minute, second, in UTC whatever the local
// zone. A jd that is not finite or whose year does not fit an int gives all
// six zero. Returns 0.
int jd2cal(double jd, int cal[6]);

// Writes "%4d-%02d-%02dT%02d:%02d:%02d" of jd2cal(jd) into buf, which holds
// at least JD_DATESTRING_LEN bytes (outside years 1000-9999 the text may be
// cut there). Returns buf.
char *jd_to_datestring(char *buf, double jd);

// Same as jd_to_datestring; the int is ignored. Returns buf.
char *jd_to_ISO8601(char *buf, double jd, int unused);

// Writes "%4d,%d,%.4f" (year, month, day + fraction of day from the whole
// seconds of jd2cal) into buf, which holds at least JD_STARBOOK_LEN bytes
// (outside years 1000-9999 the text may be cut there). Returns buf.
char *jd_to_datestring_starbook(char *buf, double jd);

// Julian Date of 0h UTC of the proleptic Gregorian year/month plus day
// (day of month with fraction, so day 1.5 is noon of the first). There is
// no switch to the Julian calendar; before 1 March -4712 results are one day
// late. Months outside 1-12 are not checked.
double jd_from_YMD(int year, int month, double day);

// jd_from_YMD of the calendar array (year, month, day, hour, minute, second).
double cal2jd(const int cal[6]);

// Julian Date of a compact date text "YYYYMMDD.ddddd" (after any leading
// blanks: year in columns 1-4, month in 5-6, day with fraction in 7-16).
// NaN when s is null or the year, month or day holds no number (or a year
// or month beyond the int range).
double jd_from_datestring(const char *s);

// Julian Date of an ISO text "YYYY-MM-DD" (0h UTC of that date) or, when
// the text holds a 'T', "YYYY-MM-DDThh:mm:ss" (whole seconds; a fraction is
// dropped). NaN when s is null, when the three date fields do not all read
// as whole numbers, or when a text with 'T' does not hold all six fields.
double jd_from_ISO8601(const char *s);

// Greenwich mean sidereal time of jd in hours, 0 <= result < 24 (no
// nutation, no equation of the equinoxes).
double getgmst(double jd);

// Delta T = TT - UT in seconds for a decimal year (e.g. 2023.5), from
// piecewise polynomials that do not join exactly at their bounds.
double deltat(double year);

// ---- Angles and coordinates -------------------------------------------------

// Angle x in degrees reduced to [0, 360).
double r2du(double x);

// Angle x reduced to [0, 2 pi).
double circ(double x);

// Angle x reduced to (-pi, pi].
double circsig(double x);

// Angular distance in degrees between (ra1, dec1) and (ra2, dec2), all in
// degrees. Rounding never makes it NaN for finite input.
double great_circle(double ra1, double dec1, double ra2, double dec2);

// Hours of a compact RA text HHMMSS.ss (columns 1-2, 3-4, 5-9); NaN when a
// field holds no number.
double getra(const char *s);

// Degrees of a compact declination text sDDMMSS.s (column 1 the sign,
// columns 2-3, 4-5, 6-10); negative unless the sign is '+'. NaN when a
// field holds no number.
double getdec(const char *s);

// Radians of an RA text "h:m:s" (whole hours and minutes, seconds with
// fraction; anything after the seconds is ignored). NaN when s is null or
// the three fields do not all read.
double hms2r(const char *s);

// Radians of a declination text "+d:m:s" or "-d:m:s" (the sign is required,
// "-00:30:00" is negative). NaN when s is null, the first character is not
// '+' or '-', or the three fields do not all read.
double dms2r(const char *s);

// Writes RA (hours) as "%02d %02d %02d.%02d" (rounded to the hundredth of
// a second) into rastr and Dec (degrees) as "%c%02d %02d %02d.%1d" (rounded
// to the tenth of an arcsecond; '+' only when dec > 0) into decstr; each
// buffer holds at least RADECSTRING_LEN bytes and a longer text is cut. The
// RA is not reduced: 23.99999862 h or more writes hour 24. A value that is
// not finite or beyond 1e12 writes "nan" in its buffer.
void radecstring(double ra, double dec, char *rastr, char *decstr);

// Prints RA and Dec (radians) into buf with the caller's format, given in
// this order: RA hours (int), minutes (int), seconds (double), the Dec sign
// ('+' when dec > 0, else '-', as an int), degrees (int), arcminutes (int),
// arcseconds (double). A negative RA is brought above 0 by whole days; it
// is not reduced from above. buf must hold the whole text. Returns the
// character count written.
int ra_dec_format(double ra, double dec, const char *format, char *buf);

// Azimuth (from north through east) and altitude of hour angle H and
// declination dec at latitude phi, all radians. Undefined at the zenith.
void eq2hor(double phi, double H, double dec, double *az, double *alt);

// Hour angle and declination of azimuth A and altitude h at latitude phi,
// all radians. Undefined at the pole.
void hor2eq(double phi, double A, double h, double *ha, double *dec);

// Azimuth and altitude tracking rates (rad/s) of an alt-azimuth mount for
// hour angle H and declination dec at latitude phi (radians).
void altaz_drive(double phi, double H, double dec, double *azrate, double *altrate);

// Refraction in radians at apparent altitude h (radians), temperature T
// (degrees C) and pressure P (mbar). A tiny negative value at the zenith.
double refraction(float h, float T, float P);

// Mean position (ra, dec) of the equinox of date jd for a mean J2000.0
// position (ra0, dec0), radians. ra is not reduced to [0, 2 pi).
void precess_J2000_to_date(double jd, double ra0, double dec0, double *ra, double *dec);

// Mean obliquity of the ecliptic at jd, radians.
double mean_obliquity(double jd);

// Nutation in obliquity at jd, radians.
double nutation_in_obliquity(double jd);

// Length of v.
double vector_magnitude(const double v[3]);

// a . b
double vector_dotproduct(const double a[3], const double b[3]);

// Prints a x b on standard output as "Xprod %f %f %f\n" and returns its z
// component; writes no vector.
double vector_crossproduct(const double a[3], const double b[3]);

// Angle between a and b, radians; NaN when one has zero length.
double vector_angle(const double a[3], const double b[3]);

// Angle at observer a between the Sun (the origin) and body b, radians,
// both heliocentric in the same frame; 0 when b is zero or negligible
// against a.
double elongation(const double a[3], const double b[3]);

// ---- Orbits and targets -------------------------------------------------------

// Heliocentric equatorial position xyz (AU) dt days after perihelion of an
// orbit with perihelion distance q (AU), eccentricity e, argument of
// perihelion omega, node Omega, inclination i (ecliptic, radians) and
// obliquity eps (radians). Returns 0; -1 with xyz untouched when e >= 1 or
// Kepler's equation does not converge in 100 iterations.
int comet(double dt, double q, double e, double omega, double Omega, double i, double eps,
          double xyz[3]);

// As comet, for mean anomaly M0 (radians) at an epoch dt days before and
// semi-major axis a (AU). Returns 0, or -1 with xyz untouched.
int asteroid(double dt, double M0, double a, double e, double omega, double Omega, double i,
             double eps, double xyz[3]);

// Right ascension and declination (radians) of a target-list entry at
// Julian Date jd: its position plus the quadratic motion since its epoch.
double ap_ra(double jd, const OBJECT *object);
double ap_dec(double jd, const OBJECT *object);
