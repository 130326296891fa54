// Frames of a light curve; see lcframe.h.
#include "diffphot/lcframe.h"

#include <fitsio.h>
#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diffphot/exactaper.h"
#include "fits/wcsguard.h"
#include "imgcore/fitsio.h"
#include "imgcore/imagehdu.h"

namespace {

// Turns header degrees into radians for the site and sky positions, and turns radians back into
// the degrees WCSLIB works in.
const double DEG = M_PI / 180.0;

// Returns false when the keyword is missing or cannot be read as text. ffpmrk and ffcmrk wrap the
// lookup so that a missing optional keyword leaves no message on CFITSIO's error stack.
bool header_text(fitsfile *f, const char *key, std::string *value)
{
    char text[FLEN_VALUE] = "";
    int status = 0;
    ffpmrk();
    ffgkys(f, key, text, nullptr, &status);
    ffcmrk();
    if (status != 0)
        return false;
    *value = text;
    return true;
}

// *value is written only on success, and a non-finite value counts as missing, so callers can
// chain lookups and keep their default.
bool header_number(fitsfile *f, const char *key, double *value)
{
    double v = 0;
    int status = 0;
    ffpmrk();
    ffgky(f, TDOUBLE, key, &v, nullptr, &status);
    ffcmrk();
    if (status != 0 || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Degrees of "12.5", "+12:30:00", "-12 30 00" or "12d30m00s"-free forms:
// a sign, then up to three numbers separated by colons or blanks.
bool parse_degrees(const std::string &text, double *deg)
{
    // For example, "-12:30:00" gives sign -1 and parts 12, 30, 0, so -12.5. The parse fails on a
    // negative later part, on minutes or seconds of 60 or more, and on trailing text.
    const char *s = text.c_str();
    while (*s == ' ')
        s++;
    double sign = 1;
    if (*s == '-' || *s == '+') {
        sign = *s == '-' ? -1 : 1;
        s++;
    }
    double parts[3] = {0, 0, 0};
    int n = 0;
    while (*s != '\0' && n < 3) {
        char *end = nullptr;
        double v = strtod(s, &end);
        if (end == s || !std::isfinite(v) || v < 0)
            return false;
        parts[n++] = v;
        s = end;
        while (*s == ':' || *s == ' ')
            s++;
    }
    if (n == 0 || *s != '\0' || (n > 1 && (parts[1] >= 60 || parts[2] >= 60)))
        return false;
    *deg = sign * (parts[0] + parts[1] / 60.0 + parts[2] / 3600.0);
    return true;
}

// A text value goes through parse_degrees; a number is tried only when the keyword cannot be read
// as text.
bool header_degrees(fitsfile *f, const char *key, double *deg)
{
    std::string text;
    if (header_text(f, key, &text))
        return parse_degrees(text, deg);
    return header_number(f, key, deg);
}

// The site is set only when both coordinates parse and lie within ±90 and ±360 degrees. The height
// comes from SITEELEV, else ALT-OBS, else stays 0.
void read_site(fitsfile *f, LCFRAME *fr)
{
    double lat = 0, lon = 0, height = 0;
    if (header_degrees(f, "SITELAT", &lat) && header_degrees(f, "SITELONG", &lon) &&
        std::fabs(lat) <= 90 && std::fabs(lon) <= 360) {
        if (!header_number(f, "SITEELEV", &height))
            header_number(f, "ALT-OBS", &height);
        fr->has_site = true;
        fr->site = {lat * DEG, lon * DEG, height};
    }
}

// Gain and read noise are kept only when positive. Without a positive SATURATE, the equivalent
// type (which accounts for BZERO scaling) gives the largest storable value, e.g. 65535 for
// unsigned 16-bit data. Float images keep 0, which turns the saturation test off.
void read_noise_model(fitsfile *f, LCFRAME *fr)
{
    double v = 0;
    if ((header_number(f, "GAIN", &v) || header_number(f, "EGAIN", &v)) && v > 0)
        fr->gain = v;
    if (header_number(f, "RDNOISE", &v) && v > 0)
        fr->read_noise = v;
    if (header_number(f, "SATURATE", &v) && v > 0) {
        fr->saturation = v;
        return;
    }
    int bitpix = 0, status = 0;
    fits_get_img_equivtype(f, &bitpix, &status);
    if (bitpix == USHORT_IMG)
        fr->saturation = 65535;
    else if (bitpix == SHORT_IMG)
        fr->saturation = 32767;
    else if (bitpix == BYTE_IMG)
        fr->saturation = 255;
}

// Half of EXPTIME moves the start time in DATE-OBS to mid-exposure: 120 s shifts it by 60 s. An
// exposure time that is missing, not positive, or 1e6 s or more leaves exptime at 0, so no shift
// is made.
bool read_time(fitsfile *f, LCFRAME *fr, std::string *why)
{
    std::string date;
    if (!header_text(f, "DATE-OBS", &date)) {
        *why = "no DATE-OBS in the header";
        return false;
    }
    if (utc_from_iso(date.c_str(), &fr->utc1, &fr->utc2) < 0) {
        *why = "DATE-OBS '" + date + "' is no UTC date";
        return false;
    }
    double exptime = 0;
    if ((header_number(f, "EXPTIME", &exptime) || header_number(f, "EXPOSURE", &exptime)) &&
        exptime > 0 && exptime < 1e6)
        fr->exptime = exptime;
    utc_shift(&fr->utc1, &fr->utc2, 0.5 * fr->exptime);
    return true;
}

// The header's first celestial WCS, every informal convention accepted.
bool read_wcs(fitsfile *f, LCFRAME *fr)
{
    char *header = nullptr;
    int nkeys = 0, status = 0;
    char xp[] = "XPIXELSZ", yp[] = "YPIXELSZ";
    char *exclude[] = {xp, yp};
    // A tile-compressed image's header as the image's, and made safe for
    // WCSLIB's parser, which some outside headers crash.
    if (ffcnvthdr2str(f, 1, exclude, 2, &header, &nkeys, &status) != 0) {
        ffcmsg();
        return false;
    }
    repair_for_wcslib(header, nkeys);
    int nreject = 0, nwcs = 0;
    wcsprm *wcs = nullptr;
    // WCSHDR_all accepts every keyword convention WCSLIB knows. On success, wcs points at an array
    // of nwcs representations.
    int s = wcspih(header, nkeys, WCSHDR_all, 0, &nreject, &nwcs, &wcs);
    free(header);
    if (s != 0 || nwcs < 1)
        return false;
    // The array is stored before wcsset is checked, so free_lcframe releases it even when the
    // frame is rejected.
    fr->wcs = wcs;
    fr->nwcs = nwcs;
    // lcframe_to_pixel and lcframe_to_sky index the world coordinates by lng and lat, so both must
    // be found.
    return wcsset(wcs) == 0 && wcs->naxis >= 2 && wcs->lng >= 0 && wcs->lat >= 0;
}

bool read_pixels(fitsfile *f, const char *name, LCFRAME *fr, std::string *why)
{
    int status = 0;
    fr->plane = read_first_plane(f, name, fr->naxes, &status);
    if (fr->plane == nullptr || status != 0) {
        ffcmsg();
        *why = "its image cannot be read";
        return false;
    }
    return true;
}

}  // namespace

// Starting from a cleared LCFRAME lets free_lcframe run on every failure path. The time is read
// first, so a file without a date reports that rather than a missing WCS. naxes is read even
// without pixels.
int read_lcframe(const char *name, bool pixels, LCFRAME *fr, std::string *why)
{
    *fr = LCFRAME{};
    int status = 0;
    // As every tool opens a frame: the image HDU of a compressed or
    // multi-extension file, the primary's keywords merged.
    fitsfile *f = open_image_readonly(name, &status);
    if (f == nullptr || status != 0) {
        if (f != nullptr) {
            int ignored = 0;
            ffclos(f, &ignored);
        }
        ffcmsg();
        *why = "cannot be read as a FITS image";
        return 1;
    }
    bool ok = read_time(f, fr, why);
    if (ok && !read_wcs(f, fr)) {
        *why = "no celestial WCS in the header (solve it with platesolve)";
        ok = false;
    }
    if (ok) {
        read_site(f, fr);
        read_noise_model(f, fr);
        long axes[2] = {0, 0};
        int naxis = 0;
        ffgidm(f, &naxis, &status);
        ffgisz(f, 2, axes, &status);
        fr->naxes[0] = axes[0];
        fr->naxes[1] = axes[1];
        if (status != 0 || naxis < 2) {
            *why = "cannot be read as a FITS image";
            ok = false;
        }
    }
    if (ok && pixels)
        ok = read_pixels(f, name, fr, why);
    // The close gets a fresh status, and ffcmsg then empties CFITSIO's message stack of anything
    // the earlier steps left.
    status = 0;
    ffclos(f, &status);
    ffcmsg();
    if (!ok) {
        free_lcframe(fr);
        return 1;
    }
    return 0;
}

void free_lcframe(LCFRAME *fr)
{
    free(fr->plane);
    if (fr->wcs != nullptr)
        wcsvfree(&fr->nwcs, &fr->wcs);
    *fr = LCFRAME{};
}

int lcframe_to_pixel(const LCFRAME *fr, double ra, double dec, double *x, double *y)
{
    wcsprm *wcs = fr->wcs;
    int n = wcs->naxis;
    // Non-celestial world axes keep their reference values from crval; the longitude and latitude
    // slots take the target, converted to degrees.
    std::vector<double> world(wcs->crval, wcs->crval + n), imgcrd(n), pixcrd(n);
    world[wcs->lng] = ra / DEG;
    world[wcs->lat] = dec / DEG;
    double phi = 0, theta = 0;
    int stat = 0;
    if (wcss2p(wcs, 1, n, world.data(), &phi, &theta, imgcrd.data(), pixcrd.data(), &stat) != 0)
        return -1;
    // WCSLIB pixels are 1-based with centres at integers, so FITS pixel (1, 1) becomes plane
    // position (0, 0). A non-finite result counts as a failure.
    if (!std::isfinite(pixcrd[0]) || !std::isfinite(pixcrd[1]))
        return -1;
    *x = pixcrd[0] - 1.0;
    *y = pixcrd[1] - 1.0;
    return 0;
}

int lcframe_to_sky(const LCFRAME *fr, double x, double y, double *ra, double *dec)
{
    wcsprm *wcs = fr->wcs;
    int n = wcs->naxis;
    // Axes beyond the first two sit at pixel 1, and (x, y) is moved to 1-based pixels before the
    // inverse transformation.
    std::vector<double> pixcrd(n, 1.0), imgcrd(n), world(n);
    pixcrd[0] = x + 1.0;
    pixcrd[1] = y + 1.0;
    double phi = 0, theta = 0;
    int stat = 0;
    if (wcsp2s(wcs, 1, n, pixcrd.data(), imgcrd.data(), &phi, &theta, world.data(), &stat) != 0)
        return -1;
    *ra = world[wcs->lng] * DEG;
    *dec = world[wcs->lat] * DEG;
    return 0;
}

namespace {

// Keeps the square of half-width r around (x, y) between the first and last pixel centres, so the
// floor/ceil loops below index only inside the plane.
bool window_inside(const long naxes[2], double x, double y, double r)
{
    return x - r >= 0 && y - r >= 0 && x + r <= naxes[0] - 1 && y + r <= naxes[1] - 1;
}

// The clipped median of the ring r_in < d < r_out round (x, y).
double ring_sky(const float *plane, const long naxes[2], double x, double y, double r_in,
                double r_out)
{
    std::vector<float> values;
    // Every pixel whose centre lies in the ring is tested. Non-finite pixels are skipped, and an
    // empty ring gives a NaN median.
    for (long j = (long)std::floor(y - r_out); j <= (long)std::ceil(y + r_out); j++)
        for (long i = (long)std::floor(x - r_out); i <= (long)std::ceil(x + r_out); i++) {
            double d2 = (i - x) * (i - x) + (j - y) * (j - y);
            float v = plane[j * naxes[0] + i];
            if (d2 > r_in * r_in && d2 < r_out * r_out && std::isfinite(v))
                values.push_back(v);
        }
    double median = NAN, sigma = NAN;
    clipped_sky(values, 3.0, 5, &median, &sigma);
    return median;
}

}  // namespace

double star_fwhm(const float *plane, const long naxes[2], double x, double y)
{
    // Each pass takes the sky from a ring 1 to 6 pixels outside the window. It then computes the
    // flux-weighted mean squared radius of the sky-subtracted pixels inside the window.
    double window = 10.0, fwhm = NAN;
    for (int pass = 0; pass < 3; pass++) {
        if (!window_inside(naxes, x, y, window + 6.0))
            return NAN;
        double sky = ring_sky(plane, naxes, x, y, window + 1.0, window + 6.0);
        double s = 0, m = 0;
        for (long j = (long)std::ceil(y - window); j <= (long)std::floor(y + window); j++)
            for (long i = (long)std::ceil(x - window); i <= (long)std::floor(x + window); i++) {
                double d2 = (i - x) * (i - x) + (j - y) * (j - y);
                double v = plane[j * naxes[0] + i] - sky;
                if (d2 < window * window && std::isfinite(v)) {
                    s += v;
                    m += v * d2;
                }
            }
        // A NaN sky makes every v non-finite and leaves s at 0, so NaN is returned, just as for a
        // window with no positive signal.
        if (!(s > 0) || !(m > 0))
            return NAN;
        // A circular Gaussian has a mean squared radius of 2 sigma^2.
        fwhm = 2.0 * std::sqrt(2.0 * std::log(2.0)) * std::sqrt(m / (2.0 * s));
        // FWHM = 2 sqrt(2 ln 2) sigma. For example, m / s = 8 gives sigma 2 and an FWHM of about
        // 4.71, so the next window radius is 9.42, kept within 3 to 25.
        window = std::clamp(2.0 * fwhm, 3.0, 25.0);
    }
    return fwhm;
}

int recentre_star(const float *plane, const long naxes[2], double sky, double r, double max_shift,
                  double *x, double *y)
{
    double cx = *x, cy = *y;
    // Each pass moves the centre by the intensity-weighted mean offset of the positive
    // sky-subtracted pixels within r. The plane check uses a window one pixel wider than r.
    for (int pass = 0; pass < 10; pass++) {
        if (!window_inside(naxes, cx, cy, r + 1.0))
            return -1;
        double s = 0, sx = 0, sy = 0;
        for (long j = (long)std::ceil(cy - r); j <= (long)std::floor(cy + r); j++)
            for (long i = (long)std::ceil(cx - r); i <= (long)std::floor(cx + r); i++) {
                double dx = i - cx, dy = j - cy;
                double v = plane[j * naxes[0] + i] - sky;
                if (dx * dx + dy * dy < r * r && v > 0) {
                    s += v;
                    sx += v * dx;
                    sy += v * dy;
                }
            }
        if (!(s > 0))
            return -1;
        double step_x = sx / s, step_y = sy / s;
        cx += step_x;
        cy += step_y;
        // The shift is measured from the starting position, not from the previous pass, so a slow
        // drift is bounded too.
        if (std::hypot(cx - *x, cy - *y) > max_shift)
            return -1;
        // Ten passes without a step below 0.01 pixel still return 0, with the last position.
        if (std::hypot(step_x, step_y) < 0.01)
            break;
    }
    *x = cx;
    *y = cy;
    return 0;
}
