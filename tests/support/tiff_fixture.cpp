/*
 * Writes and reads TIFF test images through libtiff, and also builds a small TIFF byte by byte.
 * write_tiff takes every sample widened to 16 bits, packs each row to layout.bits and writes one
 * row per strip; write_rgb_tiff splits 0xRRGGBB colours into that form and leaves the other
 * TIFFLAYOUT fields at their defaults. read_tiff_samples reads scanlines back into 16-bit values.
 * raw_tiff sets the strip size to whatever its caller gives, with no tie to the image size.
 */
#include "support/tiff_fixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <fstream>

namespace pktest {

// At 16 bits, samples are copied in host byte order; at 8 bits, the low byte is kept. Below 8
// bits, samples are packed high bits first, so two 4-bit values 0xA and 0x5 make the byte 0xA5.
static std::vector<unsigned char> pack_row(const TIFFLAYOUT &layout, const uint16_t *row)
{
    size_t count = (size_t)layout.width * layout.samples;
    std::vector<unsigned char> out;
    if (layout.bits == 16) {
        out.resize(2 * count);
        memcpy(out.data(), row, 2 * count);
    } else if (layout.bits == 8) {
        for (size_t k = 0; k < count; k++)
            out.push_back((unsigned char)row[k]);
    } else {
        // Rounds up: three 1-bit samples take one byte, with zero bits after them.
        out.assign((count * layout.bits + 7) / 8, 0);
        for (size_t k = 0; k < count; k++) {
            size_t bit = k * layout.bits;
            out[bit / 8] |= (unsigned char)((row[k] & ((1 << layout.bits) - 1)) << (8 - layout.bits - bit % 8));
        }
    }
    return out;
}

void write_tiff(const std::string &path, const TIFFLAYOUT &layout, const std::vector<uint16_t> &samples)
{
    // A mismatch returns before any file is opened.
    ASSERT_EQ(samples.size(), (size_t)layout.width * layout.height * layout.samples) << path;
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << path;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)layout.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)layout.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // One row per strip, which matches the calls below that write row i in order.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    if (layout.photometric == PHOTOMETRIC_PALETTE) {
        // A colormap needs 2^bits entries for each of red, green and blue; for 2 bits that is 12
        // values in all, padded with zeros or cut to size.
        size_t n = (size_t)1 << layout.bits;
        std::vector<uint16_t> map = layout.colormap;
        map.resize(3 * n);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    size_t per_row = (size_t)layout.width * layout.samples;
    for (int i = 0; i < layout.height; i++) {
        std::vector<unsigned char> row = pack_row(layout, samples.data() + i * per_row);
        // TIFFWriteScanline returns -1 on failure.
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), (uint32_t)i, 0), 0) << path;
    }
    // TIFFClose writes the directory; until then the file is not complete.
    TIFFClose(tif);
}

void write_rgb_tiff(const std::string &path, int width, int height,
                    const std::vector<uint32_t> &colours)
{
    std::vector<uint16_t> samples;
    for (uint32_t c : colours) {
        samples.push_back((c >> 16) & 0xff);
        samples.push_back((c >> 8) & 0xff);
        samples.push_back(c & 0xff);
    }
    TIFFLAYOUT layout;
    layout.width = width;
    layout.height = height;
    write_tiff(path, layout, samples);
}

TIFFSAMPLES read_tiff_samples(const std::string &path)
{
    TIFFSAMPLES out;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bits = 0, orientation = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The Defaulted forms give the TIFF defaults for absent tags: 1 sample, 1 bit and top-left
    // orientation.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    out.width = (int)w;
    out.height = (int)h;
    out.samples = spp;
    out.bits = bits;
    out.orientation = orientation;
    std::vector<unsigned char> line((size_t)TIFFScanlineSize(tif));
    for (uint32_t i = 0; i < h; i++) {
        if (TIFFReadScanline(tif, line.data(), i, 0) < 0) {
            ADD_FAILURE() << "cannot read row " << i << " of " << path;
            break;
        }
        for (size_t k = 0; k < (size_t)w * spp; k++)
            out.values.push_back(bits == 16 ? reinterpret_cast<uint16_t *>(line.data())[k] : line[k]);
    }
    TIFFClose(tif);
    return out;
}

// Low byte first, as the "II" byte order of raw_tiff requires.
static void put16(std::string &s, uint16_t v)
{
    s.push_back((char)(v & 0xff));
    s.push_back((char)(v >> 8));
}

static void put32(std::string &s, uint32_t v)
{
    put16(s, (uint16_t)(v & 0xffff));
    put16(s, (uint16_t)(v >> 16));
}

std::string raw_tiff(uint32_t width, uint32_t height, uint16_t bits, uint32_t strip_bytes)
{
    const uint16_t entries = 9;
    // The IFD starts at byte 8 and takes 2 + 12 * 9 + 4 = 114 bytes, so the strip data begins at
    // 122.
    const uint32_t ifd = 8, data = ifd + 2 + 12 * entries + 4;
    struct ENTRY { uint16_t tag, type; uint32_t count, value; };
    // One uncompressed strip holding all rows, photometric RGB, 3 samples a pixel, with tag types
    // 3 for SHORT and 4 for LONG.
    const ENTRY table[entries] = {
        {256, 4, 1, width},  {257, 4, 1, height}, {258, 3, 1, bits},
        {259, 3, 1, 1},      {262, 3, 1, 2},      {273, 4, 1, data},
        {277, 3, 1, 3},      {278, 4, 1, height}, {279, 4, 1, strip_bytes},
    };
    std::string s = "II";
    put16(s, 42);
    put32(s, ifd);
    put16(s, entries);
    for (const ENTRY &e : table) {
        put16(s, e.tag);
        put16(s, e.type);
        put32(s, e.count);
        if (e.type == 3) {
            // A SHORT sits in the low two bytes of the 4-byte value field, padded with zeros.
            put16(s, (uint16_t)e.value);
            put16(s, 0);
        } else {
            put32(s, e.value);
        }
    }
    // A next-IFD offset of 0 ends the chain, so the file has a single image.
    put32(s, 0);
    // The strip is strip_bytes bytes of 0x80; nothing checks this length against the width *
    // height * 3 samples the header describes.
    s.append(strip_bytes, (char)0x80);
    return s;
}

}  // namespace pktest
