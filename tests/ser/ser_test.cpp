/*
 * Exercises the SER video reader: header decoding, frame reads by index, the trailing block of
 * per-frame timestamps, header validation and the timestamp text formatter. Each test builds a
 * SERFIXTURE, changes a few fields and serialises it with pktest::ser_bytes. SERFILE writes those
 * bytes to a temporary file, opens it and reads the header once in its constructor. Its accessors
 * then pass that header and stream to the readers, copy each returned buffer into a vector and
 * free it. Refusals show up as an empty vector or a false has_ result.
 */
#include "video/ser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/ser_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::SERFIXTURE;
using pktest::TempDir;

// A SER file written to a temporary directory and opened for reading.
class SERFILE {
public:
    // Zeroing hdr before the read gives every field a known value even when read_SER_header fails;
    // header_result keeps the return code so each test can assert on it.
    explicit SERFILE(const std::string &bytes)
    {
        pktest::write_bytes(dir_.file("v.ser"), bytes);
        stream = fopen(dir_.file("v.ser").c_str(), "r");
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used inside a
        // constructor.
        EXPECT_NE(stream, nullptr);
        memset(&hdr, 0, sizeof hdr);
        header_result = read_SER_header(&hdr, stream);
    }
    explicit SERFILE(const SERFIXTURE &ser) : SERFILE(pktest::ser_bytes(ser)) {}
    // The destructor body runs before dir_ is destroyed, so the stream is closed while its file
    // still exists.
    ~SERFILE() { fclose(stream); }

    std::vector<float> frame(int index)
    {
        // The frame buffer is released with free, and it is released even if building the vector
        // below throws.
        std::unique_ptr<float, decltype(&free)> p(read_SER_frame(&hdr, index, stream), &free);
        if (!p)
            return {};
        // The cast makes width × height a long product, for example 640 × 480 = 307200 floats. A
        // null result gives an empty vector, so tests compare results directly against expected
        // vectors.
        return std::vector<float>(p.get(), p.get() + (long)hdr.width * hdr.height);
    }
    bool has_frame(int index)
    {
        // Only whether a buffer came back matters, so it is freed at once.
        float *p = read_SER_frame(&hdr, index, stream);
        free(p);
        return p != nullptr;
    }
    std::vector<int64_t> stamps()
    {
        std::unique_ptr<int64_t, decltype(&free)> p(read_SER_timestamps(&hdr, stream), &free);
        if (!p)
            return {};
        // The trailer holds one int64_t per frame, frame_count entries in all.
        return std::vector<int64_t>(p.get(), p.get() + hdr.frame_count);
    }
    bool has_stamps()
    {
        int64_t *p = read_SER_timestamps(&hdr, stream);
        free(p);
        return p != nullptr;
    }

    SERHDR hdr;
    int header_result = -2;
    FILE *stream = nullptr;

private:
    TempDir dir_;
};

// Each header field must come back exactly as the fixture wrote it. little_endian 0 is copied as
// is, and the text fields keep the fixture's defaults.
TEST(ser_test, header_fields_are_copied_little_endian)
{
    SERFIXTURE ser;
    ser.lu_id = -3;
    ser.colour_id = 8;
    ser.little_endian = 0;
    ser.width = 3;
    ser.height = 1;
    ser.pixel_depth = 12;
    ser.frame_count = 0;
    ser.date_time = 638084635851234567LL;
    ser.date_time_utc = -5;
    SERFILE f(ser);
    ASSERT_EQ(f.header_result, 0);
    EXPECT_STREQ(f.hdr.file_id, "LUCAM-RECORDER");
    EXPECT_EQ(f.hdr.lu_id, -3);
    EXPECT_EQ(f.hdr.colour_id, 8);
    EXPECT_EQ(f.hdr.little_endian, 0);
    EXPECT_EQ(f.hdr.width, 3);
    EXPECT_EQ(f.hdr.height, 1);
    EXPECT_EQ(f.hdr.pixel_depth, 12);
    EXPECT_EQ(f.hdr.frame_count, 0);
    EXPECT_STREQ(f.hdr.observer, "observer");
    EXPECT_STREQ(f.hdr.instrument, "camera");
    EXPECT_STREQ(f.hdr.telescope, "telescope");
    EXPECT_EQ(f.hdr.date_time, 638084635851234567LL);
    EXPECT_EQ(f.hdr.date_time_utc, -5);
}

// The 40-character observer fills its whole field, yet it reads back as a 40-character C string,
// so hdr must hold a terminator beyond the field. The NUL inside the instrument text ends the copy
// at "cam".
TEST(ser_test, texts_stop_at_first_nul_and_full_fields_are_terminated)
{
    SERFIXTURE ser;
    ser.observer = std::string(40, 'A');
    ser.instrument = std::string("cam\0junk", 8);
    ser.file_id = "ABCDEFGHIJKLMNOP";  // 16 bytes: only 14 are written
    SERFILE f(ser);
    ASSERT_EQ(f.header_result, 0);
    EXPECT_EQ(std::string(f.hdr.observer), std::string(40, 'A'));
    EXPECT_STREQ(f.hdr.instrument, "cam");
    EXPECT_STREQ(f.hdr.file_id, "ABCDEFGHIJKLMN");
}

