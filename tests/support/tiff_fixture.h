// TIFF fixtures for tests: write a small picture in a chosen layout, read a
// file's samples back exactly as stored, and hand-made headers for damaged
// or oversized files that libtiff would never write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pktest {

struct TIFFLAYOUT {
    int width = 0, height = 0;
    int samples = 3;            // samples per pixel
    int bits = 8;               // bits per sample
    int photometric = 2;        // 1 grey (min is black), 2 RGB, 3 palette
    std::vector<uint16_t> colormap;  // palette: 3 * 2^bits entries (R..., G..., B...)
};

// Writes an uncompressed contiguous TIFF whose `samples` hold the picture
// top row first, samples of a pixel interleaved. Bit depths below 8 are
// packed as TIFF requires. Fails the test on error.
void write_tiff(const std::string &path, const TIFFLAYOUT &layout, const std::vector<uint16_t> &samples);

// An 8-bit RGB picture from 0xRRGGBB colours, top row first.
void write_rgb_tiff(const std::string &path, int width, int height,
                    const std::vector<uint32_t> &colours);

struct TIFFSAMPLES {
    int width = 0, height = 0, samples = 0, bits = 0, orientation = 0;
    std::vector<uint16_t> values;  // as stored, top row first (8- and 16-bit files)
};

// Reads the first directory of an uncompressed or compressed 8- or 16-bit
// contiguous TIFF scanline by scanline; fails the test on error.
TIFFSAMPLES read_tiff_samples(const std::string &path);

// The bytes of a little-endian TIFF whose single directory declares the
// given size and depth (RGB, uncompressed, one strip) followed by
// `strip_bytes` bytes of pixel data of value 0x80, however many the size asks for.
std::string raw_tiff(uint32_t width, uint32_t height, uint16_t bits, uint32_t strip_bytes);

}  // namespace pktest
