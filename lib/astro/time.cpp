// Julian Dates, calendar texts, sidereal time and Delta T.
#include "astro/astro.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "astro/scan.h"

using astro_scan::scan_int;

namespace {

constexpr double JD_UNIX_EPOCH = 2440587.5;

bool scan_literal(const char *&p, char c)
{
    if (*p != c)
        return false;
    p++;
    return true;
}

bool fits_int(double v)
{
    return v >= (double)INT_MIN && v <= (double)INT_MAX;
}

}  // namespace

double getcurrentjd(void)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return JD_UNIX_EPOCH + (double)now.tv_sec / 86400.0 + (double)now.tv_nsec / 86400e9;
}

double getno(const char *s, int pos, int len)
{
    if (s == nullptr || pos < 1 || len < 1)
        return NAN;
    size_t n = strlen(s);
    size_t start = (size_t)pos - 1;
    if (start >= n)
        return NAN;
    std::string field(s + start, std::min(n - start, (size_t)len));
    double v = 0;
    if (sscanf(field.c_str(), "%lf", &v) != 1)
        return NAN;
    return v;
}

int jd2cal(double jd, int cal[6])
{
    for (int k = 0; k < 6; k++)
        cal[k] = 0;
    // A Julian Date of our era resolves only about 40 microseconds, so an
    // instant meant to fall on a whole second (a start time plus frame
    // intervals) lands a few units either side of it; truncating such a
    // value would print the second before. Anything within half a
    // millisecond below a whole second counts as that second; earlier
    // instants are still truncated to their second.
    double seconds = floor((jd - JD_UNIX_EPOCH) * 86400.0 + 0.0005);
    // gmtime_r covers only years that fit an int; far beyond that the
    // conversion to time_t itself would be undefined.
    if (!(fabs(seconds) < 1e17))
        return 0;
    time_t t = (time_t)seconds;
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr)
        return 0;
    long long year = (long long)parts.tm_year + 1900;
    if (year > INT_MAX)
        return 0;
    cal[0] = (int)year;
    cal[1] = parts.tm_mon + 1;
    cal[2] = parts.tm_mday;
    cal[3] = parts.tm_hour;
    cal[4] = parts.tm_min;
    cal[5] = parts.tm_sec;
    return 0;
}

char *jd_to_datestring(char *buf, double jd)
{
    int cal[6];
    jd2cal(jd, cal);
    snprintf(buf, JD_DATESTRING_LEN, "%4d-%02d-%02dT%02d:%02d:%02d", cal[0], cal[1], cal[2],
             cal[3], cal[4], cal[5]);
    return buf;
}

char *jd_to_ISO8601(char *buf, double jd, int unused)
{
    (void)unused;
    return jd_to_datestring(buf, jd);
}

char *jd_to_datestring_starbook(char *buf, double jd)
{
    int cal[6];
    jd2cal(jd, cal);
    double day = cal[2] + cal[3] / 24.0 + cal[4] / 1440.0 + cal[5] / 86400.0;
    snprintf(buf, JD_STARBOOK_LEN, "%4d,%d,%.4f", cal[0], cal[1], day);
    return buf;
}

// Truncating integer arithmetic throughout; it is carried in 64 bits only so
// that years near the int limits cannot overflow, which changes no result
// that 32 bits could hold.
double jd_from_YMD(int year, int month, double day)
{
    int64_t m = month;
    int64_t y = year - (12 - m) / 10;
    int64_t a = ((m + 9) % 12 * 306 + 5) / 10;
    int64_t b = (y + 4712) * 1461 / 4;
    int64_t c = ((y + 4900) / 100) * 3 / 4;
    return (double)(a + b - c) + day + 96.5;
}

double cal2jd(const int cal[6])
{
    return jd_from_YMD(cal[0], cal[1],
                       cal[2] + cal[3] / 24.0 + cal[4] / 1440.0 + cal[5] / 86400.0);
}

double jd_from_datestring(const char *s)
{
    if (s == nullptr)
        return NAN;
    while (*s == ' ' || *s == '\t')
        s++;
    double year = getno(s, 1, 4);
    double month = getno(s, 5, 2);
    double day = getno(s, 7, 10);
    if (!fits_int(year) || !fits_int(month) || std::isnan(day))
        return NAN;
    return jd_from_YMD((int)year, (int)month, day);
}

