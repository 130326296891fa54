/*
 * Builds a caption for a FITS image from its header: the image size, pixel scale and rotation, the
 * date and exposure (or, for a stacked frame, its mid-time card), the descriptive keywords and the
 * WCS centre. read_caption_data gathers all of it into one CAPTIONDATA. two_lines then formats two
 * readable lines, and numeric_line formats one line of numbers; caption_text picks between them by
 * mode. Missing optional keywords are reported through handle_status and fall back to 0 or
 * "Unknown". get_caption copies the result into a caller's buffer.
 */
#include "fits/caption.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "astro/astro.h"
#include "fits/wcs.h"
#include "imgcore/fitsio.h"

namespace {

// 180 / pi, and 180 / pi / 15, which turns radians of right ascension into hours.
const double RAD2DEG = 57.29577951301;
const double RAD2HOUR = 3.819718634205;

// Measures the formatted length with a null buffer, then formats into a buffer of exactly that
// size. The va_list is copied because the first vsnprintf consumes it. An empty or failed format
// appends nothing.
__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::vector<char> text((size_t)n + 1);
        vsnprintf(text.data(), text.size(), format, again);
        out.append(text.data(), (size_t)n);
    }
    va_end(again);
}

// Everything the caption shows that comes from the header.
struct CAPTIONDATA {
    long naxes[2] = {0, 0};
    double scale1 = 0, scale2 = 0, rot = 0;  // degrees per pixel, degrees
    double exptime = 0;                      // seconds
    std::string date, telescope, camera, observer, object, filter;
    bool stacked = false;
    std::string midcard;  // the "Mid time:" card, when stacked
    bool centred = false;
    double ra = 0, dec = 0;  // centre, radians, when centred
};

// Each optional keyword has a status of its own, so one missing keyword
// does not stop the others.
double number_keyword(fitsfile *fptr, const char *key, const char *missing)
{
    double value = 0;
    int status = 0;
    if (ffgky(fptr, TDOUBLE, key, &value, nullptr, &status)) {
        handle_status(&status, 1, missing);
        return 0.0;
    }
    return value;
}

std::string text_keyword(fitsfile *fptr, const char *key, const char *missing)
{
    char value[FLEN_VALUE] = "";
    int status = 0;
    if (ffgky(fptr, TSTRING, key, value, nullptr, &status)) {
        handle_status(&status, 1, missing);
        return "Unknown";
    }
    return value;
}

// The CD matrix when all four elements are there, else CDELT and CROTA2.
void read_scale(fitsfile *fptr, CAPTIONDATA &d)
{
    // One status is shared by the four CD reads, so any missing element sends the code to the
    // CDELT fallback. The scales are the column lengths of the matrix. For example, cd11 = -s and
    // cd21 = 0 give atan2 = 180 and rot 360, which position_angle turns into 0.
    int status = 0;
    double cd11 = 0, cd12 = 0, cd21 = 0, cd22 = 0;
    ffgky(fptr, TDOUBLE, "CD1_1", &cd11, nullptr, &status);
    ffgky(fptr, TDOUBLE, "CD1_2", &cd12, nullptr, &status);
    ffgky(fptr, TDOUBLE, "CD2_1", &cd21, nullptr, &status);
    ffgky(fptr, TDOUBLE, "CD2_2", &cd22, nullptr, &status);
    if (status == 0) {
        d.rot = atan2(cd21, cd11) * RAD2DEG + 180;
        d.scale1 = sqrt(cd11 * cd11 + cd21 * cd21);
        d.scale2 = sqrt(cd12 * cd12 + cd22 * cd22);
        return;
    }
    d.scale1 = number_keyword(fptr, "CDELT1", "CDELT1 tag missing");
    d.scale2 = number_keyword(fptr, "CDELT2", "CDELT2 tag missing");
    d.rot = number_keyword(fptr, "CROTA2", "CROTA2 tag missing");
    if (d.scale2 > 0)
        d.rot = d.rot + 180;
}

CAPTIONDATA read_caption_data(fitsfile *fptr)
{
    CAPTIONDATA d;
    int status = 0;
    if (ffgisz(fptr, 2, d.naxes, &status))
        handle_status(&status, 0, "Image size");
    read_scale(fptr, d);
    char value[FLEN_VALUE] = "";
    if (ffgky(fptr, TSTRING, "DATE-OBS", value, nullptr, &status))
        handle_status(&status, 0, "DATE-OBS tag missing");
    d.date = value;
    d.exptime = number_keyword(fptr, "EXPTIME", "EXPTIME key missing");
    d.telescope = text_keyword(fptr, "TELESCOP", "TELESCOP key missing");
    d.camera = text_keyword(fptr, "INSTRUME", "INSTRUME key missing");
    d.observer = text_keyword(fptr, "OBSERVER", "OBSERVER key missing");
    d.object = text_keyword(fptr, "OBJECT", "OBJECT key missing");
    d.filter = text_keyword(fptr, "FILTER", "FILTER key missing");
    char card[FLEN_CARD] = "";
    status = 0;
    d.stacked = ffgstr(fptr, "Mid time:", card, &status) == 0;
    if (d.stacked)
        d.midcard = card;
    d.centred = wcs_centre(fptr, &d.ra, &d.dec) == 0;
    return d;
}

