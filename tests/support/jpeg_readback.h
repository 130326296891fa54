// Decodes a JPEG written by a tool, to compare its pixels with a tolerance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pktest {

struct JPEGPIXELS {
    int width = 0, height = 0;
    std::vector<uint32_t> colours;  // 0xRRGGBB, top row first; empty when unreadable

    uint32_t at(int x, int y) const { return colours[(size_t)y * width + x]; }
};

// Reads the file through libgd; an unreadable file gives width 0.
JPEGPIXELS read_jpeg(const std::string &path);

// True when every channel of a and b differs by at most tolerance.
bool colour_near(uint32_t a, uint32_t b, int tolerance);

}  // namespace pktest
