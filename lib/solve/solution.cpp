/*
 * Recognises world-coordinate keywords by the shape of their names, deletes them from a header,
 * writes a TAN or TAN-SIP solution and checks it. remove_wcs_keywords tests every record with
 * is_wcs_keyword, which joins four name families: standard, older, SIP and plate. write_solution
 * appends the new records, passing one status through every call. check_solution then reads the
 * header back through fits/wcs.h, requires points to map back to their pixels, derives the
 * position, scale and rotation, and tests them against the hints. The caller must remove, write
 * and flush in that order before checking, as solve_copy in frame.cpp does.
 */
#include "solve/solution.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "fits/wcs.h"

namespace {

// Degrees to radians (pi / 180).
constexpr double D2R = 0.0174532925199433;

bool all_digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!isdigit((unsigned char)p[i]))
            return false;
    // An empty run is false, so "PPO" alone is no plate keyword.
    return n > 0;
}

// name is prefix, digits, then nothing or one alternate letter A-Z.
bool axis_keyword(const char *name, const char *prefix)
{
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0)
        return false;
    const char *p = name + n;
    size_t d = strspn(p, "0123456789");
    if (d == 0)
        return false;
    p += d;
    // "CRVAL1" and "CRVAL1A" match "CRVAL"; "CRVAL" and "CRVAL1a" do not.
    return *p == '\0' || (p[0] >= 'A' && p[0] <= 'Z' && p[1] == '\0');
}

// prefix, digits, '_', digits, then nothing or one alternate letter (with
// letter false: nothing).
bool pair_keyword(const char *name, const char *prefix, bool letter)
{
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0)
        return false;
    const char *p = name + n;
    size_t d = strspn(p, "0123456789");
    // "CD1_2" passes; "CD12" fails at the missing '_'.
    if (d == 0 || p[d] != '_')
        return false;
    p += d + 1;
    size_t e = strspn(p, "0123456789");
    if (e == 0)
        return false;
    p += e;
    // With letter true, "PC1_2B" passes; with it false, only bare forms such as "2_0" pass.
    return *p == '\0' || (letter && p[0] >= 'A' && p[0] <= 'Z' && p[1] == '\0');
}

// name is word, or word and one alternate letter.
bool word_keyword(const char *name, const char *word)
{
    size_t n = strlen(word);
    // "EQUINOX" and "EQUINOXA" match; "EQUINOXES" does not. name[n + 1] is read only when name[n]
    // is a letter, so the read stays within the string.
    return strncmp(name, word, n) == 0 &&
           (name[n] == '\0' || (name[n] >= 'A' && name[n] <= 'Z' && name[n + 1] == '\0'));
}

bool standard_keyword(const char *name)
{
    for (const char *w : {"WCSAXES", "WCSNAME", "LONPOLE", "LATPOLE", "RADESYS", "EQUINOX"})
        if (word_keyword(name, w))
            return true;
    for (const char *p : {"CTYPE", "CUNIT", "CRVAL", "CRPIX", "CDELT", "CROTA", "CNAME", "CRDER",
                          "CSYER"})
        if (axis_keyword(name, p))
            return true;
    for (const char *p : {"CD", "PC", "PV", "PS"})
        if (pair_keyword(name, p, true))
            return true;
    return false;
}

bool older_keyword(const char *name)
{
    size_t n = strlen(name);
    if (strcmp(name, "RADECSYS") == 0 || strcmp(name, "PLTSOLVD") == 0)
        return true;
    // PC001001, CD002001: the matrix before the standard.
    if (n == 8 && (strncmp(name, "PC", 2) == 0 || strncmp(name, "CD", 2) == 0) &&
        all_digits(name + 2, 6))
        return true;
    // IRAF's TNX and ZPX: WAT0_001, WAT1_012, ...
    if (n == 8 && strncmp(name, "WAT", 3) == 0 && isdigit((unsigned char)name[3]) &&
        name[4] == '_' && all_digits(name + 5, 3))
        return true;
    return false;
}

bool sip_keyword(const char *name)
{
    for (const char *w : {"A_ORDER", "B_ORDER", "AP_ORDER", "BP_ORDER", "A_DMAX", "B_DMAX"})
        if (strcmp(name, w) == 0)
            return true;
    for (const char *p : {"A_", "B_", "AP_", "BP_"}) {
        size_t n = strlen(p);
        // The empty prefix makes pair_keyword check only the "p_q" part, so "A_2_0" and "BP_1_1"
        // match.
        if (strncmp(name, p, n) == 0 && pair_keyword(name + n, "", false))
            return true;
    }
    return false;
}

