/*
 * Decodes a JPEG through libgd into 0xRRGGBB words, row by row, and compares colours channel by
 * channel; a file that cannot be opened or decoded leaves the result empty.
 */
#include "support/jpeg_readback.h"

#include <gd.h>

#include <cstdio>
#include <cstdlib>

namespace pktest {

JPEGPIXELS read_jpeg(const std::string &path)
{
    JPEGPIXELS out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    gdImagePtr im = gdImageCreateFromJpeg(f);
    // Closing here is possible because gd has already read the whole image; im is null for
    // undecodable data.
    fclose(f);
    if (im == nullptr)
        return out;
    out.width = gdImageSX(im);
    out.height = gdImageSY(im);
    for (int y = 0; y < out.height; y++)
        for (int x = 0; x < out.width; x++) {
            int c = gdImageGetTrueColorPixel(im, x, y);
            // Red goes to bits 16 to 23, so red 1, green 2 and blue 3 give 0x010203.
            out.colours.push_back((uint32_t)(gdTrueColorGetRed(c) << 16 | gdTrueColorGetGreen(c) << 8 |
                                             gdTrueColorGetBlue(c)));
        }
    gdImageDestroy(im);
    return out;
}

bool colour_near(uint32_t a, uint32_t b, int tolerance)
{
    // Shifts 0, 8 and 16 test blue, green and red; 0x102030 against 0x122030 passes with tolerance
    // 2.
    for (int shift = 0; shift <= 16; shift += 8) {
        int ca = (int)((a >> shift) & 0xff), cb = (int)((b >> shift) & 0xff);
        if (abs(ca - cb) > tolerance)
            return false;
    }
    return true;
}

}  // namespace pktest
