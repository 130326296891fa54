// SER fixtures for tests: build a SER video byte by byte from a few fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pktest {

// A SER file as written: header fields, frame samples and the trailer.
struct SERFIXTURE {
    std::string file_id = "LUCAM-RECORDER";
    int32_t lu_id = 7;
    int32_t colour_id = 0;
    int32_t little_endian = 1;
    int32_t width = 2;
    int32_t height = 2;
    int32_t pixel_depth = 8;
    int32_t frame_count = 1;
    std::string observer = "observer";    // at most 40 bytes are written
    std::string instrument = "camera";
    std::string telescope = "telescope";
    int64_t date_time = 638084635851234567LL;
    int64_t date_time_utc = 638084635851234567LL;
    // Samples of all frames, frame after frame, row by row; 1 byte each when
    // pixel_depth <= 8, else 2 bytes low byte first.
    std::vector<uint16_t> samples;
    std::vector<int64_t> timestamps;  // the trailer; empty writes none
};

// The 178 header bytes, the samples and the trailer.
std::string ser_bytes(const SERFIXTURE &ser);

// Writes ser_bytes(ser) to path; fails the test when it cannot.
void write_ser(const std::string &path, const SERFIXTURE &ser);

// Writes raw bytes to path; fails the test when it cannot.
void write_bytes(const std::string &path, const std::string &bytes);

}  // namespace pktest
