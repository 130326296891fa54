// An image plane for library tests: its size and its pixels in one value,
// so a test builds an image whose answer is known in a few lines and hands
// data() and naxes to the library.
#pragma once

#include <vector>

namespace pktest {

struct FRAME {
    long naxes[2];
    std::vector<float> p;
    FRAME(long w, long h, float v = 0.0f) : naxes{w, h}, p(w * h, v) {}
    float &at(long x, long y) { return p[x + y * naxes[0]]; }
    float *data() { return p.data(); }
    // The sum of every pixel, in double.
    double total() const
    {
        double s = 0;
        for (float v : p)
            s += v;
        return s;
    }
};

}  // namespace pktest
