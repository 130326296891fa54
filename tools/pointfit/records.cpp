/*
 * Reads and writes pointfit's texts: mapper's records, the model file and a list of positions.
 * Each reader goes line by line with split, which takes a fixed number of blank-separated words
 * plus a trimmed rest. Each word is checked with number, which accepts a whole word only as a
 * finite double. Angles become radians on reading. Failures return -1 with *why naming the line,
 * and entries read before the bad line may remain in the output.
 */
#include "pointfit/records.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

const double pi = 3.14159265358979323846;
const double hour = pi / 12, degree = pi / 180;

// A whole word as a finite number.
bool number(const std::string &word, double *value)
{
    // strtod on an empty word consumes nothing and would report 0 with end at the terminator, so
    // empty words are refused first.
    if (word.empty())
        return false;
    char *end = nullptr;
    // errno is cleared so an out-of-range word (ERANGE) fails. isfinite refuses inf and nan, and
    // *end rejects trailing text such as 12x.
    errno = 0;
    *value = strtod(word.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(*value);
}

// The words of a line and, after the first `fixed` of them, the rest of the
// line as it stands (a file name may hold blanks).
std::vector<std::string> split(const std::string &line, size_t fixed, std::string *rest)
{
    std::vector<std::string> words;
    size_t at = 0;
    const char *blank = " \t\r";
    while (words.size() < fixed) {
        size_t start = line.find_first_not_of(blank, at);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(blank, start);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    size_t start = line.find_first_not_of(blank, at);
    // The rest keeps its inner blanks: split("a b  my file.fit ", 2) gives a, b and "my file.fit".
    size_t last = line.find_last_not_of(blank);
    *rest = start == std::string::npos ? "" : line.substr(start, last - start + 1);
    return words;
}

// Three words "whole minutes seconds" as one value; the whole part of a
// signed pair carries the sign (mapper writes "-00" below zero). max bounds
// the whole part.
bool sexagesimal(const std::string *w, bool signed_pair, double max, double *value)
{
    double whole, minutes, seconds;
    if (!number(w[0], &whole) || !number(w[1], &minutes) || !number(w[2], &seconds))
        return false;
    bool negative = false;
    if (signed_pair) {
        if (w[0][0] != '+' && w[0][0] != '-')
            return false;
        negative = w[0][0] == '-';
        // The sign is taken from the text because -00 parses as zero, so "-00 30 00" gives -0.5.
        whole = fabs(whole);
    }
    // Seconds may equal 60, and a whole part equal to max may still take minutes, so the value can
    // pass max. The plate declination and the latitude are checked again by their callers.
    if (whole < 0 || whole > max || minutes < 0 || minutes >= 60 || seconds < 0 || seconds > 60)
        return false;
    // Example: "+12 30 36" gives 12 + 0.5 + 0.01 = 12.51.
    double v = whole + minutes / 60 + seconds / 3600;
    *value = negative ? -v : v;
    return true;
}

// One record of mapper: plate RA and Dec of date, the mount's RA and Dec as
// it reports them (flipped east of the meridian), the sidereal time, two
// zeros, ";", the hour-angle term, the two offsets, the file name.
bool parse_record(const std::string &line, POINTOBS *obs, std::string *name)
{
    // Words 0-2 are the plate RA, 3-5 the plate Dec, 6-8 the mount RA and 9-11 the mount Dec.
    // Words 12-15 and 18-19 are checked as numbers but not kept, word 16 is ';' and word 17 is the
    // term. The name is the non-empty rest.
    std::vector<std::string> w = split(line, 20, name);
    if (w.size() < 20 || name->empty() || w[16] != ";")
        return false;
    double plate_ra, plate_dec, mount_ra, mount_dec, hterm, unused;
    for (int k : {12, 13, 14, 15, 18, 19})
        if (!number(w[k], &unused))
            return false;
    if (!sexagesimal(&w[0], false, 24, &plate_ra) || !sexagesimal(&w[3], true, 90, &plate_dec) ||
        !sexagesimal(&w[6], false, 24, &mount_ra) || !sexagesimal(&w[9], true, 270, &mount_dec) ||
        !number(w[17], &hterm) || hterm <= -12 || hterm > 12 || fabs(plate_dec) > 90)
        return false;
    // A positive term marks a flip: the declination is reflected and the RA turned 12 hours, so
    // 120 degrees and 15 h become 60 degrees and 3 h.
    obs->flipped = hterm > 0;
    if (obs->flipped) {
        mount_dec = 180 - mount_dec;
        mount_ra = fmod(mount_ra + 12, 24);
    }
    if (fabs(mount_dec) > 90)
        return false;
    // The hour-angle term is the mount's RA less the sidereal time; the two
    // hour angles share that sidereal time, so their difference keeps the
    // precision of the coordinates.
    double lst = mount_ra - hterm;
    // Example: mount RA 5.0 h with term -1.0 gives lst 6.0 h. A plate RA of 4.9 h then gives ha
    // 1.1 h and mount_ha 1.0 h. Neither is folded into a range.
    obs->ha = (lst - plate_ra) * hour;
    obs->mount_ha = (lst - mount_ra) * hour;
    obs->dec = plate_dec * degree;
    obs->mount_dec = mount_dec * degree;
    return true;
}

std::string line_why(int number, const std::string &what)
{
    return "line " + std::to_string(number) + ": " + what;
}

}  // namespace

int read_mapper_records(std::istream &in, RECORDSET *set, std::string *why)
{
    std::string line, rest;
    if (!std::getline(in, line)) {
        *why = "empty: no mount line";
        return -1;
    }
    if (!std::getline(in, line)) {
        *why = "no site line after the mount line";
        return -1;
    }
    std::vector<std::string> w = split(line, 3, &rest);
    double lat;
    // The latitude is parsed as signed only when it starts with a sign; "52 10 00" reads as
    // positive.
    bool sign = !w.empty() && (w[0][0] == '-' || w[0][0] == '+');
    if (w.size() < 3 || !sexagesimal(w.data(), sign, 90, &lat) || fabs(lat) > 90) {
        *why = line_why(2, "the site line does not start with a latitude (degrees minutes seconds)");
        return -1;
    }
    // The set is cleared only once the site line is good. A bad record later leaves the records
    // before it in place.
    set->latitude = lat * degree;
    set->obs.clear();
    set->names.clear();
    // The count starts at 3 and includes blank lines, so messages name the line as it stands in
    // the file.
    for (int n = 3; std::getline(in, line); n++) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        POINTOBS obs;
        std::string name;
        if (!parse_record(line, &obs, &name)) {
            *why = line_why(n, "not a record of mapper");
            return -1;
        }
        set->obs.push_back(obs);
        set->names.push_back(name);
    }
    return 0;
}

