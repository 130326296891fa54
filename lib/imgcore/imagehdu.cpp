#include "imgcore/imagehdu.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// True for an HDU with pixels: an image of at least one axis, or a
// tile-compressed image (which CFITSIO shows as one).
bool holds_image(fitsfile *f, int hdutype, int *status)
{
    if (hdutype != IMAGE_HDU && !fits_is_compressed_image(f, status))
        return false;
    int naxis = 0;
    return ffgidm(f, &naxis, status) == 0 && naxis > 0;
}

// Moves f from an empty primary to its first image extension; false (f
// back on the primary) when it has none.
bool move_to_first_image(fitsfile *f, int *status)
{
    int nhdus = 0;
    if (ffthdu(f, &nhdus, status))
        return false;
    for (int k = 2; k <= nhdus; k++) {
        int hdutype = 0;
        if (ffmahd(f, k, &hdutype, status))
            break;
        if (holds_image(f, hdutype, status))
            return true;
    }
    *status = 0;
    ffmahd(f, 1, nullptr, status);
    return false;
}

// The primary's records that an image inherits: everything but the
// structure of the HDU, its compression and checksums, and blank records.
bool inherited(const char *card)
{
    int cls = ffgkcl(const_cast<char *>(card));
    if (cls <= TYP_CMPRS_KEY || cls == TYP_CKSUM_KEY)
        return false;
    return strncmp(card, "INHERIT ", 8) != 0 && card[strspn(card, " ")] != '\0';
}

std::vector<std::string> primary_records(fitsfile *f, int *status)
{
    std::vector<std::string> records;
    int nkeys = 0;
    if (ffmahd(f, 1, nullptr, status) || ffghsp(f, &nkeys, nullptr, status))
        return records;
    char card[FLEN_CARD];
    for (int k = 1; k <= nkeys && ffgrec(f, k, card, status) == 0; k++)
        if (inherited(card))
            records.emplace_back(card);
    return records;
}

// True when m's current header already has this record: the same keyword,
// or for commentary records (COMMENT, HISTORY) the same text.
bool already_has(fitsfile *m, const std::string &card, int nkeys)
{
    char name[FLEN_KEYWORD] = "";
    int len = 0, status = 0;
    ffgknm(const_cast<char *>(card.c_str()), name, &len, &status);
    bool commentary = strcmp(name, "COMMENT") == 0 || strcmp(name, "HISTORY") == 0 || name[0] == '\0';
    char other[FLEN_CARD];
    for (int k = 1; k <= nkeys && ffgrec(m, k, other, &status) == 0; k++) {
        if (commentary ? card == other : strncmp(other, card.c_str(), 8) == 0)
            return true;
    }
    return false;
}

// Where the inherited records go: after m's structural and compression
// records, before its own keywords.
int first_own_record(fitsfile *m, int nkeys, int *status)
{
    char card[FLEN_CARD];
    int last = 0;
    for (int k = 1; k <= nkeys && ffgrec(m, k, card, status) == 0; k++)
        if (ffgkcl(card) <= TYP_CMPRS_KEY)
            last = k;
    return last + 1;
}

// The image HDU f stands on, copied into memory with the primary's
// records added; f is closed. nullptr with *status set on failure.
fitsfile *merged_copy(fitsfile *f, const std::vector<std::string> &records, int hdu, int *status)
{
    fitsfile *m = nullptr;
    if (ffmahd(f, hdu, nullptr, status) || ffinit(&m, "mem://", status) || ffcopy(f, m, 0, status)) {
        int ignored = 0;
        if (m != nullptr)
            ffclos(m, &ignored);
        ffclos(f, &ignored);
        return nullptr;
    }
    int nkeys = 0;
    ffghsp(m, &nkeys, nullptr, status);
    int at = first_own_record(m, nkeys, status);
    for (const std::string &card : records) {
        if (already_has(m, card, nkeys))
            continue;
        ffirec(m, at++, const_cast<char *>(card.c_str()), status);
        nkeys++;
    }
    // The header grew: CFITSIO reads its scaling and structure again.
    ffrdef(m, status);
    int ignored = 0;
    ffclos(f, &ignored);
    if (*status != 0) {
        ffclos(m, &ignored);
        return nullptr;
    }
    return m;
}

}  // namespace

fitsfile *open_image_readonly(const char *name, int *status)
{
    fitsfile *f = nullptr;
    if (ffopentest(CFITSIO_SONAME, &f, name, READONLY, status))
        return nullptr;
    int hdu = 0, naxis = 0;
    ffghdn(f, &hdu);
    bool named_hdu = ends_with(name, "]");
    if (hdu == 1 && !named_hdu) {
        if (ffgidm(f, &naxis, status) || naxis != 0 || !move_to_first_image(f, status))
            return f;
        ffghdn(f, &hdu);
    }
    if (hdu == 1)
        return f;
    std::vector<std::string> records = primary_records(f, status);
    if (*status != 0 || records.empty()) {
        *status = 0;
        ffmahd(f, hdu, nullptr, status);
        return f;
    }
    return merged_copy(f, records, hdu, status);
}

std::string name_without_brackets(const std::string &name)
{
    size_t slash = name.rfind('/');
    size_t open = name.find('[', slash == std::string::npos ? 0 : slash + 1);
    if (open == std::string::npos || open == 0 || name.back() != ']')
        return name;
    return name.substr(0, open);
}

void compress_if_fz(fitsfile *f, const std::string &path, int *status)
{
    if (!ends_with(path, ".fz"))
        return;
    fits_set_compression_type(f, RICE_1, status);
    // No quantisation: every value comes back as it was written.
    fits_set_quantize_level(f, 0.0f, status);
}

int create_image(fitsfile *f, int bitpix, int naxis, long *naxes, int *status)
{
    int ctype = 0, ignored = 0;
    fits_get_compression_type(f, &ctype, &ignored);
    if (ctype != 0 && bitpix < 0)
        fits_set_compression_type(f, GZIP_2, status);
    return ffcrim(f, bitpix, naxis, naxes, status);
}
