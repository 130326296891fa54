// PGM fixtures for tests: raw (P5) and plain (P2) images from a few values.
#pragma once

#include <string>
#include <vector>

namespace pktest {

// A PGM image of width x height values (row-major, top row first). Raw
// images take 1 byte a sample up to maxval 255, else 2 bytes high byte
// first; plain images write the values as decimal text.
std::string pgm_bytes(int width, int height, int maxval, const std::vector<unsigned> &values,
                      bool plain = false);

}  // namespace pktest
