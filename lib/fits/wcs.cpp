#include "fits/wcs.h"

#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "fits/wcsguard.h"
#include "imgcore/fitsio.h"
#include "imgcore/text.h"

// The coordinate representations wcspih allocates, and the status of
// setting up the first one. A representation that failed to set up is not
// handed to the transformations: they would set it up again, and WCSLIB
// loses the buffers of a failed attempt when it repeats one.
struct WCSLIST {
    int nwcs = 0;
    wcsprm *wcs = nullptr;
    int set_status = 0;
    WCSLIST() = default;
    WCSLIST(const WCSLIST &) = delete;
    WCSLIST &operator=(const WCSLIST &) = delete;
    ~WCSLIST() { wcsvfree(&nwcs, &wcs); }
};

// One frame's parsed header and size, and how parsing it ended.
struct WCSFRAME {
    WCSLIST list;
    int code = 0;          // 0, a CFITSIO status, WCS_PARSE_FAILED or WCS_NONE
    std::string message;   // what parsing reports, repeated with every query
    long naxes[2] = {0, 0};
    int size_status = 0;   // CFITSIO status of reading the image size
};

namespace {

const double DEG2RAD = 0.0174532925199;
const double RAD2DEG = 57.29577951301;

// Every informal convention that WCSLIB can read, for the centre and for
// placing targets alike: one header must give one sky (old-style PC001001
// keywords read by one query and ignored by the other put the centre's own
// position thousands of pixels off the image).
const int RELAX_ALL = 0xFFFFF;

// The header text CFITSIO allocates, released the way CFITSIO asks.
struct HEADERTEXT {
    char *text = nullptr;
    int nkeys = 0;
    HEADERTEXT() = default;
    HEADERTEXT(const HEADERTEXT &) = delete;
    HEADERTEXT &operator=(const HEADERTEXT &) = delete;
    ~HEADERTEXT()
    {
        int status = 0;
        if (text != nullptr)
            fffree(text, &status);
    }
};

const char *table_text(const char *const *table, int count, int s)
{
    return s >= 0 && s < count ? table[s] : "unknown error";
}

const char *wcspih_text(int s)
{
    return table_text(wcshdr_errmsg, WCSHDRERR_BAD_TABULAR_PARAMS + 1, s);
}

const char *wcs_text(int s)
{
    return table_text(wcs_errmsg, WCSERR_UNSET + 1, s);
}

// WCSLIB makes a plain linear representation of any image header, WCS
// keywords or not; only a celestial pair on the image plane's two axes
// makes sky positions of its pixels meaningful (a cube may carry the sky on
// axes 2 and 3 behind a spectral axis). A representation that cannot be
// set up counts as meant to be one: the transformation reports why it fails.
bool has_sky(WCSLIST &list)
{
    if (list.nwcs < 1 || list.wcs->naxis < 2)
        return false;
    list.set_status = wcsset(list.wcs);
    if (list.set_status != 0)
        return true;
    int lng = list.wcs->lng, lat = list.wcs->lat;
    return lng >= 0 && lat >= 0 && lng < 2 && lat < 2;
}

// The world axes of right ascension and declination: WCSLIB's celestial
// pair, or the first two where it could not set the representation up.
int lng_axis(const WCSLIST &list)
{
    return list.set_status == 0 ? list.wcs->lng : 0;
}

int lat_axis(const WCSLIST &list)
{
    return list.set_status == 0 ? list.wcs->lat : 1;
}

// Returns 0 with the parsed header in list, a positive CFITSIO status,
// WCS_PARSE_FAILED or WCS_NONE; message gets the line the failure is
// reported with, for the caller to print.
int parse_wcs(fitsfile *fptr, int relax, WCSLIST &list, std::string &message)
{
    HEADERTEXT header;
    char xpix[] = "XPIXELSZ", ypix[] = "YPIXELSZ";
    char *excluded[2] = {xpix, ypix};
    int status = 0;
    // A tile-compressed image's header as the image's, not its table's.
    if (ffcnvthdr2str(fptr, 1, excluded, 2, &header.text, &header.nkeys, &status))
        return status;
    repair_for_wcslib(header.text, header.nkeys);
    int nreject = 0;
    int s = wcspih(header.text, header.nkeys, relax, 0, &nreject, &list.nwcs, &list.wcs);
    if (s != 0) {
        message = format_text("wcspih ERROR %d: %s.\n", s, wcspih_text(s));
        return WCS_PARSE_FAILED;
    }
    if (!has_sky(list)) {
        message = "No WCS data in file.\n";
        return WCS_NONE;
    }
    return 0;
}

// Working arrays of one coordinate of an naxis-dimensional representation.
struct COORDBUF {
    std::vector<double> pixcrd, imgcrd, world;
    std::vector<int> stat;
    double phi = 0, theta = 0;
    // Axes beyond the first two stay on the first pixel and world value 0.
    explicit COORDBUF(int naxis) : pixcrd(naxis, 1.0), imgcrd(naxis), world(naxis), stat(naxis) {}
};

void prepare_frame(fitsfile *fptr, WCSFRAME *frame)
{
    frame->code = parse_wcs(fptr, RELAX_ALL, frame->list, frame->message);
    if (frame->code == 0)
        ffgisz(fptr, 2, frame->naxes, &frame->size_status);
}

// The transformation of one sky position with a parsed frame, with the
// results and messages of a fresh parse of the same header.
int frame_coord2pix(WCSFRAME *frame, double ra, double dec, double pix[2])
{
    if (frame->code != 0) {
        fputs(frame->message.c_str(), stderr);
        return frame->code;
    }
    WCSLIST &list = frame->list;
    int naxis = list.wcs->naxis;
    COORDBUF c(naxis);
    c.world.assign(naxis, 0.0);
    c.world[lng_axis(list)] = ra * RAD2DEG;
    c.world[lat_axis(list)] = dec * RAD2DEG;
    if (list.set_status != 0 ||
        wcss2p(list.wcs, 1, naxis, c.world.data(), &c.phi, &c.theta, c.imgcrd.data(),
               c.pixcrd.data(), c.stat.data()) != 0)
        return WCS_TRANSFORM_FAILED;
    pix[0] = c.pixcrd[0] - 1;
    pix[1] = c.pixcrd[1] - 1;
    if (frame->size_status != 0)
        return frame->size_status;
    // Written as "inside" tests, so that a position that is not a number
    // (from a sky position that is not one) is off the image, not on it.
    if (!(pix[1] >= 0 && pix[1] < frame->naxes[1]))
        return -2;
    if (!(pix[0] >= 0 && pix[0] < frame->naxes[0]))
        return -1;
    return 0;
}

// Parses a number of int range at p as sscanf's %d does; false leaves out
// alone.
bool scan_int(const char *&p, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = (int)v;
    p = end;
    return true;
}

// "<frames>x<seconds>s": each number is stored as soon as it is read.
void scan_frames(const std::string &word, int *nframes, int *exptime)
{
    const char *p = word.c_str();
    if (!scan_int(p, nframes) || *p != 'x')
        return;
    p++;
    scan_int(p, exptime);
}

bool read_double(fitsfile *fptr, const char *key, double *value, int *status)
{
    return ffgky(fptr, TDOUBLE, key, value, nullptr, status) == 0;
}

}  // namespace

