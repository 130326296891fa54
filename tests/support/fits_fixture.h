// FITS fixtures for tests: write a small plane with chosen header cards,
// read a file back with its pixels and header records.
#pragma once

#include <string>
#include <vector>

namespace pktest {

// Writes a 2-D image of the given CFITSIO bitpix (20 = 16-bit unsigned,
// -32 = float, ...) holding `pixels` (row-major, width * height values).
// Each card is a header template such as "OBJCTRA = '12 34 56.7'" or
// "COMMENT some text", appended after the structural keywords.
void write_fits(const std::string &path, int bitpix, long width, long height,
                const std::vector<float> &pixels, const std::vector<std::string> &cards = {});

// A file as fpack and multi-extension archives write it: a primary HDU
// without an image holding primary_cards, then the image as an extension,
// tile-compressed (Rice) or not, holding cards.
void write_fits_extension(const std::string &path, const std::vector<std::string> &primary_cards,
                          bool compressed, int bitpix, long width, long height,
                          const std::vector<float> &pixels, const std::vector<std::string> &cards = {});

struct FITSIMAGE {
    int bitpix = 0;                  // BITPIX as stored
    long width = 0, height = 0;
    std::vector<float> pixels;       // physical values (BZERO/BSCALE applied)
    std::vector<std::string> cards;  // every header record, trailing blanks cut

    // Number of records whose keyword name is key.
    int count(const std::string &key) const;
    // Index of the first record that starts with prefix, or -1.
    int find(const std::string &prefix) const;
    // The value text of the first record of key (quotes kept), or "".
    std::string value(const std::string &key) const;
};

// Reads the first plane and the header of the first HDU with an image (the
// primary, or the extension behind an empty primary); fails the test on
// error.
FITSIMAGE read_fits(const std::string &path);

}  // namespace pktest
