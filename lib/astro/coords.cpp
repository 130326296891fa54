// Angles, sexagesimal texts, horizon coordinates, precession, obliquity,
// nutation and three-vectors.
#include "astro/astro.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "astro/scan.h"

using astro_scan::scan_int;

namespace {

constexpr double PI = std::numbers::pi;
constexpr double TWO_PI = 2 * std::numbers::pi;

// Sidereal rotation rate of the Earth, rad/s.
constexpr double EARTH_RATE = 7.292115148371396e-05;

constexpr double ARCSEC_PER_RAD = 206264.8062;

// Rounding can carry an arc-cosine argument just past +-1 (a position and
// itself, the meridian); that must give 0 or pi, not NaN.
double acos_clamped(double x)
{
    return acos(std::clamp(x, -1.0, 1.0));
}

// "%lf" as scanf reads it.
bool scan_double(const char *&p, double &out)
{
    char *end = nullptr;
    double v = strtod(p, &end);
    if (end == p)
        return false;
    out = v;
    p = end;
    return true;
}

// Reads "%d:%d:%lf"; false unless all three fields read.
bool scan_sexagesimal(const char *p, int &whole, int &minutes, double &seconds)
{
    if (!scan_int(p, whole) || *p++ != ':')
        return false;
    if (!scan_int(p, minutes) || *p++ != ':')
        return false;
    return scan_double(p, seconds);
}

// Beyond this the parts of radecstring no longer fit an int of the text.
bool printable(double x)
{
    return fabs(x) < 1e12 * 3600;
}

// The int part of a finite value; non-finite or out-of-range values give a
// fixed int instead of undefined behaviour.
int as_int(double v)
{
    if (std::isnan(v))
        return 0;
    if (v <= (double)INT_MIN)
        return INT_MIN;
    if (v >= (double)INT_MAX)
        return INT_MAX;
    return (int)v;
}

// text into a caller's RADECSTRING_LEN buffer, cut to fit.
void copy_cut(char *dest, const char *text)
{
    size_t n = std::min(strlen(text), (size_t)RADECSTRING_LEN - 1);
    memcpy(dest, text, n);
    dest[n] = '\0';
}

}  // namespace

double circ(double x)
{
    double r = x - TWO_PI * floor(x / TWO_PI);
    // A tiny negative x rounds up to 2 pi itself.
    return r >= TWO_PI ? 0.0 : r;
}

double r2du(double x)
{
    return circ(x) * RAD2DEG;
}

double circsig(double x)
{
    double r = circ(x);
    return r > PI ? r - TWO_PI : r;
}

double great_circle(double ra1, double dec1, double ra2, double dec2)
{
    double a1 = ra1 * DEG2RAD, d1 = dec1 * DEG2RAD;
    double a2 = ra2 * DEG2RAD, d2 = dec2 * DEG2RAD;
    return acos_clamped(sin(d1) * sin(d2) + cos(d1) * cos(d2) * cos(a1 - a2)) * RAD2DEG;
}

double getra(const char *s)
{
    return getno(s, 1, 2) + getno(s, 3, 2) / 60 + getno(s, 5, 5) / 3600;
}

double getdec(const char *s)
{
    double d = getno(s, 2, 2) + getno(s, 4, 2) / 60 + getno(s, 6, 5) / 3600;
    return (s != nullptr && s[0] == '+') ? d : -d;
}

double hms2r(const char *s)
{
    int h, m;
    double sec;
    if (s == nullptr || !scan_sexagesimal(s, h, m, sec))
        return NAN;
    return (h + m / 60.0 + sec / 3600) * HOUR2RAD;
}

double dms2r(const char *s)
{
    // A text without its sign would otherwise lose its first digit to the
    // sign and land in the other hemisphere.
    if (s == nullptr || (s[0] != '+' && s[0] != '-'))
        return NAN;
    int d, m;
    double sec;
    if (!scan_sexagesimal(s + 1, d, m, sec))
        return NAN;
    double v = (d + m / 60.0 + sec / 3600) * DEG2RAD;
    return s[0] == '+' ? v : -v;
}

void radecstring(double ra, double dec, char *rastr, char *decstr)
{
    char text[64];
    double x = ra * 3600 + 0.005;
    if (printable(x)) {
        double s = floor(x);
        int c = (int)floor((x - s) * 100);
        long long whole = (long long)s;
        snprintf(text, sizeof text, "%02lld %02lld %02lld.%02d", whole / 3600,
                 whole % 3600 / 60, whole % 60, c);
    } else {
        snprintf(text, sizeof text, "nan");
    }
    copy_cut(rastr, text);

    double y = fabs(dec) * 3600 + 0.05;
    if (printable(y)) {
        double a = trunc(y);
        int t = (int)floor((y - a) * 10);
        long long whole = (long long)a;
        snprintf(text, sizeof text, "%c%02lld %02lld %02lld.%1d", dec > 0 ? '+' : '-',
                 whole / 3600, whole % 3600 / 60, whole % 60, t);
    } else {
        snprintf(text, sizeof text, "nan");
    }
    copy_cut(decstr, text);
}