bool plate_keyword(const char *name)
{
    for (const char *w : {"PLTRAH", "PLTRAM", "PLTRAS", "PLTDECSN", "PLTDECD", "PLTDECM",
                          "PLTDECS", "PLTSCALE", "CNPIX1", "CNPIX2"})
        if (strcmp(name, w) == 0)
            return true;
    size_t n = strlen(name);
    // strncmp has already matched three characters, so n - 3 does not underflow; "PPO3" matches.
    if (strncmp(name, "PPO", 3) == 0 && all_digits(name + 3, n - 3))
        return true;
    return (strncmp(name, "AMDX", 4) == 0 || strncmp(name, "AMDY", 4) == 0) &&
           all_digits(name + 4, n - 4);
}

void put_double(fitsfile *f, const char *key, double v, const char *comment, int *status)
{
    // 15 significant digits: every bit a double's decimal form needs to
    // come back within its last place.
    ffpkyd(f, key, v, -15, comment, status);
}

double sky_distance(double ra1, double dec1, double ra2, double dec2)
{
    // Spherical law of cosines. Rounding can push c just past 1 for identical points, and acos
    // would then give NaN, so c is clamped.
    double c = std::sin(dec1 * D2R) * std::sin(dec2 * D2R) +
               std::cos(dec1 * D2R) * std::cos(dec2 * D2R) * std::cos((ra1 - ra2) * D2R);
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) / D2R;
}

std::string fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// wcs_coord2pix of (ra, dec) in degrees lands within 0.01 pixel of (x, y).
bool turns_back(fitsfile *f, double ra, double dec, double x, double y, std::string *why)
{
    // Starting at NaN makes a failed call print nan in the message.
    double pix[2] = {NAN, NAN};
    int r = wcs_coord2pix(f, ra * D2R, dec * D2R, pix);
    // Written negated so a NaN pixel fails the test.
    if (r != 0 || !(std::fabs(pix[0] - x) < 0.01 && std::fabs(pix[1] - y) < 0.01)) {
        *why = "WCSLIB turns " + fixed(ra, 6) + " " + fixed(dec, 6) + " into pixel " +
               fixed(pix[0], 3) + " " + fixed(pix[1], 3) + " (code " + std::to_string(r) +
               ") instead of " + fixed(x, 3) + " " + fixed(y, 3);
        return false;
    }
    return true;
}

}  // namespace

bool is_wcs_keyword(const char *name)
{
    return standard_keyword(name) || older_keyword(name) || sip_keyword(name) ||
           plate_keyword(name);
}

int remove_wcs_keywords(fitsfile *f, int *status)
{
    int nkeys = 0, removed = 0;
    // A failed header-size read returns 0 and leaves *status set.
    if (ffghsp(f, &nkeys, nullptr, status) != 0)
        return 0;
    // From the end, so the numbers of the records still to look at stay.
    for (int k = nkeys; k >= 1 && *status == 0; k--) {
        char card[FLEN_CARD] = "", name[FLEN_KEYWORD] = "";
        int length = 0;
        // Stops at the first unreadable record, leaving its status for the caller.
        if (ffgrec(f, k, card, status) != 0 || ffgknm(card, name, &length, status) != 0)
            break;
        if (is_wcs_keyword(name) && ffdrec(f, k, status) == 0)
            removed++;
    }
    return removed;
}