double jd_from_ISO8601(const char *s)
{
    if (s == nullptr)
        return NAN;
    const char *p = s;
    int year, month, day;
    if (!scan_int(p, year) || !scan_literal(p, '-') || !scan_int(p, month) ||
        !scan_literal(p, '-') || !scan_int(p, day))
        return NAN;
    if (strchr(s, 'T') == nullptr)
        return jd_from_YMD(year, month, day);
    int hour, minute, second;
    if (!scan_literal(p, 'T') || !scan_int(p, hour) || !scan_literal(p, ':') ||
        !scan_int(p, minute) || !scan_literal(p, ':') || !scan_int(p, second))
        return NAN;
    return jd_from_YMD(year, month, day + hour / 24.0 + minute / 1440.0 + second / 86400.0);
}

// The linear expression of the US Naval Observatory's "Computing Greenwich
// Apparent Sidereal Time" (Astronomical Applications Department), good to
// 0.1 s a century around J2000.0.
double getgmst(double jd)
{
    double g = 18.697374558 + 24.06570982441908 * (jd - 2451545.0);
    double h = g - 24.0 * floor(g / 24.0);
    // A g just below a multiple of 24 rounds up to 24 itself.
    return h >= 24.0 ? 0.0 : h;
}

// The polynomial expressions of Espenak and Meeus, "Five Millennium Canon of
// Solar Eclipses: -1999 to +3000", NASA/TP-2006-214141 (2006), section 2.6;
// each branch is one of their intervals, with their coefficients.
double deltat(double y)
{
    if (y < -500) {
        double u = (y - 1820) / 100;
        return -20 + 32 * u * u;
    }
    if (y < 500) {
        double u = y / 100, u2 = u * u, u3 = u2 * u, u4 = u3 * u, u5 = u4 * u, u6 = u5 * u;
        return 10583.6 - 1014.41 * u + 33.78311 * u2 - 5.952053 * u3 - 0.1798452 * u4 +
               0.022174192 * u5 + 0.0090316521 * u6;
    }
    if (y < 1600) {
        double u = (y - 1000) / 100, u2 = u * u, u3 = u2 * u, u4 = u3 * u, u5 = u4 * u,
               u6 = u5 * u;
        return 1574.2 - 556.01 * u + 71.23472 * u2 + 0.319781 * u3 - 0.8503463 * u4 -
               0.005050998 * u5 + 0.0083572073 * u6;
    }
    if (y < 1700) {
        double t = y - 1600, t2 = t * t, t3 = t2 * t;
        return 120 - 0.9808 * t - 0.01532 * t2 + t3 / 7129;
    }
    if (y < 1800) {
        double t = y - 1700, t2 = t * t, t3 = t2 * t, t4 = t3 * t;
        return 8.83 + 0.1603 * t - 0.0059285 * t2 + 0.00013336 * t3 - t4 / 1174000;
    }
    if (y < 1860) {
        double t = y - 1800, t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t, t6 = t5 * t,
               t7 = t6 * t;
        return 13.72 - 0.332447 * t + 0.0068612 * t2 + 0.0041116 * t3 - 0.00037436 * t4 +
               0.0000121272 * t5 - 0.0000001699 * t6 + 0.000000000875 * t7;
    }
    if (y < 1900) {
        double t = y - 1860, t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t;
        return 7.62 + 0.5737 * t - 0.251754 * t2 + 0.01680668 * t3 - 0.0004473624 * t4 +
               t5 / 233174;
    }
    if (y < 1920) {
        double t = y - 1900, t2 = t * t, t3 = t2 * t, t4 = t3 * t;
        return -2.79 + 1.494119 * t - 0.0598939 * t2 + 0.0061966 * t3 - 0.000197 * t4;
    }
    if (y < 1941) {
        double t = y - 1920, t2 = t * t, t3 = t2 * t;
        return 21.20 + 0.84493 * t - 0.076100 * t2 + 0.0020936 * t3;
    }
    if (y < 1961) {
        double t = y - 1950, t2 = t * t, t3 = t2 * t;
        return 29.07 + 0.407 * t - t2 / 233 + t3 / 2547;
    }
    if (y < 1986) {
        double t = y - 1975, t2 = t * t, t3 = t2 * t;
        return 45.45 + 1.067 * t - t2 / 260 - t3 / 718;
    }
    if (y < 2005) {
        double t = y - 2000, t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t;
        return 63.86 + 0.3345 * t - 0.060374 * t2 + 0.0017275 * t3 + 0.000651814 * t4 +
               0.00002373599 * t5;
    }
    if (y < 2050) {
        double t = y - 2000;
        return 62.92 + 0.32217 * t + 0.005589 * t * t;
    }
    double u = (y - 1820) / 100;
    if (y < 2150)
        return -20 + 32 * u * u - 0.5628 * (2150 - y);
    return -20 + 32 * u * u;
}
