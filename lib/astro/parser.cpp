// Target-list reader.
#include "astro/parser.h"

#include <sys/types.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Words of a line as "%s" reads them.
std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    size_t k = 0, n = text.size();
    while (k < n) {
        while (k < n && isspace((unsigned char)text[k]))
            k++;
        size_t start = k;
        while (k < n && !isspace((unsigned char)text[k]))
            k++;
        if (k > start)
            words.emplace_back(text, start, k - start);
    }
    return words;
}

// A whole word as a finite number; false for anything else.
bool read_number(const std::string &word, double &value)
{
    const char *p = word.c_str();
    char *end = nullptr;
    double v = strtod(p, &end);
    if (end == p || end != p + word.size() || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// The numeric field `index` of the words, 0 when it is missing or no number.
double number_field(const std::vector<std::string> &words, size_t index)
{
    double v = 0;
    if (index < words.size() && read_number(words[index], v))
        return v;
    return 0;
}

void copy_word(char *dest, const std::string &word)
{
    size_t n = std::min(word.size(), (size_t)OBJECT_TEXT_LEN - 1);
    memcpy(dest, word.data(), n);
    dest[n] = '\0';
}

// RA text: "h:m:s" when it holds a colon, else degrees. NaN when it does
// not read.
double ra_of(const std::string &word)
{
    double v = NAN;
    if (word.find(':') != std::string::npos)
        v = hms2r(word.c_str());
    else if (read_number(word, v))
        v *= DEG2RAD;
    return std::isfinite(v) ? v : NAN;
}

// Dec text: "+d:m:s" or "-d:m:s" when it holds a colon, else degrees.
double dec_of(const std::string &word)
{
    double v = NAN;
    if (word.find(':') != std::string::npos)
        v = dms2r(word.c_str());
    else if (read_number(word, v))
        v *= DEG2RAD;
    return std::isfinite(v) ? v : NAN;
}

bool is_blank(const std::string &line)
{
    for (char c : line)
        if (!isspace((unsigned char)c))
            return false;
    return true;
}

// Fills entry from one line; null on success, else the reason to skip it.
const char *read_entry(const std::string &line, OBJECT &entry)
{
    memset(&entry, 0, sizeof entry);
    entry.kind = line[0];
    std::vector<std::string> w = words_of(line.substr(1));
    // Position of the RA word; the name and label (or the label alone for
    // kind P) come before it.
    size_t at = entry.kind == 'P' ? 1 : 2;
    if (w.size() <= at)
        return "no right ascension";
    if (w.size() <= at + 1)
        return "no declination";
    entry.ra = ra_of(w[at]);
    if (std::isnan(entry.ra))
        return "right ascension does not read";
    entry.dec = dec_of(w[at + 1]);
    if (std::isnan(entry.dec))
        return "declination does not read";

    if (entry.kind == 'P') {
        copy_word(entry.label, w[0]);
        entry.extra = number_field(w, 3);
        entry.radius1 = number_field(w, 4);
        entry.radius2 = number_field(w, 5);
        entry.radius3 = number_field(w, 6);
        return nullptr;
    }
    copy_word(entry.name, w[0]);
    copy_word(entry.label, w[1]);
    entry.radius1 = number_field(w, 4);
    entry.radius2 = number_field(w, 5);
    entry.radius3 = number_field(w, 6);
    entry.extra = number_field(w, 7);
    if (entry.kind == 'M') {
        entry.epoch = number_field(w, 8);
        entry.ra_rate = number_field(w, 9);
        entry.ra_accel = number_field(w, 10);
        entry.dec_rate = number_field(w, 11);
        entry.dec_accel = number_field(w, 12);
    }
    return nullptr;
}

// Entries collected in a malloc'ed array that doubles when full, so a long
// list costs a few reallocations, not one per line.
struct ENTRIES {
    OBJECT *data = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    ~ENTRIES() { free(data); }

    // A new zeroed slot at the end, or null when the array cannot grow.
    OBJECT *append()
    {
        if (count == capacity) {
            size_t grown = capacity == 0 ? 16 : capacity * 2;
            if (grown > (size_t)INT32_MAX || grown > SIZE_MAX / sizeof(OBJECT))
                return nullptr;
            auto *p = static_cast<OBJECT *>(realloc(data, grown * sizeof(OBJECT)));
            if (p == nullptr)
                return nullptr;
            data = p;
            capacity = grown;
        }
        return &data[count++];
    }
};

}  // namespace

long read_objects(FILE *file, bool quiet, const std::function<bool(const OBJECT &)> &take)
{
    if (file == nullptr)
        return -1;
    char *raw = nullptr;
    size_t raw_size = 0;
    std::unique_ptr<char *, void (*)(char **)> raw_guard(&raw, [](char **p) { free(*p); });
    // One entry of 4 KiB, reused: a copy per line into a growing array was
    // most of the time of reading a catalogue.
    auto entry = std::make_unique<OBJECT>();
    long long number = 0;
    long taken = 0;
    ssize_t len;
    while ((len = getline(&raw, &raw_size, file)) >= 0) {
        number++;
        std::string line(raw, (size_t)len);
        if (line.size() < 2 || line[0] == '#' || is_blank(line))
            continue;
        const char *reason = read_entry(line, *entry);
        if (reason != nullptr) {
            if (!quiet)
                fprintf(stderr, "Target list line %lld skipped: %s\n", number, reason);
            continue;
        }
        if (!take(*entry))
            return -1;
        taken++;
    }
    return taken;
}

OBJECT *parse_objectfile(FILE *file, int *count)
{
    if (count != nullptr)
        *count = 0;
    if (file == nullptr)
        return nullptr;
    ENTRIES entries;
    long taken = read_objects(file, false, [&entries](const OBJECT &entry) {
        OBJECT *slot = entries.append();
        if (slot == nullptr) {
            fprintf(stderr, "Target list not read: out of memory\n");
            return false;
        }
        *slot = entry;
        return true;
    });
    if (taken <= 0 || entries.count == 0)
        return nullptr;
    if (count != nullptr)
        *count = (int)entries.count;
    OBJECT *result = entries.data;
    entries.data = nullptr;
    return result;
}
