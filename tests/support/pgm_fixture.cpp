/*
 * Builds a PGM file in memory: the magic number, then width and height, then maxval, each on its
 * own line, followed by the samples.
 */
#include "support/pgm_fixture.h"

namespace pktest {

std::string pgm_bytes(int width, int height, int maxval, const std::vector<unsigned> &values,
                      bool plain)
{
    std::string out = std::string(plain ? "P2" : "P5") + "\n" + std::to_string(width) + " " +
                      std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    for (size_t k = 0; k < values.size(); k++) {
        if (plain) {
            // A newline follows every width-th value, so width 2 with values 1, 2, 3, 4 gives "1
            // 2\n3 4\n".
            out += std::to_string(values[k]) + ((k + 1) % (size_t)width == 0 ? "\n" : " ");
        } else if (maxval < 256) {
            out.push_back((char)values[k]);
        } else {
            // High byte first, so 300 is written as 0x01, 0x2C.
            out.push_back((char)(values[k] >> 8));
            out.push_back((char)(values[k] & 0xff));
        }
    }
    return out;
}

}  // namespace pktest