TEST(ser_test, short_header_gives_minus_1_and_leaves_hdr)
{
    // 177 bytes is one byte short of the 178-byte header that frames follow.
    std::string bytes = pktest::ser_bytes(SERFIXTURE{}).substr(0, 177);
    TempDir dir;
    pktest::write_bytes(dir.file("s.ser"), bytes);
    FILE *f = fopen(dir.file("s.ser").c_str(), "r");
    SERHDR hdr;
    // Filling hdr with 0x5a and comparing it afterwards proves that a failed read writes nothing
    // into it.
    memset(&hdr, 0x5a, sizeof hdr);
    EXPECT_EQ(read_SER_header(&hdr, f), -1);
    SERHDR expected;
    memset(&expected, 0x5a, sizeof expected);
    EXPECT_EQ(memcmp(&hdr, &expected, sizeof hdr), 0);
    fclose(f);
}

// Frame i starts at 178 + i x frame size and the trailer follows the last
// frame, with 2-byte samples for any depth above 8.
TEST(ser_test, frames_and_trailer_lie_at_their_offsets)
{
    // Depth 8 uses one byte per sample and depth 12 uses two. With 640 × 480 pixels that is 307200
    // or 614400 bytes per frame, and the file is 178 + 2 × frame + 16 bytes for two 8-byte
    // timestamps.
    for (int depth : {8, 12}) {
        SERFIXTURE ser;
        ser.width = 640;
        ser.height = 480;
        ser.pixel_depth = depth;
        ser.frame_count = 2;
        ser.samples.assign(2 * 640 * 480, 0);
        // The first and last samples of frame 0 and the first sample of frame 1 mark the frame
        // boundaries, so any offset that is out by one sample reads a 0 instead.
        ser.samples[0] = 11;
        ser.samples[640 * 480 - 1] = 22;
        ser.samples[640 * 480] = 33;
        ser.timestamps = {1000, 2000};
        std::string bytes = pktest::ser_bytes(ser);
        long frame_bytes = 640L * 480 * (depth > 8 ? 2 : 1);
        ASSERT_EQ(bytes.size(), (size_t)(178 + 2 * frame_bytes + 16)) << depth;
        SERFILE f(bytes);
        EXPECT_EQ(SER_frame_bytes(&f.hdr), frame_bytes);
        std::vector<float> f0 = f.frame(0), f1 = f.frame(1);
        ASSERT_EQ(f0.size(), 640u * 480u) << depth;
        EXPECT_EQ(f0[0], 11.0f);
        EXPECT_EQ(f0.back(), 22.0f);
        EXPECT_EQ(f1[0], 33.0f);
        EXPECT_EQ(f.stamps(), (std::vector<int64_t>{1000, 2000})) << depth;
    }
}

// The test expects the same decoded values whichever little_endian flag is set.
TEST(ser_test, sixteen_bit_samples_are_low_byte_first_whatever_the_flag)
{
    for (int flag : {0, 1}) {
        SERFIXTURE ser;
        ser.little_endian = flag;
        ser.width = 2;
        ser.height = 1;
        ser.pixel_depth = 16;
        ser.samples = {0x1234, 65535};
        SERFILE f(ser);
        std::string bytes = pktest::ser_bytes(ser);
        // Checks the fixture's own byte order, low byte first, so the reader's result is not just
        // a mirror of the writer's.
        EXPECT_EQ(bytes.substr(178, 2), "\x34\x12");
        EXPECT_EQ(f.frame(0), (std::vector<float>{4660.0f, 65535.0f})) << flag;
    }
}

// Index 1 is one past the last frame; -1 and INT_MAX are refused as well.
TEST(ser_test, index_outside_the_frames_is_refused)
{
    SERFIXTURE ser;
    ser.width = 1;
    ser.height = 1;
    ser.frame_count = 1;
    ser.samples = {200};
    ser.timestamps = {5};  // would be read as frame 1 if the index were trusted
    SERFILE f(ser);
    EXPECT_EQ(f.frame(0), (std::vector<float>{200.0f}));
    EXPECT_FALSE(f.has_frame(1));
    EXPECT_FALSE(f.has_frame(-1));
    EXPECT_FALSE(f.has_frame(INT_MAX));
}

