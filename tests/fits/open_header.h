// A small image written with chosen header cards and opened read-only, for
// the tests of the WCS queries and the caption.
#pragma once

#include <fitsio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace fitstest {

using CARDS = std::vector<std::string>;

class HEADER {
public:
    HEADER(long width, long height, const CARDS &cards)
    {
        std::string path = dir_.file("header.fit");
        pktest::write_fits(path, BYTE_IMG, width, height, std::vector<float>(width * height), cards);
        int status = 0;
        ffopen(&f_, path.c_str(), READONLY, &status);
        EXPECT_EQ(status, 0) << "opening " << path;
    }
    ~HEADER()
    {
        int status = 0;
        if (f_ != nullptr)
            ffclos(f_, &status);
    }
    HEADER(const HEADER &) = delete;
    HEADER &operator=(const HEADER &) = delete;
    fitsfile *f() const { return f_; }

private:
    pktest::TempDir dir_;
    fitsfile *f_ = nullptr;
};

}  // namespace fitstest
