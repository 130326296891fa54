#include "fits/wcsguard.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace {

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
        if (strncmp(record, name, len) == 0 && blank_from(record, len))
            return true;
    }
    // AMDXm and AMDYm, m a coefficient number.
    if (strncmp(record, "AMDX", 4) != 0 && strncmp(record, "AMDY", 4) != 0)
        return false;
    size_t k = 4;
    return digits_from(record, k) && blank_from(record, k);
}

// True when the record's keyword is prefix, an axis number of one or two
// digits and an optional alternate-description letter (DP1, CPDIS2, DQ12A).
bool axis_keyword(const char *record, const char *prefix)
{
    size_t k = strlen(prefix);
    if (strncmp(record, prefix, k) != 0)
        return false;
    size_t first_digit = k;
    while (k < 8 && k < first_digit + 2 && record[k] >= '0' && record[k] <= '9')
        k++;
    if (k == first_digit)
        return false;
    if (k < 8 && record[k] >= 'A' && record[k] <= 'Z')
        k++;
    return blank_from(record, k);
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
    if (strncmp(record, "DVERR", 5) != 0)
        return false;
    bool letter = record[5] >= 'A' && record[5] <= 'Z';
    return blank_from(record, letter ? 6 : 5);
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

}  // namespace

// A record is kept only when every check lets it through.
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