int ra_dec_format(double ra, double dec, const char *format, char *buf)
{
    double c = ra * RAD2DEG / 15;
    // Whole days are added one by one as far as that ends soon; a value far
    // below zero (or -inf) is reduced in one step instead of never.
    if (c < -24e6)
        c = fmod(c, 24.0) + 24;
    while (c < 0)
        c += 24;
    double H = floor(c);
    double M = floor((c - H) * 60);
    double S = (c - H - M / 60) * 3600;

    double x = fabs(dec) * RAD2DEG;
    double D = trunc(x);
    double N = floor((x - D) * 60);
    double Q = (x - D - N / 60) * 3600;
    int sign = dec > 0 ? '+' : '-';
    return sprintf(buf, format, as_int(H), as_int(M), S, sign, as_int(D), as_int(N), Q);
}

void eq2hor(double phi, double H, double dec, double *az, double *alt)
{
    double h = asin(sin(phi) * sin(dec) + cos(phi) * cos(dec) * cos(H));
    double a = acos_clamped((sin(dec) - sin(phi) * sin(h)) / (cos(phi) * cos(h)));
    *az = sin(H) > 0 ? TWO_PI - a : a;
    *alt = h;
}

void hor2eq(double phi, double A, double h, double *ha, double *dec)
{
    double d = asin(sin(phi) * sin(h) + cos(phi) * cos(h) * cos(A));
    double a = acos_clamped((sin(h) - sin(phi) * sin(d)) / (cos(phi) * cos(d)));
    *ha = sin(A) > 0 ? TWO_PI - a : a;
    *dec = d;
}

void altaz_drive(double phi, double H, double dec, double *azrate, double *altrate)
{
    double A, h;
    eq2hor(phi, H, dec, &A, &h);
    double As = A - PI;
    double tan_h = 1 / tan(PI / 2 - h);
    *azrate = EARTH_RATE * (sin(phi) + cos(phi) * cos(As) * tan_h);
    *altrate = -EARTH_RATE * cos(phi) * sin(As);
}

// Saemundsson's formula (Sky and Telescope 72, 70, 1986) for an apparent
// altitude, with the 0.0019279 that makes it 0 at the zenith and the
// pressure and temperature factor of Meeus, Astronomical Algorithms, 2nd ed.
// (1998), chapter 16.
double refraction(float h, float T, float P)
{
    double d = h * RAD2DEG;
    double R = 1.02 / tan((d + 10.3 / (d + 5.11) + 0.0019279) * DEG2RAD);
    float f = (P * 283.0f) / ((T + 273.0f) * 1010.0f);
    return f * R / 60 * DEG2RAD;
}

// The IAU 1976 precession angles zeta, z and theta from J2000.0 (Lieske et
// al., Astronomy and Astrophysics 58, 1, 1977), in the rigorous form of
// Meeus, Astronomical Algorithms, 2nd ed. (1998), equations 21.3 and 21.4.
void precess_J2000_to_date(double jd, double ra0, double dec0, double *ra, double *dec)
{
    double T = (jd - 2451545.0) / 36525, T2 = T * T, T3 = T2 * T;
    double zeta = (2306.2181 * T + 0.30188 * T2 + 0.017998 * T3) / ARCSEC_PER_RAD;
    double z = (2306.2181 * T + 1.09468 * T2 + 0.018203 * T3) / ARCSEC_PER_RAD;
    double theta = (2004.3109 * T - 0.42665 * T2 - 0.041833 * T3) / ARCSEC_PER_RAD;
    double az = ra0 + zeta;
    double P = sin(theta) * (tan(dec0) + tan(theta / 2) * cos(az));
    double A = atan(sin(az) * P / (1 - cos(az) * P));
    *ra = az + z + A;
    *dec = dec0 + theta * (cos(az) - sin(az) * tan(A / 2));
}

// Laskar's series (Astronomy and Astrophysics 157, 59, 1986) in units of
// 10000 Julian years, as Meeus, Astronomical Algorithms, 2nd ed., equation 22.3.
double mean_obliquity(double jd)
{
    double U = (jd - 2451545.0) / 3652500;
    double e0 = 84381.448 - 4680.93 * U - 1.55 * U * U + 1999.25 * pow(U, 3) -
                51.38 * pow(U, 4) - 249.67 * pow(U, 5) - 39.05 * pow(U, 6) +
                7.12 * pow(U, 7) + 27.87 * pow(U, 8) + 5.79 * pow(U, 9) + 2.45 * pow(U, 10);
    return e0 / 3600 * DEG2RAD;
}

