/*
 * Lays a SER video out byte by byte: a 14-byte id, seven 32-bit fields, three 40-byte text fields
 * and two 64-bit times (178 bytes), then the samples and the timestamps. Every integer is written
 * little-endian, whatever the little_endian field says.
 */
#include "support/ser_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pktest {

static void put_le(std::string &out, uint64_t value, int bytes)
{
    // Low byte first: 0x0102 written with 2 bytes gives 02 01.
    for (int k = 0; k < bytes; k++)
        out.push_back((char)(value >> (8 * k) & 0xff));
}

// A fixed-width text field, NUL-padded, cut at width.
static void put_text(std::string &out, const std::string &text, size_t width)
{
    // "telescope" in a 40-byte field becomes 9 bytes and 31 NULs; longer text is cut at the width.
    std::string field = text.substr(0, width);
    field.resize(width, '\0');
    out += field;
}

std::string ser_bytes(const SERFIXTURE &ser)
{
    std::string out;
    put_text(out, ser.file_id, 14);
    for (int32_t v : {ser.lu_id, ser.colour_id, ser.little_endian, ser.width, ser.height,
                      ser.pixel_depth, ser.frame_count})
        put_le(out, (uint32_t)v, 4);
    put_text(out, ser.observer, 40);
    put_text(out, ser.instrument, 40);
    put_text(out, ser.telescope, 40);
    put_le(out, (uint64_t)ser.date_time, 8);
    put_le(out, (uint64_t)ser.date_time_utc, 8);
    // The sample size follows pixel_depth alone, and the sample count is not checked against
    // width, height and frame_count.
    int bytes = ser.pixel_depth > 8 ? 2 : 1;
    for (uint16_t s : ser.samples)
        put_le(out, s, bytes);
    for (int64_t t : ser.timestamps)
        put_le(out, (uint64_t)t, 8);
    return out;
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << "could not write " << path;
}

void write_ser(const std::string &path, const SERFIXTURE &ser)
{
    write_bytes(path, ser_bytes(ser));
}

}  // namespace pktest
