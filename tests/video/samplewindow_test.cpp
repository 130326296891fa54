#include "video/samplewindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imgcore/vectors.h"
#include "video/video.h"

namespace {

using PLANE = std::unique_ptr<float, decltype(&free)>;

// A frame of 16-bit samples and the same frame as floats, from a seed.
struct FRAMEPAIR {
    uint16_t *samples;
    float *floats;
};

FRAMEPAIR make_frame(int n, unsigned seed, unsigned top)
{
    FRAMEPAIR f{static_cast<uint16_t *>(malloc(n * sizeof(uint16_t))),
                static_cast<float *>(malloc(n * sizeof(float)))};
    for (int p = 0; p < n; p++) {
        seed = seed * 1664525u + 1013904223u;
        f.samples[p] = (uint16_t)((seed >> 8) % (top + 1));
        f.floats[p] = (float)f.samples[p];
    }
    return f;
}

// The sample window against the float window over a stream: every sum,
// difference maximum, maximum-hold and held frame the same to the bit. A
// window of 301 frames of values up to 65535 has sums that float rounds,
// which must round alike; 61 pixels leave a tail past the blocks of eight
// and sixteen. Every width of vector the processor has gives the same.
TEST(samplewindow_test, equals_the_float_window_bit_for_bit)
{
    struct CASE {
        int half, frames;
        unsigned top;
    } cases[] = {{2, 12, 255}, {15, 40, 65535}, {150, 320, 65535}};
    const int w = 61, h = 1, n = w * h;
    for (int bits : {128, 256, 512}) {
        if (set_vector_bits(bits) != bits)
            continue;  // the processor has no vectors this wide
        for (const CASE &c : cases) {
            std::unique_ptr<FRAMEAVERAGE, decltype(&free_frameaverage)> floats(
                init_frameaverage(c.half, w, h), free_frameaverage);
            std::unique_ptr<SAMPLEWINDOW, decltype(&free_samplewindow)> samples(
                init_samplewindow(c.half, w, h), free_samplewindow);
            ASSERT_NE(samples, nullptr);
            for (int f = 0; f < c.frames; f++) {
                FRAMEPAIR pair = make_frame(n, 17u * f + c.half, c.top);
                float want = NAN, got = NAN;
                uint16_t *left = nullptr;
                if (f % 3 == 0) {
                    next_frame(floats.get(), pair.floats);
                    left = next_samples(samples.get(), pair.samples);
                } else {
                    want = next_frame_max_difference(floats.get(), pair.floats, c.half);
                    left = next_samples_max_difference(samples.get(), pair.samples, c.half, &got);
                }
                EXPECT_EQ(left != nullptr, f >= 2 * c.half + 1);
                free(left);
                ASSERT_EQ(memcmp(floats->sum, samples->sum, n * sizeof(float)), 0)
                    << f << ", " << bits << " bits";
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got)) << f;
                else
                    EXPECT_EQ(want, got) << f;
            }
            PLANE a(maxhold_frame(floats.get()), free), b(samples_maxhold(samples.get()), free);
            EXPECT_EQ(memcmp(a.get(), b.get(), n * sizeof(float)), 0);
            PLANE held(samples_plane(samples.get(), c.half), free);
            EXPECT_EQ(memcmp(held.get(), floats->frames[c.half], n * sizeof(float)), 0);
            EXPECT_EQ(samples_plane(samples.get(), 2 * c.half + 1), nullptr);
        }
    }
    set_vector_bits(0);
}

TEST(samplewindow_test, refuses_what_the_float_window_refuses)
{
    EXPECT_EQ(init_samplewindow(-1, 4, 4), nullptr);
    EXPECT_EQ(init_samplewindow(1, 0, 4), nullptr);
    EXPECT_EQ(init_samplewindow(1, 4, 0), nullptr);
    std::unique_ptr<SAMPLEWINDOW, decltype(&free_samplewindow)> w(init_samplewindow(1, 2, 2),
                                                                  free_samplewindow);
    auto *frame = static_cast<uint16_t *>(calloc(4, sizeof(uint16_t)));
    float max = 0.0f;
    // A slot outside the window gives no maximum; the frame is taken all the same.
    EXPECT_EQ(next_samples_max_difference(w.get(), frame, 3, &max), nullptr);
    EXPECT_TRUE(std::isnan(max));
    EXPECT_EQ(w->frames[0], frame);
}

}  // namespace