namespace {

// The obliquity terms of the IAU 1980 theory of nutation (Wahr, Geophysical
// Journal of the Royal Astronomical Society 64, 705, 1981), as tabulated in
// Meeus, Astronomical Algorithms, 2nd ed., table 22.A, with the fundamental
// arguments of his chapter 22.
// One obliquity term of the nutation series: multiples of D, M, M', F and
// Omega, and the coefficient c0 + c1 T in units of 0.0001".
struct NUTATION_TERM {
    int kD, kM, kMp, kF, kOm;
    double c0, c1;
};

constexpr NUTATION_TERM NUTATION_OBLIQUITY[] = {
    {0, 0, 0, 0, 1, 92025, 8.9},   {-2, 0, 0, 2, 2, 5736, -3.1}, {0, 0, 0, 2, 2, 977, -0.5},
    {0, 0, 0, 0, 2, -895, 0.5},    {0, 1, 0, 0, 0, 54, -0.1},    {-2, 1, 0, 2, 2, 224, -0.6},
    {0, 0, 1, 2, 2, 129, -0.1},    {-2, -1, 0, 2, 2, -95, 0.3},  {0, 0, 0, 2, 1, 200, 0},
    {-2, 0, 0, 2, 1, -70, 0},      {0, 0, -1, 2, 2, -53, 0},     {0, 0, 1, 0, 1, -33, 0},
    {2, 0, -1, 2, 2, 26, 0},       {0, 0, -1, 0, 1, 32, 0},      {0, 0, 1, 2, 1, 27, 0},
    {0, 0, -2, 2, 1, -24, 0},      {2, 0, 0, 2, 2, 16, 0},       {0, 0, 2, 2, 2, 13, 0},
    {-2, 0, 1, 2, 2, -12, 0},      {0, 0, -1, 2, 1, -10, 0},     {2, 0, -1, 0, 1, -8, 0},
    {-2, 2, 0, 2, 2, 7, 0},        {0, 0, 1, 0, 0, -7, 0},       {0, 1, 0, 0, 1, 9, 0},
    {-2, 0, 1, 0, 1, 7, 0},        {0, -1, 0, 0, 1, 6, 0},       {2, 0, -1, 2, 1, 5, 0},
    {2, 0, 1, 2, 2, 3, 0},         {0, 1, 0, 2, 2, -3, 0},       {0, -1, 0, 2, 2, 3, 0},
    {2, 0, 0, 2, 1, 3, 0},         {-2, 0, 2, 2, 2, -3, 0},      {-2, 0, 1, 2, 1, -3, 0},
    {2, 0, -2, 0, 1, 3, 0},        {2, 0, 0, 0, 1, 3, 0},        {-2, -1, 0, 2, 1, 3, 0},
    {-2, 0, 0, 0, 1, 3, 0},        {0, 0, 2, 2, 1, 3, 0},
};

}  // namespace

double nutation_in_obliquity(double jd)
{
    double T = (jd - 2451545.0) / 36525, T2 = T * T, T3 = T2 * T;
    double D = (297.85036 + 445267.11148 * T - 0.0019142 * T2 + T3 / 189474) * DEG2RAD;
    double M = (357.52772 + 35999.05034 * T - 0.0001603 * T2 - T3 / 300000) * DEG2RAD;
    double Mp = (134.96298 + 477198.867398 * T + 0.0086972 * T2 + T3 / 56250) * DEG2RAD;
    double F = (93.27191 + 483202.017538 * T - 0.0036825 * T2 + T3 / 327270) * DEG2RAD;
    double Om = (125.04452 - 1934.136261 * T + 0.0020708 * T2 + T3 / 450000) * DEG2RAD;
    double de = 0;
    for (const NUTATION_TERM &t : NUTATION_OBLIQUITY) {
        double arg = t.kD * D + t.kM * M + t.kMp * Mp + t.kF * F + t.kOm * Om;
        de += (t.c0 + t.c1 * T) * cos(arg);
    }
    return de / 36000000 * DEG2RAD;
}

double vector_magnitude(const double v[3])
{
    return sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double vector_dotproduct(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double vector_crossproduct(const double a[3], const double b[3])
{
    double x = a[1] * b[2] - a[2] * b[1];
    double y = a[2] * b[0] - a[0] * b[2];
    double z = a[0] * b[1] - a[1] * b[0];
    printf("Xprod %f %f %f\n", x, y, z);
    return z;
}

double vector_angle(const double a[3], const double b[3])
{
    return acos_clamped(vector_dotproduct(a, b) / (vector_magnitude(a) * vector_magnitude(b)));
}

double elongation(const double a[3], const double b[3])
{
    double sun[3], body[3];
    double apart = 0;
    for (int k = 0; k < 3; k++) {
        sun[k] = -a[k];
        body[k] = b[k] - a[k];
        apart += fabs(sun[k] - body[k]);
    }
    if (apart == 0)
        return 0;
    return vector_angle(sun, body);
}
