/*
 * Writes FITS test files through CFITSIO and reads them back for checks. Both writers create the
 * file afresh, turn each template into a header record with ffgthd, append it and store the
 * pixels, and check the status they share only once at the end; this works because a CFITSIO call
 * does nothing while status is nonzero, so the first error is the one reported. read_fits takes
 * the size, float pixels and every header record of the file. FITSIMAGE's count and value match
 * records by the keyword in their first eight columns, and find matches any prefix.
 */
#include "support/fits_fixture.h"

#include <fitsio.h>
#include <gtest/gtest.h>

namespace pktest {

// The status number followed by CFITSIO's short text for it, for assertion messages.
static std::string cfitsio_error(int status)
{
    char text[FLEN_STATUS];
    ffgerr(status, text);
    return std::to_string(status) + " " + text;
}

void write_fits(const std::string &path, int bitpix, long width, long height,
                const std::vector<float> &pixels, const std::vector<std::string> &cards)
{
    // ASSERT_EQ returns from this function on a mismatch, so no file is made; for example, width 3
    // and height 2 need exactly 6 values.
    ASSERT_EQ(pixels.size(), (size_t)(width * height)) << path;
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {width, height};
    // The leading "!" makes ffinit replace an existing file instead of failing.
    std::string name = "!" + path;
    ffinit(&f, name.c_str(), &status);
    ffcrim(f, bitpix, 2, naxes, &status);
    for (const std::string &templ : cards) {
        char card[FLEN_CARD];
        int keytype = 0;
        // ffgthd turns a template such as "OBJCTRA = '12 34 56.7'" into a formatted card;
        // const_cast is needed only because the library takes char *.
        ffgthd(const_cast<char *>(templ.c_str()), card, &keytype, &status);
        ffprec(f, card, &status);
    }
    long first[2] = {1, 1};
    // The floats go in as TFLOAT and CFITSIO converts them to the image's bitpix; the first pixel
    // is (1, 1), counted from 1.
    ffppx(f, TFLOAT, first, width * height, const_cast<float *>(pixels.data()), &status);
    ffclos(f, &status);
    ASSERT_EQ(status, 0) << "writing " << path << ": " << cfitsio_error(status);
}

void write_fits_extension(const std::string &path, const std::vector<std::string> &primary_cards,
                          bool compressed, int bitpix, long width, long height,
                          const std::vector<float> &pixels, const std::vector<std::string> &cards)
{
    ASSERT_EQ(pixels.size(), (size_t)(width * height)) << path;
    fitsfile *f = nullptr;
    int status = 0;
    ffinit(&f, ("!" + path).c_str(), &status);
    // A primary HDU with no axes holds only header cards, so the image has to be created as an
    // extension behind it.
    ffcrim(f, BYTE_IMG, 0, nullptr, &status);
    auto put = [&](const std::vector<std::string> &templates) {
        for (const std::string &templ : templates) {
            char card[FLEN_CARD];
            int keytype = 0;
            ffgthd(const_cast<char *>(templ.c_str()), card, &keytype, &status);
            ffprec(f, card, &status);
        }
    };
    put(primary_cards);
    // Set before ffcrim, so that the image created next becomes a tile-compressed HDU.
    if (compressed)
        fits_set_compression_type(f, RICE_1, &status);
    long naxes[2] = {width, height};
    ffcrim(f, bitpix, 2, naxes, &status);
    put(cards);
    // Tile compression takes the pixels only in the image's own type.
    long first[2] = {1, 1};
    if (bitpix == USHORT_IMG) {
        // Each float is converted to unsigned short and any fraction is dropped, so 1.9 is stored
        // as 1.
        std::vector<unsigned short> values(pixels.begin(), pixels.end());
        ffppx(f, TUSHORT, first, width * height, values.data(), &status);
    } else {
        ffppx(f, TFLOAT, first, width * height, const_cast<float *>(pixels.data()), &status);
    }
    ffclos(f, &status);
    ASSERT_EQ(status, 0) << "writing " << path << ": " << cfitsio_error(status);
}

FITSIMAGE read_fits(const std::string &path)
{
    FITSIMAGE img;
    fitsfile *f = nullptr;
    int status = 0;
    // ffiopn moves to the first HDU that holds an image, which skips an empty primary.
    ffiopn(&f, path.c_str(), READONLY, &status);
    if (status) {
        ADD_FAILURE() << "opening " << path << ": " << cfitsio_error(status);
        // ADD_FAILURE does not stop the test, so callers get an image with zero size and no cards.
        return img;
    }
    long naxes[2] = {0, 0};
    ffgidt(f, &img.bitpix, &status);
    // Only two axes are read, so a cube gives its first plane: ffgpv reads width * height values
    // from pixel 1.
    ffgisz(f, 2, naxes, &status);
    img.width = naxes[0];
    img.height = naxes[1];
    img.pixels.resize(naxes[0] * naxes[1]);
    float nulval = 0.0f;
    int anynul = 0;
    if (!img.pixels.empty())
        ffgpv(f, TFLOAT, 1, img.pixels.size(), &nulval, img.pixels.data(), &anynul, &status);
    int nkeys = 0;
    ffghsp(f, &nkeys, nullptr, &status);
    for (int k = 1; k <= nkeys; k++) {
        char card[FLEN_CARD];
        ffgrec(f, k, card, &status);
        std::string text(card);
        // Cards come back padded to 80 columns; a blank card gives npos + 1 = 0 and becomes "".
        text.erase(text.find_last_not_of(' ') + 1);
        img.cards.push_back(text);
    }
    ffclos(f, &status);
    EXPECT_EQ(status, 0) << "reading " << path << ": " << cfitsio_error(status);
    return img;
}

// Columns 1 to 8 without trailing blanks: "NAXIS1  = 3" gives "NAXIS1", and "COMMENT x" gives
// "COMMENT".
static std::string key_of(const std::string &card)
{
    std::string key = card.substr(0, 8);
    key.erase(key.find_last_not_of(' ') + 1);
    return key;
}

int FITSIMAGE::count(const std::string &key) const
{
    int n = 0;
    for (const std::string &card : cards)
        n += key_of(card) == key;
    return n;
}

int FITSIMAGE::find(const std::string &prefix) const
{
    for (size_t i = 0; i < cards.size(); i++)
        if (cards[i].compare(0, prefix.size(), prefix) == 0)
            return (int)i;
    return -1;
}

std::string FITSIMAGE::value(const std::string &key) const
{
    for (const std::string &card : cards) {
        if (key_of(card) != key)
            continue;
        char value[FLEN_VALUE], comment[FLEN_COMMENT];
        int status = 0;
        // ffpsvc splits the value from the comment; if the card cannot be parsed, the method gives
        // "".
        ffpsvc(const_cast<char *>(card.c_str()), value, comment, &status);
        return status == 0 ? value : "";
    }
    return "";
}

}  // namespace pktest