std::string write_model_text(const MODEL &model)
{
    std::string text = "pointfit model\n";
    char buf[128];
    // The latitude is written in degrees and each coefficient to 0.001 arcsecond, so
    // read_model_text gets the values back at that precision.
    snprintf(buf, sizeof buf, "latitude %+.6f\n", model.latitude / degree);
    text += buf;
    for (size_t k = 0; k < model.terms.size(); k++) {
        snprintf(buf, sizeof buf, "%-4s %12.3f %9.3f\n", pointing_term_name(model.terms[k]),
                 model.coef[k], model.error[k]);
        text += buf;
    }
    return text;
}

int read_model_text(std::istream &in, MODEL *model, std::string *why)
{
    std::string line, rest;
    if (!std::getline(in, line) || line != "pointfit model") {
        *why = line_why(1, "not a pointfit model (its first line is \"pointfit model\")");
        return -1;
    }
    std::vector<std::string> w;
    double lat;
    if (std::getline(in, line))
        w = split(line, 2, &rest);
    // Exactly two words are allowed; anything more lands in rest and fails the line.
    if (w.size() != 2 || !rest.empty() || w[0] != "latitude" || !number(w[1], &lat) ||
        fabs(lat) > 90) {
        *why = line_why(2, "no \"latitude <degrees>\"");
        return -1;
    }
    model->latitude = lat * degree;
    model->terms.clear();
    model->coef.clear();
    model->error.clear();
    for (int n = 3; std::getline(in, line); n++) {
        // Blank lines are skipped. Each other line needs exactly three words: a known term and two
        // numbers.
        w = split(line, 3, &rest);
        if (w.empty())
            continue;
        int term = pointing_term_find(w[0].c_str());
        double value, error;
        if (w.size() != 3 || !rest.empty() || term < 0 || !number(w[1], &value) ||
            !number(w[2], &error)) {
            *why = line_why(n, "not \"<term> <value> <error>\" of a known term");
            return -1;
        }
        // A term read a second time is refused.
        for (int t : model->terms)
            if (t == term) {
                *why = line_why(n, "the term " + w[0] + " a second time");
                return -1;
            }
        model->terms.push_back(term);
        model->coef.push_back(value);
        model->error.push_back(error);
    }
    if (model->terms.empty()) {
        *why = "no term";
        return -1;
    }
    return 0;
}

int read_positions(std::istream &in, std::vector<double> *ha, std::vector<double> *dec,
                   std::string *why)
{
    std::string line, rest;
    for (int n = 1; std::getline(in, line); n++) {
        std::vector<std::string> w = split(line, 2, &rest);
        // A first word starting with # marks a comment, even after leading blanks.
        if (w.empty() || w[0][0] == '#')
            continue;
        double h, d;
        if (w.size() != 2 || !rest.empty() || !number(w[0], &h) || !number(w[1], &d) ||
            fabs(h) > 24 || fabs(d) > 90) {
            *why = line_why(n, "not \"<hour angle, hours> <declination, degrees>\"");
            return -1;
        }
        // The output vectors are appended to, never cleared.
        ha->push_back(h * hour);
        dec->push_back(d * degree);
    }
    return 0;
}
