#include "fits/wcs.h"

#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "imgcore/fitsio.h"

namespace {

const double DEG2RAD = 0.0174532925199;
const double RAD2DEG = 57.29577951301;

// Standard WCS keywords only for the centre; every informal convention that
// WCSLIB can read for placing targets.
const int RELAX_STANDARD = 0;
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
// keywords or not; only a celestial pair makes sky positions meaningful. A
// representation that cannot be set up counts as meant to be one: the
// transformation reports why it fails.
bool has_sky(WCSLIST &list)
{
    if (list.nwcs < 1 || list.wcs->naxis < 2)
        return false;
    list.set_status = wcsset(list.wcs);
    if (list.set_status != 0)
        return true;
    return list.wcs->lng >= 0 && list.wcs->lat >= 0;
}

// After a value: nothing but blanks, or blanks and a comment after "/".
bool value_ends(const char *record, size_t k)
{
    while (k < 80 && record[k] == ' ')
        k++;
    return k == 80 || record[k] == '/';
}

// A string value from its opening quote at k ('' is a quote inside it),
// properly closed within the record.
bool string_value(const char *record, size_t k)
{
    for (k++; k < 80; k++) {
        if (record[k] != '\'')
            continue;
        if (k + 1 < 80 && record[k + 1] == '\'') {
            k++;
            continue;
        }
        return value_ends(record, k + 1);
    }
    return false;
}

// An integer or real value from k: [+-] digits [. digits] [E|D [+-] digits].
bool number_value(const char *record, size_t k)
{
    auto digits = [&](size_t &i) {
        size_t from = i;
        while (i < 80 && record[i] >= '0' && record[i] <= '9')
            i++;
        return i > from;
    };
    if (record[k] == '+' || record[k] == '-')
        k++;
    bool whole = digits(k);
    bool fraction = false;
    if (k < 80 && record[k] == '.') {
        k++;
        fraction = digits(k);
    }
    if (!whole && !fraction)
        return false;
    if (k < 80 && (record[k] == 'E' || record[k] == 'D' || record[k] == 'e' || record[k] == 'd')) {
        k++;
        if (k < 80 && (record[k] == '+' || record[k] == '-'))
            k++;
        if (!digits(k))
            return false;
    }
    return value_ends(record, k);
}

bool has_value_indicator(const char *record)
{
    return record[8] == '=' && record[9] == ' ';
}

// A FITS keyword name: upper-case letters, digits, '-' and '_', padded with
// blanks to eight columns.
bool keyword_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_keyword(const char *record)
{
    size_t k = 0;
    while (k < 8 && keyword_char(record[k]))
        k++;
    while (k < 8 && record[k] == ' ')
        k++;
    return k == 8;
}

// True when the 80-character record has a value indicator ("= " in columns
// 9 and 10) and what follows is not a FITS value (a closed string, T or F,
// a number, a complex pair in parentheses) with at most a comment after it;
// an undefined (empty) value counts as malformed here.
bool malformed_value(const char *record)
{
    if (!has_value_indicator(record))
        return false;
    size_t k = 10;
    while (k < 80 && record[k] == ' ')
        k++;
    if (k == 80 || record[k] == '/')
        return true;  // no value: nothing a WCS can use, and WCSLIB trips on some
    if (record[k] == '\'')
        return !string_value(record, k);
    if (record[k] == 'T' || record[k] == 'F')
        return !value_ends(record, k + 1);
    if (record[k] == '(') {
        const char *close = (const char *)memchr(record + k, ')', 80 - k);
        return close == nullptr || !value_ends(record, (size_t)(close - record) + 1);
    }
    return !number_value(record, k);
}

// Where the value of a valued record starts (column 11 on, past blanks).
size_t value_start(const char *record)
{
    size_t k = 10;
    while (k < 80 && record[k] == ' ')
        k++;
    return k;
}

bool blank_from(const char *record, size_t k)
{
    for (; k < 8; k++)
        if (record[k] != ' ')
            return false;
    return true;
}

bool digits_from(const char *record, size_t &k)
{
    size_t from = k;
    while (k < 8 && record[k] >= '0' && record[k] <= '9')
        k++;
    return k > from;
}

// The records of a SIP polynomial: A_ORDER, B_ORDER, AP_ORDER, BP_ORDER,
// A_DMAX, B_DMAX and the coefficients A_p_q, B_p_q, AP_p_q, BP_p_q.
bool sip_keyword(const char *record)
{
    if (record[0] != 'A' && record[0] != 'B')
        return false;
    size_t k = record[1] == 'P' ? 2 : 1;
    if (record[k] != '_')
        return false;
    k++;
    if (strncmp(record + k, "ORDER", 5) == 0)
        return blank_from(record, k + 5);
    if (strncmp(record + k, "DMAX", 4) == 0)
        return k == 2 && blank_from(record, k + 4);
    if (!digits_from(record, k) || k >= 8 || record[k] != '_')
        return false;
    k++;
    return digits_from(record, k) && blank_from(record, k);
}

// WCSAXESa holds a count of axes, at most 99 in any WCS: one or two digits.
// WCSLIB's parser crashes on a count beyond the range of an int.
bool axis_count_keyword(const char *record)
{
    return strncmp(record, "WCSAXES", 7) == 0 &&
           (record[7] == ' ' || (record[7] >= 'A' && record[7] <= 'Z'));
}

bool axis_count_value(const char *record)
{
    size_t k = value_start(record);
    if (k < 80 && record[k] == '+')
        k++;
    size_t from = k;
    while (k < 80 && k < from + 2 && record[k] >= '0' && record[k] <= '9')
        k++;
    return k > from && value_ends(record, k);
}

// WCSLIB takes the values of these keywords as numbers and crashes on a
// string, a logical or a complex value in them.
bool wcslib_value_fits(const char *record)
{
    if (sip_keyword(record))
        return number_value(record, value_start(record));
    if (axis_count_keyword(record))
        return axis_count_value(record);
    return true;
}

// The keywords of a digitised-sky-survey plate solution. WCSLIB turns them
// into a WCS only together with XPIXELSZ and YPIXELSZ, which the header
// handed to it leaves out; with some of them present and the pixel sizes
// missing, it works on uninitialised memory and frees pointers it never
// allocated. No plate solution can be made without the pixel sizes, so
// none of its records is handed on.
bool plate_solution_keyword(const char *record)
{
    static const char *const names[] = {"CNPIX1", "CNPIX2", "PPO1", "PPO2", "PPO3", "PPO4",
                                        "PPO5", "PPO6", "PLTRAH", "PLTRAM", "PLTRAS",
                                        "PLTDECSN", "PLTDECD", "PLTDECM", "PLTDECS", "PLATEID",
                                        "PLTSCALE"};
    for (const char *name : names) {
        size_t len = strlen(name);
        if (strncmp(record, name, len) == 0 && (len == 8 || record[len] == ' '))
            return true;
    }
    // AMDXm and AMDYm, m a number of one or two digits.
    if (strncmp(record, "AMDX", 4) != 0 && strncmp(record, "AMDY", 4) != 0)
        return false;
    size_t k = 4;
    while (k < 8 && record[k] >= '0' && record[k] <= '9')
        k++;
    return k > 4 && (k == 8 || record[k] == ' ');
}

// True when the record's keyword is prefix, an axis number of one or two
// digits and an optional alternate-description letter (DP1, CPDIS2, DQ12A).
bool axis_keyword(const char *record, const char *prefix)
{
    size_t k = strlen(prefix);
    if (strncmp(record, prefix, k) != 0)
        return false;
    size_t digits = k;
    while (k < 8 && k < digits + 2 && record[k] >= '0' && record[k] <= '9')
        k++;
    if (k == digits)
        return false;
    if (k < 8 && record[k] >= 'A' && record[k] <= 'Z')
        k++;
    return k == 8 || record[k] == ' ';
}

// The records of a distortion given as record-valued keywords (CPDISja,
// DPja, their CQDIS/DQ pair and error estimates). WCSLIB sets such a
// distortion up from whatever DP records it finds and writes past its own
// buffers when one it needs is missing or unreadable, so these records are
// not handed on. The SIP and TPV forms, which it builds its distortions
// from itself, stay.
bool record_distortion_keyword(const char *record)
{
    for (const char *prefix : {"CPDIS", "CQDIS", "CPERR", "CQERR", "DP", "DQ"})
        if (axis_keyword(record, prefix))
            return true;
    return strncmp(record, "DVERR", 5) == 0 &&
           (record[5] == ' ' || (record[5] >= 'A' && record[5] <= 'Z' && record[6] == ' '));
}

// WATn_mmm: IRAF's description of a TNX or ZPX distortion, strings that
// WCSLIB reads with uninitialised values when their numbers do not add up
// and refuses with the whole header ("Fatal error returned by Flex parser")
// for plainly valid coefficients. Without them a TNX or ZPX header is read
// as its projection alone (TAN, ZPN): the first-order solution instead of
// none.
bool iraf_distortion_keyword(const char *record)
{
    return strncmp(record, "WAT", 3) == 0 && record[3] >= '0' && record[3] <= '9' &&
           record[4] == '_' && record[5] >= '0' && record[5] <= '9' && record[6] >= '0' &&
           record[6] <= '9' && record[7] >= '0' && record[7] <= '9';
}

// WCSLIB's header parser can be crashed by records that carry no usable
// value: a string value not closed within its record (it reads on through
// the next record to the next quote and overruns a buffer of its own), a
// value with garbage after it or no value indicator at all in some of its
// keywords (CNPIX1 = 4.5 x, CNPIX1 = with nothing, a bare CNPIX1), bytes
// outside printable ASCII, keyword names no valid header holds, values of
// a type WCSLIB does not expect for its keyword (a string in a SIP
// coefficient, an axis count past int), the records of a plate solution
// that cannot be complete here and those of record-valued and IRAF
// distortions.
// Such records become blank ones, which the parser passes over. Records
// without a value indicator hold nothing a WCS is made of (COMMENT and
// HISTORY are left out before), so all of them but END go; every other
// valued record of a valid header stays as it is.
void repair_for_wcslib(char *text, int nkeys)
{
    for (int r = 0; r < nkeys; r++) {
        char *record = text + (size_t)r * 80;
        for (size_t k = 0; k < 80; k++)
            if (record[k] < 32 || record[k] > 126)
                record[k] = ' ';
        bool keep = has_value_indicator(record)
                        ? valid_keyword(record) && !malformed_value(record) &&
                              !plate_solution_keyword(record) &&
                              !record_distortion_keyword(record) &&
                              !iraf_distortion_keyword(record) && wcslib_value_fits(record)
                        : strncmp(record, "END     ", 8) == 0;
        if (!keep)
            memset(record, ' ', 80);
    }
}

// Returns 0 with the parsed header in list, a positive CFITSIO status,
// WCS_PARSE_FAILED or WCS_NONE.
int parse_wcs(fitsfile *fptr, int relax, WCSLIST &list)
{
    HEADERTEXT header;
    char xpix[] = "XPIXELSZ", ypix[] = "YPIXELSZ";
    char *excluded[2] = {xpix, ypix};
    int status = 0;
    if (ffhdr2str(fptr, 1, excluded, 2, &header.text, &header.nkeys, &status))
        return status;
    repair_for_wcslib(header.text, header.nkeys);
    int nreject = 0;
    int s = wcspih(header.text, header.nkeys, relax, 0, &nreject, &list.nwcs, &list.wcs);
    if (s != 0) {
        fprintf(stderr, "wcspih ERROR %d: %s.\n", s, wcspih_text(s));
        return WCS_PARSE_FAILED;
    }
    if (!has_sky(list)) {
        fprintf(stderr, "No WCS data in file.\n");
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
    int code = parse_wcs(fptr, RELAX_STANDARD, list);
    if (code != 0)
        return code;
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
    *ra = c.world[0] * DEG2RAD;
    *dec = c.world[1] * DEG2RAD;
    return 0;
}

int wcs_coord2pix(fitsfile *fptr, double ra, double dec, double pix[2])
{
    WCSLIST list;
    int code = parse_wcs(fptr, RELAX_ALL, list);
    if (code != 0)
        return code;
    int naxis = list.wcs->naxis;
    COORDBUF c(naxis);
    c.world.assign(naxis, 0.0);
    c.world[0] = ra * RAD2DEG;
    c.world[1] = dec * RAD2DEG;
    if (list.set_status != 0 ||
        wcss2p(list.wcs, 1, naxis, c.world.data(), &c.phi, &c.theta, c.imgcrd.data(),
               c.pixcrd.data(), c.stat.data()) != 0)
        return WCS_TRANSFORM_FAILED;
    pix[0] = c.pixcrd[0] - 1;
    pix[1] = c.pixcrd[1] - 1;
    int status = 0;
    long naxes[2] = {0, 0};
    if (ffgisz(fptr, 2, naxes, &status))
        return status;
    // Written as "inside" tests, so that a position that is not a number
    // (from a sky position that is not one) is off the image, not on it.
    if (!(pix[1] >= 0 && pix[1] < naxes[1]))
        return -2;
    if (!(pix[0] >= 0 && pix[0] < naxes[0]))
        return -1;
    return 0;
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
