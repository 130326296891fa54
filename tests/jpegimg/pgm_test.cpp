/*
 * Checks load_pgm, which reads a PGM file into a float plane released with free. A null path makes
 * it read standard input instead. It writes width and height into naxes and returns a status: 0
 * with a plane, 1 for a file that cannot be opened, and 2 for anything malformed, printing
 * nothing. The PLANE wrapper owns each result, and StdinFrom swaps descriptor 0 for one test so
 * that consecutive images can come from a file or a pipe.
 */
#include "jpegimg/pgm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/pgm_fixture.h"
#include "support/ser_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::pgm_bytes;
using pktest::TempDir;
using pktest::write_bytes;

struct PLANE {
    std::unique_ptr<float, decltype(&free)> data{nullptr, &free};
    // Starting at -1 lets a test tell whether load_pgm wrote the dimensions at all.
    long naxes[2] = {-1, -1};
    int status = -1;
    // Copies width times height values in memory order. The result is empty when loading failed,
    // since naxes may then still hold -1.
    std::vector<float> values() const
    {
        if (!data)
            return {};
        return std::vector<float>(data.get(), data.get() + naxes[0] * naxes[1]);
    }
};

PLANE load(const char *path)
{
    PLANE p;
    p.data.reset(load_pgm(path, p.naxes, &p.status));
    return p;
}

PLANE load_bytes(const std::string &bytes)
{
    // The file has to outlive the read, and the load in the return expression runs before dir is
    // destroyed.
    TempDir dir;
    write_bytes(dir.file("in.pgm"), bytes);
    return load(dir.file("in.pgm").c_str());
}

// Standard input taken from a file descriptor for one test, then given back.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(0))
    {
        // Drops whatever stdin already buffered from the old descriptor, or those bytes would be
        // served ahead of the new source's.
        __fpurge(stdin);
        dup2(fd, 0);
        // Descriptor 0 now refers to the same file, so the caller's descriptor is closed here and
        // the object takes it over.
        close(fd);
        // Clears an end-of-file flag left by an earlier test's read, which would otherwise make
        // the next read fail at once.
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        __fpurge(stdin);
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }

private:
    int saved_;
};

TEST(pgm_test, reads_values_unscaled_with_top_row_first)
{
    struct CASE {
        const char *reason;
        int maxval;
        bool plain;
        std::vector<unsigned> values;
    } cases[] = {
        {"raw 8-bit", 255, false, {0, 1, 255, 7, 128, 254}},
        {"raw 16-bit, high byte first", 65535, false, {65535, 4660, 0, 256, 1, 40000}},
        {"plain, 12-bit maxval", 4095, true, {4095, 0, 17, 2048, 3, 9}},
        {"maxval not used for scaling", 15, false, {15, 0, 1, 2, 3, 4}},
    };
    for (const CASE &c : cases) {
        PLANE p = load_bytes(pgm_bytes(3, 2, c.maxval, c.values, c.plain));
        ASSERT_EQ(p.status, 0) << c.reason;
        EXPECT_EQ(p.naxes[0], 3) << c.reason;
        EXPECT_EQ(p.naxes[1], 2) << c.reason;
        // The maxval-15 case expects 15 rather than a rescaled value, because samples come through
        // as their raw integers.
        EXPECT_EQ(p.values(), std::vector<float>(c.values.begin(), c.values.end())) << c.reason;
    }
}

TEST(pgm_test, missing_file_is_status_1_and_leaves_naxes)
{
    PLANE p = load("/nonexistent/frame.pgm");
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.naxes[0], -1);
    EXPECT_EQ(p.naxes[1], -1);
}

TEST(pgm_test, malformed_input_is_status_2_without_a_message)
{
    std::string good = pgm_bytes(4, 3, 255, std::vector<unsigned>(12, 9));
    struct CASE {
        const char *reason;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"not a PGM", "GIF89a and so on"},
        {"colour PPM", "P6\n1 1\n255\nabc"},
        {"raster cut short", good.substr(0, good.size() - 2)},
        {"header cut short", "P5\n4 3\n"},
        {"0 x 0", "P5\n0 0\n255\n"},
        {"no rows", "P2\n5 0\n255\n"},
        {"maxval 0", "P2\n1 1\n0\n0\n"},
        {"plain value above maxval", "P2\n1 1\n10\n11\n"},
        {"plain value not a number", "P2\n2 1\n255\n1 x\n"},
        {"37 bytes declaring 100000 x 100000", "P5\n100000 100000\n255\n" + std::string(15, 'x')},
        {"width beyond int", "P5\n99999999999 1\n255\nx"},
    };
    for (const CASE &c : cases) {
        // Both streams are captured because failure must be silent, and err + out being empty
        // checks that neither got a message.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        PLANE p = load_bytes(c.bytes);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.status, 2) << c.reason;
        EXPECT_EQ(p.data, nullptr) << c.reason;
        EXPECT_EQ(err + out, "") << c.reason;
    }
}

TEST(pgm_test, null_status_pointer_is_allowed)
{
    long naxes[2] = {0, 0};
    EXPECT_EQ(load_pgm("/nonexistent/frame.pgm", naxes, nullptr), nullptr);
    TempDir dir;
    write_bytes(dir.file("bad.pgm"), "P5\n2 2\n255\n");
    EXPECT_EQ(load_pgm(dir.file("bad.pgm").c_str(), naxes, nullptr), nullptr);
    write_bytes(dir.file("ok.pgm"), pgm_bytes(1, 1, 255, {42}));
    float *plane = load_pgm(dir.file("ok.pgm").c_str(), naxes, nullptr);
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane[0], 42.0f);
    free(plane);
}

TEST(pgm_test, consecutive_images_on_standard_input_then_a_clean_end)
{
    TempDir dir;
    // Two images back to back, a raw 8-bit 2 x 1 and then a plain 16-bit 1 x 2, so the second read
    // must start exactly where the first raster ended.
    write_bytes(dir.file("two.pgm"),
                pgm_bytes(2, 1, 255, {1, 2}) + pgm_bytes(1, 2, 65535, {300, 65535}, true));
    StdinFrom input(open(dir.file("two.pgm").c_str(), O_RDONLY));
    PLANE first = load(nullptr);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.values(), (std::vector<float>{1, 2}));
    PLANE second = load(nullptr);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(second.naxes[0], 1);
    EXPECT_EQ(second.values(), (std::vector<float>{300, 65535}));
    EXPECT_EQ(load(nullptr).status, 2);
    // Reading standard input must leave descriptor 0 open, and F_GETFD returns -1 on a closed
    // descriptor.
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input was closed";
}

// On a pipe the size is unknown, so a header is held to a pixel cap.
TEST(pgm_test, stream_refuses_raster_above_the_cap)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string bytes = pgm_bytes(2, 1, 255, {5, 6}) + "P5\n20000 20000\n255\n";
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    // Closing the write end lets the reader see end of input. The few bytes fit in the pipe
    // buffer, so the write above does not block.
    close(fds[1]);
    StdinFrom input(fds[0]);
    PLANE small = load(nullptr);
    ASSERT_EQ(small.status, 0);
    EXPECT_EQ(small.values(), (std::vector<float>{5, 6}));
    EXPECT_EQ(load(nullptr).status, 2);
}

}  // namespace