int wcs_centre(fitsfile *fptr, double *ra, double *dec)
{
    WCSLIST list;
    std::string message;
    int code = parse_wcs(fptr, RELAX_ALL, list, message);
    if (code != 0) {
        fputs(message.c_str(), stderr);
        return code;
    }
    int status = 0;
    long naxes[2] = {0, 0};
    if (ffgisz(fptr, 2, naxes, &status))
        return status;
    int naxis = list.wcs->naxis;
    COORDBUF c(naxis);
    c.pixcrd[0] = naxes[0] * 0.5;
    c.pixcrd[1] = naxes[1] * 0.5;
    int s = list.set_status;
    if (s == 0)
        s = wcsp2s(list.wcs, 1, naxis, c.pixcrd.data(), c.imgcrd.data(), &c.phi, &c.theta,
                   c.world.data(), c.stat.data());
    if (s != 0) {
        fprintf(stderr, "wcsp2s ERROR %d: %s.\n", s, wcs_text(s));
        fprintf(stderr, "image %f %f %d %d %f %f\n", c.pixcrd[0], c.pixcrd[1], 1, naxis, c.world[0],
                c.world[1]);
        return WCS_TRANSFORM_FAILED;
    }
    *ra = c.world[lng_axis(list)] * DEG2RAD;
    *dec = c.world[lat_axis(list)] * DEG2RAD;
    return 0;
}