// Position angle in degrees; fmod keeps the sign, so it can be negative.
double position_angle(const CAPTIONDATA &d, int flip)
{
    // flip adds 180 degrees. For example, rot 30 gives 330, and rot 400 gives fmod(-40, 360) =
    // -40.
    return fmod(360 - (flip ? d.rot + 180 : d.rot), 360);
}

// A card always holds its "Mid time:", so the text from position 8 exists;
// a short card gives a short date rather than a read past its end.
std::string mid_time_text(const CAPTIONDATA &d)
{
    return d.midcard.substr(std::min<size_t>(8, d.midcard.size()));
}

std::string mid_time_iso(const CAPTIONDATA &d)
{
    // Takes the 19 characters from position 18 of the card, a "YYYY-MM-DD hh:mm:ss" text, and puts
    // a T between date and time. A card of 18 characters or fewer gives an empty date.
    std::string date = d.midcard.size() > 18 ? d.midcard.substr(18, 19) : "";
    if (date.size() > 10)
        date[10] = 'T';
    return date;
}

std::string two_lines(const CAPTIONDATA &d, int flip)
{
    std::string out;
    appendf(out, "Object: %s, ", d.object.c_str());
    appendf(out, "Observer: %s, ", d.observer.c_str());
    if (d.stacked)
        appendf(out, "%s, Filter: %s\n", mid_time_text(d).c_str(), d.filter.c_str());
    else
        appendf(out, "Date: %s, Exposure: %.1f s, Filter: %s\n", d.date.c_str(), d.exptime,
                d.filter.c_str());
    appendf(out, "Telescope: %s, Camera: %s, ", d.telescope.c_str(), d.camera.c_str());
    if (d.centred) {
        char rastr[RADECSTRING_LEN], decstr[RADECSTRING_LEN];
        radecstring(d.ra * RAD2HOUR, d.dec * RAD2DEG, rastr, decstr);
        appendf(out, "Centre: %s %s, ", rastr, decstr);
    } else {
        out += "Centre: unknown, ";
    }
    // The field counts as wide only when the x extent exceeds 2 degrees, and is then given in
    // degrees; otherwise it is in arcminutes. For example, 0.0005 deg/pix over 4000 pixels is
    // exactly 2, so it is not wide and shows as 120.0 arcmin.
    bool wide = fabs(d.scale1) * d.naxes[0] > 2.0;
    double factor = wide ? 1 : 60;
    appendf(out, "Scale: %.2f \"/pix, FoV %.1fx%.1f %s, PA: %.1f deg, ZP: %.2f mag\n",
            fabs(3600 * d.scale1), fabs(d.scale1) * factor * d.naxes[0],
            fabs(d.scale2) * factor * d.naxes[1], wide ? "deg" : "arcmin", position_angle(d, flip),
            0.0);
    return out;
}

std::string numeric_line(const CAPTIONDATA &d, int flip)
{
    std::string out;
    std::string date = d.stacked ? mid_time_iso(d) : d.date;
    appendf(out, "%s %.1f ", date.c_str(), d.exptime);
    // printf's "nan" marks an unknown centre in a column of numbers.
    double ra = d.centred ? d.ra * RAD2DEG : NAN;
    double dec = d.centred ? d.dec * RAD2DEG : NAN;
    // The columns are arcseconds per pixel, the field in arcminutes, the position angle, a 0.000
    // field, the centre in degrees, the image size and the filter.
    appendf(out, " %.3f %.2f %.2f %.2f %.3f %.3f %.3f %ld %ld %s\n", fabs(3600 * d.scale1),
            fabs(d.scale1) * 60 * d.naxes[0], fabs(d.scale2) * 60 * d.naxes[1],
            position_angle(d, flip), 0.0, ra, dec, d.naxes[0], d.naxes[1], d.filter.c_str());
    return out;
}

}  // namespace

std::string caption_text(fitsfile *fptr, int flip, int mode)
{
    CAPTIONDATA d = read_caption_data(fptr);
    // Mode 2 gives the numeric line; any other mode gives the two readable lines.
    return mode == 2 ? numeric_line(d, flip) : two_lines(d, flip);
}

char *get_caption(fitsfile *fptr, char *buf, size_t bufsize, int flip, int mode)
{
    std::string text = caption_text(fptr, flip, mode);
    // A zero bufsize leaves buf untouched. Otherwise the text is cut to bufsize - 1 characters and
    // terminated, e.g. 9 of 25 characters for a 10-byte buffer.
    if (bufsize == 0)
        return buf;
    size_t n = std::min(text.size(), bufsize - 1);
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return buf;
}