// Eight samples over two frames make four per frame. Without a trailer the timestamps are refused
// while frames stay readable, and a single timestamp for two frames is refused too.
TEST(ser_test, missing_or_short_trailer_and_cut_frames_give_null)
{
    SERFIXTURE ser;
    ser.frame_count = 2;
    ser.samples = {1, 2, 3, 4, 5, 6, 7, 8};
    SERFILE no_trailer(ser);
    EXPECT_FALSE(no_trailer.has_stamps());
    EXPECT_TRUE(no_trailer.has_frame(1));

    ser.timestamps = {1};
    SERFILE short_trailer(ser);
    EXPECT_FALSE(short_trailer.has_stamps());

    // Keeps the header, all of frame 0 and three of frame 1's four bytes.
    std::string cut = pktest::ser_bytes(ser).substr(0, 178 + 4 + 3);
    SERFILE cut_frame(cut);
    EXPECT_TRUE(cut_frame.has_frame(0));
    EXPECT_FALSE(cut_frame.has_frame(1));
}

// With zero frames the timestamp read must return a non-null buffer, even though it holds no
// entries.
TEST(ser_test, zero_frames_give_an_empty_trailer_not_a_failure)
{
    SERFIXTURE ser;
    ser.frame_count = 0;
    SERFILE f(ser);
    EXPECT_TRUE(f.has_stamps());
    EXPECT_FALSE(f.has_frame(0));
}

// At 16 bits each frame would need 100000 × 100000 × 2 = 2e10 bytes. The header still counts as
// valid, but the reads refuse because the file is only 1024 bytes long.
TEST(ser_test, absurd_sizes_in_a_small_file_are_not_read)
{
    SERFIXTURE ser;
    ser.width = 100000;
    ser.height = 100000;
    ser.pixel_depth = 16;
    ser.frame_count = 1;
    std::string bytes = pktest::ser_bytes(ser) + std::string(1024 - 178, '\0');
    SERFILE f(bytes);
    EXPECT_EQ(SER_header_valid(&f.hdr), 1);
    EXPECT_FALSE(f.has_frame(0));
    EXPECT_FALSE(f.has_stamps());
}

// The 64 bytes of padding mean each refusal comes from the header checks and not from an empty
// file. The last case multiplies three INT_MAX factors by 2 bytes per sample, which exceeds 64
// bits. A 1 × 1 image at depth 1 with no frames is the smallest header that is still accepted.
TEST(ser_test, impossible_headers_are_invalid_and_refused_by_the_reads)
{
    struct CASE {
        const char *reason;
        int32_t width, height, depth, count;
    } cases[] = {
        {"zero width", 0, 2, 8, 1},
        {"negative height", 2, -1, 8, 1},
        {"depth 0", 2, 2, 0, 1},
        {"depth 17", 2, 2, 17, 1},
        {"negative frame count", 2, 2, 8, -1},
        {"file size beyond 64 bits", INT_MAX, INT_MAX, 16, INT_MAX},
    };
    for (const CASE &c : cases) {
        SERFIXTURE ser;
        ser.width = c.width;
        ser.height = c.height;
        ser.pixel_depth = c.depth;
        ser.frame_count = c.count;
        SERFILE f(pktest::ser_bytes(ser) + std::string(64, '\1'));
        EXPECT_EQ(SER_header_valid(&f.hdr), 0) << c.reason;
        EXPECT_FALSE(f.has_frame(0)) << c.reason;
        EXPECT_FALSE(f.has_stamps()) << c.reason;
    }
    SERFIXTURE edge;
    edge.width = edge.height = 1;
    edge.pixel_depth = 1;
    edge.frame_count = 0;
    SERFILE edge_file(edge);
    EXPECT_EQ(SER_header_valid(&edge_file.hdr), 1);
}

TEST(ser_test, timestamp_texts)
{
    struct CASE {
        int64_t ticks;
        const char *text;
    } cases[] = {
        {621356832005000000LL, "1970-01-02T00:00:00.500000"},
        {638084635851234567LL, "2023-01-04T21:13:05.123457"},
        {621355968000000000LL, "1970-01-01T00:00:00.000000"},
    };
    // SER_timestamp must return the buffer it was given, holding exactly the expected text.
    for (const CASE &c : cases) {
        char text[SER_TIMESTAMP_LEN];
        EXPECT_EQ(SER_timestamp(text, c.ticks), text);
        EXPECT_STREQ(text, c.text) << c.ticks;
    }
}

TEST(ser_test, timestamp_text_never_outgrows_its_buffer)
{
    // Eight spare '#' bytes past SER_TIMESTAMP_LEN show whether the extreme INT64_MAX input writes
    // past the buffer. The text must be exactly SER_TIMESTAMP_LEN - 1 characters, and the first
    // spare byte must be untouched.
    char text[SER_TIMESTAMP_LEN + 8];
    memset(text, '#', sizeof text);
    SER_timestamp(text, INT64_MAX);
    EXPECT_EQ(strlen(text), (size_t)SER_TIMESTAMP_LEN - 1);
    EXPECT_EQ(text[SER_TIMESTAMP_LEN], '#');
}

}  // namespace