int wcs_coord2pix(fitsfile *fptr, double ra, double dec, double pix[2])
{
    WCSFRAME frame;
    prepare_frame(fptr, &frame);
    return frame_coord2pix(&frame, ra, dec, pix);
}

WCSFRAME *wcs_frame_open(fitsfile *fptr)
{
    WCSFRAME *frame = new (std::nothrow) WCSFRAME;
    if (frame != nullptr)
        prepare_frame(fptr, frame);
    return frame;
}

int wcs_frame_coord2pix(WCSFRAME *frame, double ra, double dec, double pix[2])
{
    return frame_coord2pix(frame, ra, dec, pix);
}

bool wcs_frame_quiet(const WCSFRAME *frame)
{
    return frame != nullptr && frame->code == 0;
}

void wcs_frame_close(WCSFRAME *frame)
{
    delete frame;
}

int get_scale(fitsfile *fptr, double *scale1, double *scale2, double *rot)
{
    int status = 0;
    double cd11 = 0, cd12 = 0, cd21 = 0, cd22 = 0;
    read_double(fptr, "CD1_1", &cd11, &status);
    read_double(fptr, "CD1_2", &cd12, &status);
    read_double(fptr, "CD2_1", &cd21, &status);
    read_double(fptr, "CD2_2", &cd22, &status);
    if (status == 0) {
        if (rot != nullptr)
            *rot = atan2(cd21, cd11) * RAD2DEG + 180;
        if (scale1 != nullptr)
            *scale1 = sqrt(cd11 * cd11 + cd21 * cd21);
        if (scale2 != nullptr)
            *scale2 = sqrt(cd12 * cd12 + cd22 * cd22);
        return 0;
    }
    status = 0;
    if (scale1 != nullptr && !read_double(fptr, "CDELT1", scale1, &status)) {
        handle_status(&status, 1, "CDELT1 tag missing");
        return -1;
    }
    if (scale2 != nullptr && !read_double(fptr, "CDELT2", scale2, &status)) {
        handle_status(&status, 1, "CDELT2 tag missing");
        return -1;
    }
    if (rot != nullptr) {
        if (!read_double(fptr, "CROTA2", rot, &status))
            handle_status(&status, 0, "CROTA2 tag missing");
        // The sign of CDELT2 decides the turn even when the caller did not
        // ask for the scale.
        double cdelt2 = 0;
        if (scale2 != nullptr)
            cdelt2 = *scale2;
        else if (!read_double(fptr, "CDELT2", &cdelt2, &status))
            status = 0;
        if (cdelt2 > 0)
            *rot += 180;
    }
    return 0;
}

int get_stackinfo(fitsfile *fptr, int *nframes, int *exptime)
{
    int status = 0, nkeys = 0;
    if (ffghsp(fptr, &nkeys, nullptr, &status))
        return 0;
    char card[FLEN_CARD];
    for (int k = 1; k <= nkeys; k++) {
        if (ffgrec(fptr, k, card, &status))
            return 0;
        if (strstr(card, "COMMENT Mid time: ") == nullptr)
            continue;
        std::istringstream words(card);
        std::string word;
        for (int i = 0; i < 9 && (words >> word); i++)
            if (i == 8)
                scan_frames(word, nframes, exptime);
        return 1;
    }
    return 0;
}
