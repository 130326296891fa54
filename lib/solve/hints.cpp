#include "solve/hints.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Arcseconds in a radian, over the micrometres per millimetre of a pixel
// size against a focal length.
constexpr double ARCSEC_PER_RADIAN_MM = 206.264806247;

bool is_separator(const char *p)
{
    return *p == ' ' || *p == '\t' || *p == ':' || *p == 'h' || *p == 'm' || *p == 's' ||
           *p == 'd' || *p == '\'' || *p == '"';
}

// The degree sign in UTF-8.
bool is_degree_sign(const char *p)
{
    return (unsigned char)p[0] == 0xC2 && (unsigned char)p[1] == 0xB0;
}

const char *skip_separators(const char *p)
{
    for (;;) {
        if (is_separator(p))
            p++;
        else if (is_degree_sign(p))
            p += 2;
        else
            return p;
    }
}

// A plain decimal number: digits with at most one point and a digit
// somewhere (no sign, exponent, hexadecimal, inf or nan).
bool scan_number(const char *&p, double *v)
{
    const char *start = p;
    bool digit = false, point = false;
    while (isdigit((unsigned char)*p) || (*p == '.' && !point)) {
        digit = digit || *p != '.';
        point = point || *p == '.';
        p++;
    }
    if (!digit)
        return false;
    *v = strtod(std::string(start, p).c_str(), nullptr);
    return true;
}

// Up to three fields of an angle, with its sign; only the last may hold a
// fraction. Returns the number of fields, or 0 when the text is not one.
int sexagesimal(const char *text, double f[3], bool *negative)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    *negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int n = 0;
    while (n < 3) {
        const char *before = p;
        if (!scan_number(p, &f[n]))
            break;
        n++;
        if (strchr(std::string(before, p).c_str(), '.') != nullptr)
            break;  // a fraction ends the angle
        p = skip_separators(p);
    }
    p = skip_separators(p);
    if (n == 0 || *p != '\0')
        return 0;
    for (int k = 1; k < n; k++)
        if (f[k] >= 60)
            return 0;
    return n;
}

double combine(const double f[3], int n)
{
    double v = f[0];
    if (n > 1)
        v += f[1] / 60;
    if (n > 2)
        v += f[2] / 3600;
    return v;
}

// The value text of a keyword, its quotes and trailing blanks removed;
// *quoted tells a string from a number. False when the keyword is missing.
bool keyword_text(fitsfile *f, const char *key, std::string *text, bool *quoted)
{
    char value[FLEN_VALUE] = "";
    int status = 0;
    ffpmrk();
    ffgkey(f, key, value, nullptr, &status);
    ffcmrk();
    if (status != 0)
        return false;
    std::string v = value;
    *quoted = !v.empty() && v[0] == '\'';
    if (*quoted) {
        char plain[FLEN_VALUE] = "";
        ffpmrk();
        ffgkys(f, key, plain, nullptr, &status);
        ffcmrk();
        if (status != 0)
            return false;
        v = plain;
    }
    while (!v.empty() && v.back() == ' ')
        v.pop_back();
    *text = v;
    return true;
}

bool keyword_number(fitsfile *f, const char *key, double *v)
{
    int status = 0;
    ffpmrk();
    ffgkyd(f, key, v, nullptr, &status);
    ffcmrk();
    return status == 0 && std::isfinite(*v);
}

// The sky position of a pair of keywords: texts in hours and degrees for
// OBJCTRA/OBJCTDEC; degrees as numbers (or texts read as parse_ra does)
// for RA/DEC.
bool position_of(fitsfile *f, const char *ra_key, const char *dec_key, bool hours,
                 SOLVEHINTS *h)
{
    std::string ra_text, dec_text;
    bool ra_quoted = false, dec_quoted = false;
    if (!keyword_text(f, ra_key, &ra_text, &ra_quoted) ||
        !keyword_text(f, dec_key, &dec_text, &dec_quoted))
        return false;
    if (hours && !(ra_quoted && dec_quoted))
        return false;
    double ra = 0, dec = 0;
    if (parse_ra(ra_text.c_str(), hours, &ra) != 0 || parse_dec(dec_text.c_str(), &dec) != 0)
        return false;
    h->has_position = true;
    h->ra = ra;
    h->dec = dec;
    h->position_from = std::string(ra_key) + "/" + dec_key;
    return true;
}

}  // namespace

int parse_ra(const char *text, bool hours_single, double *deg)
{
    double f[3] = {0, 0, 0};
    bool negative = false;
    int n = sexagesimal(text, f, &negative);
    if (n == 0 || negative)
        return -1;
    double v = n == 1 && !hours_single ? f[0] : combine(f, n) * 15;
    if (n > 1 && f[0] >= 24)
        return -1;
    if (!(v >= 0 && v <= 360))
        return -1;
    *deg = v == 360 ? 0 : v;
    return 0;
}

int parse_dec(const char *text, double *deg)
{
    double f[3] = {0, 0, 0};
    bool negative = false;
    int n = sexagesimal(text, f, &negative);
    if (n == 0)
        return -1;
    double v = combine(f, n);
    if (v > 90)
        return -1;
    *deg = negative ? -v : v;
    return 0;
}

void read_solve_hints(fitsfile *f, SOLVEHINTS *h)
{
    if (!position_of(f, "OBJCTRA", "OBJCTDEC", true, h))
        position_of(f, "RA", "DEC", false, h);
    double focal = 0, pixel = 0, binning = 1;
    if (!keyword_number(f, "XBINNING", &binning))
        binning = 1;
    if (!keyword_number(f, "FOCALLEN", &focal) || !keyword_number(f, "XPIXSZ", &pixel) ||
        !(focal > 0 && pixel > 0 && binning >= 1))
        return;
    double scale = ARCSEC_PER_RADIAN_MM * pixel * binning / focal;
    // The range -s accepts: beyond it the header's figures are not a camera's.
    if (scale >= 1e-6 && scale <= 1e6) {
        h->has_scale = true;
        h->scale = scale;
        h->scale_from = "FOCALLEN/XPIXSZ/XBINNING";
    }
}

void scale_bounds(const SOLVEHINTS *h, double *low, double *high)
{
    *low = h->scale * (1 - h->tolerance / 100);
    *high = h->scale * (1 + h->tolerance / 100);
}