int write_solution(fitsfile *f, const SOLUTION *sol, const std::vector<std::string> &history,
                   int *status)
{
    // A sip_order of 2 or more without terms still writes a plain TAN header.
    bool sip = sol->sip_order >= 2 && !sol->sip.empty();
    int axes = 2;
    // These calls append without replacing, which is why remove_wcs_keywords runs first.
    ffpky(f, TINT, "WCSAXES", &axes, "number of world coordinate axes", status);
    ffpkys(f, "CTYPE1", sip ? "RA---TAN-SIP" : "RA---TAN", "gnomonic projection", status);
    ffpkys(f, "CTYPE2", sip ? "DEC--TAN-SIP" : "DEC--TAN", "gnomonic projection", status);
    ffpkys(f, "CUNIT1", "deg", "unit of CRVAL1 and CD1_j", status);
    ffpkys(f, "CUNIT2", "deg", "unit of CRVAL2 and CD2_j", status);
    put_double(f, "CRVAL1", sol->crval[0], "RA of the reference pixel", status);
    put_double(f, "CRVAL2", sol->crval[1], "Dec of the reference pixel", status);
    put_double(f, "CRPIX1", sol->crpix[0], "reference pixel, x", status);
    put_double(f, "CRPIX2", sol->crpix[1], "reference pixel, y", status);
    put_double(f, "CD1_1", sol->cd[0][0], "degrees per pixel", status);
    put_double(f, "CD1_2", sol->cd[0][1], "degrees per pixel", status);
    put_double(f, "CD2_1", sol->cd[1][0], "degrees per pixel", status);
    put_double(f, "CD2_2", sol->cd[1][1], "degrees per pixel", status);
    ffpkys(f, "RADESYS", "ICRS", "the catalogue's reference system", status);
    double equinox = 2000.0;
    // One decimal writes EQUINOX as 2000.0.
    ffpkyg(f, "EQUINOX", equinox, 1, "equinox of the coordinates", status);
    if (sip) {
        // CFITSIO takes a non-const pointer, so the const is cast away.
        ffpky(f, TINT, "A_ORDER", (void *)&sol->sip_order, "SIP polynomial order, x", status);
        ffpky(f, TINT, "B_ORDER", (void *)&sol->sip_order, "SIP polynomial order, y", status);
        ffpky(f, TINT, "AP_ORDER", (void *)&sol->sip_inverse_order, "inverse SIP order, x", status);
        ffpky(f, TINT, "BP_ORDER", (void *)&sol->sip_inverse_order, "inverse SIP order, y", status);
        for (const SIPTERM &t : sol->sip)
            put_double(f, t.key.c_str(), t.value, nullptr, status);
    }
    int solved = 1;
    // TLOGICAL with 1 writes T.
    ffpky(f, TLOGICAL, "PLTSOLVD", &solved, "plate solved", status);
    for (const std::string &h : history)
        ffphis(f, h.c_str(), status);
    return *status;
}

int check_solution(fitsfile *f, const long naxes[2], const SOLVEHINTS *h, SOLUTION *sol,
                   std::string *why)
{
    // The header parsed as the caption and mapper parse it: its centre
    // pixel (FITS naxes / 2) must come back where it was.
    double cra = 0, cdec = 0;
    // wcs_centre gives radians, which is why both results are divided by D2R below.
    int r = wcs_centre(f, &cra, &cdec);
    if (r != 0) {
        *why = "WCSLIB cannot read the written solution (code " + std::to_string(r) + ")";
        return -1;
    }
    // The expected pixel is zero-based: naxes 4000 x 3000 gives 1999, 1499.
    if (!turns_back(f, cra / D2R, cdec / D2R, naxes[0] * 0.5 - 1, naxes[1] * 0.5 - 1, why))
        return -1;
    // The reference point is the image centre.
    double x = sol->crpix[0] - 1, y = sol->crpix[1] - 1;
    if (!turns_back(f, sol->crval[0], sol->crval[1], x, y, why))
        return -1;
    double s1 = 0, s2 = 0, rot = 0;
    if (get_scale(f, &s1, &s2, &rot) != 0 || !(s1 > 0 && s2 > 0) || !std::isfinite(rot)) {
        *why = "the written solution has no usable scale";
        return -1;
    }
    sol->ra = sol->crval[0];
    sol->dec = sol->crval[1];
    // The mean of both axes in arcseconds: 0.0005 and 0.0005 degrees per pixel give 1.8"/pixel.
    sol->scale = 3600 * (s1 + s2) / 2;
    // Turns get_scale's angle around and brings it into [0, 360): rot 30 gives 330, rot 0 gives 0,
    // rot -30 gives 30.
    sol->rotation = std::fmod(360 - rot + 360, 360);
    if (h->has_scale) {
        double low, high;
        scale_bounds(h, &low, &high);
        // A scale hint of 1.5 with tolerance 10 allows 1.35 .. 1.65; a NaN scale fails the test.
        if (!(sol->scale >= low && sol->scale <= high)) {
            *why = "solved scale " + fixed(sol->scale, 4) + "\"/pixel lies outside the hint's " +
                   fixed(low, 4) + " .. " + fixed(high, 4);
            return -1;
        }
    }
    if (h->has_position) {
        double d = sky_distance(sol->ra, sol->dec, h->ra, h->dec);
        // Allows 1% plus 1e-6 degrees of slack: a radius of 2 accepts up to 2.020001 degrees.
        if (d > h->radius * 1.01 + 1e-6) {
            *why = "solved centre lies " + fixed(d, 3) + " degrees from the hint, beyond its " +
                   fixed(h->radius, 3);
            return -1;
        }
    }
    return 0;
}
