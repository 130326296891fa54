/*
 * Tests for a sliding window of frames. init_frameaverage makes a window of 2*half+1 slots for
 * frames of a given size. next_frame puts a malloc'ed frame into slot 0, moves older frames toward
 * the end, and keeps a running per-pixel sum. Once a frame has gone past the last slot it is
 * freed. difference_frame, maxhold_frame and median_frame each return a new plane that the caller
 * frees with free. The tests never free a frame after handing it to next_frame, so the window
 * takes ownership of it.
 */
#include "video/video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Six pixels keep every expected value small enough to work out by hand.
const int W = 3, H = 2, N = W * H;

// A malloc'ed W x H frame whose pixel p holds value * (p + 1).
float *frame_of(float value)
{
    // Each frame comes from malloc because the window frees frames as they leave it.
    auto *f = static_cast<float *>(malloc(N * sizeof(float)));
    for (int p = 0; p < N; p++)
        f[p] = value * (float)(p + 1);
    return f;
}

using WINDOW = std::unique_ptr<FRAMEAVERAGE, decltype(&free_frameaverage)>;
using PLANE = std::unique_ptr<float, decltype(&free)>;

// The window is 2*half+1 frames long, so a half of 15 gives 31 slots.
WINDOW window_of(int half)
{
    // The deleter releases the window even when an ASSERT ends the test early.
    return WINDOW(init_frameaverage(half, W, H), free_frameaverage);
}

TEST(video_test, init_sets_an_empty_odd_window)
{
    WINDOW fa = window_of(15);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->window, 31);
    EXPECT_EQ(fa->width, W);
    EXPECT_EQ(fa->height, H);
    for (int k = 0; k < 31; k++)
        EXPECT_EQ(fa->frames[k], nullptr);
    for (int p = 0; p < N; p++)
        EXPECT_EQ(fa->sum[p], 0.0f);
}

TEST(video_test, init_refuses_unusable_sizes)
{
    struct CASE {
        const char *reason;
        int half, width, height;
    } cases[] = {
        {"negative half width", -1, W, H},
        {"window longer than an int", 1 << 30, W, H},
        {"zero width", 0, 0, H},
        {"negative height", 0, W, -4},
    };
    for (const CASE &c : cases)
        EXPECT_EQ(init_frameaverage(c.half, c.width, c.height), nullptr) << c.reason;
}

TEST(video_test, window_of_31_gives_first_difference_at_the_16th_frame)
{
    WINDOW fa = window_of(15);
    // After i frames, slot 15 is still empty, so the difference is null until the 16th frame
    // reaches slot 15.
    for (int i = 1; i <= 15; i++) {
        next_frame(fa.get(), frame_of((float)i));
        EXPECT_EQ(difference_frame(fa.get(), 15), nullptr) << "after frame " << i;
    }
    next_frame(fa.get(), frame_of(16.0f));
    PLANE diff(difference_frame(fa.get(), 15), free);
    ASSERT_NE(diff, nullptr);
    // Frame 1 against (frames 1..16) / 31: the divisor is the full window.
    for (int p = 0; p < N; p++) {
        // Frames 1..16 add up to 136 times the pixel's factor, so pixel 0 expects 1 - 136/31,
        // about -3.39.
        float sum = 136.0f * (float)(p + 1);
        EXPECT_EQ(diff.get()[p], 1.0f * (float)(p + 1) - sum / 31.0f) << p;
    }
}

TEST(video_test, frames_leave_the_window_oldest_first)
{
    WINDOW fa = window_of(15);
    std::vector<float *> fed;
    // A window of 31 keeps frames 10..40, with frame 40 in slot 0, so slot k holds fed[39 - k].
    for (int i = 1; i <= 40; i++) {
        fed.push_back(frame_of((float)i));
        next_frame(fa.get(), fed.back());
    }
    // Slots hold frames 40 down to 10; frames 1..9 were freed (the leak and
    // use-after-free checks of the sanitizers watch that).
    for (int k = 0; k < 31; k++)
        EXPECT_EQ(fa->frames[k], fed[39 - k]) << "slot " << k;
    // Frames 10 to 40 add up to 31 * 25 = 775.
    for (int p = 0; p < N; p++)
        EXPECT_EQ(fa->sum[p], 775.0f * (float)(p + 1)) << "sum of 10..40 at " << p;
}

TEST(video_test, difference_slot_bounds)
{
    // A half of 2 gives 5 slots. With one frame fed, only slot 0 is filled, slots 1..4 are empty,
    // and -1 and 5 are out of range.
    WINDOW fa = window_of(2);
    next_frame(fa.get(), frame_of(1.0f));
    struct CASE {
        const char *reason;
        int slot;
        bool plane;
    } cases[] = {
        {"below the window", -1, false},
        {"one past the last slot", 5, false},
        {"empty slot", 1, false},
        {"newest frame", 0, true},
    };
    for (const CASE &c : cases) {
        PLANE diff(difference_frame(fa.get(), c.slot), free);
        EXPECT_EQ(diff != nullptr, c.plane) << c.reason;
    }
}

TEST(video_test, window_of_one_always_differs_by_zero)
{
    // In a window of one, each new frame replaces the last one, so the sum equals the frame and
    // frame - sum/1 is zero.
    WINDOW fa = window_of(0);
    ASSERT_EQ(fa->window, 1);
    for (float v : {3.0f, -7.5f, 1000.0f}) {
        next_frame(fa.get(), frame_of(v));
        PLANE diff(difference_frame(fa.get(), 0), free);
        ASSERT_NE(diff, nullptr);
        for (int p = 0; p < N; p++) {
            EXPECT_EQ(diff.get()[p], 0.0f);
            EXPECT_EQ(fa->sum[p], v * (float)(p + 1)) << "only the newest frame is summed";
        }
    }
}

TEST(video_test, maxhold_is_floored_at_zero)
{
    // A half of 1 gives 3 slots. After the third frame, pixel 0 holds -2, -1 and -1, so its
    // floored maximum is 0.
    WINDOW fa = window_of(1);
    PLANE empty(maxhold_frame(fa.get()), free);
    for (int p = 0; p < N; p++)
        EXPECT_EQ(empty.get()[p], 0.0f) << "no frame held";
    next_frame(fa.get(), frame_of(-2.0f));
    next_frame(fa.get(), frame_of(-1.0f));
    PLANE negative(maxhold_frame(fa.get()), free);
    for (int p = 0; p < N; p++)
        EXPECT_EQ(negative.get()[p], 0.0f) << "negative everywhere";
    float *mixed = frame_of(-1.0f);
    mixed[2] = 42.0f;
    next_frame(fa.get(), mixed);
    PLANE held(maxhold_frame(fa.get()), free);
    EXPECT_EQ(held.get()[2], 42.0f);
    EXPECT_EQ(held.get()[0], 0.0f);
}

TEST(video_test, median_frame_resists_an_outlier_and_leaves_frames_alone)
{
    // A half of 2 gives 5 slots. The values 10, 11, 500, 9 and 10 have median 10, while their mean
    // is 540/5 = 108.
    WINDOW fa = window_of(2);
    PLANE none(median_frame(fa.get()), free);
    EXPECT_TRUE(std::isnan(none.get()[0])) << "no frame held";
    for (float v : {10.0f, 11.0f, 500.0f, 9.0f, 10.0f})
        next_frame(fa.get(), frame_of(v));
    PLANE robust(median_frame(fa.get()), free);
    ASSERT_NE(robust, nullptr);
    for (int p = 0; p < N; p++) {
        float scale = (float)(p + 1);
        EXPECT_GT(robust.get()[p], 9.0f * scale);
        EXPECT_LT(robust.get()[p], 20.0f * scale) << "plain mean would be 108";
    }
    // Slot 0 holds the last frame fed, so the feeding order reads backwards. This check shows that
    // median_frame does not sort the frames in place.
    float order[] = {10.0f, 9.0f, 500.0f, 11.0f, 10.0f};  // newest first
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(fa->frames[k][0], order[k]) << "slot " << k << " untouched";
}

}  // namespace

namespace {

// Two windows fed the same frames of 7 x 5 (an odd count, so the four-lane
// loop has a tail) with a NaN and a negative spike: the one-pass step must
// leave the same sum and find the maximum that a scan of difference_frame's
// plane finds, in every slot, including while the window fills.
TEST(video_test, one_pass_step_matches_difference_frame_and_a_scan)
{
    const int w = 7, h = 5, n = w * h;
    std::unique_ptr<FRAMEAVERAGE, decltype(&free_frameaverage)>
        plain(init_frameaverage(2, w, h), free_frameaverage),
        fused(init_frameaverage(2, w, h), free_frameaverage);
    for (int f = 0; f < 9; f++) {
        auto *a = static_cast<float *>(malloc(n * sizeof(float)));
        for (int p = 0; p < n; p++)
            a[p] = (float)((p * 37 + f * 11) % 23) * 0.7f;
        if (f == 3)
            a[n - 1] = NAN;
        if (f == 5)
            a[2] = -500.0f;
        auto *b = static_cast<float *>(malloc(n * sizeof(float)));
        // The second window needs its own copy because each window owns, and later frees, the
        // frame it is given.
        memcpy(b, a, n * sizeof(float));
        // For f = 0..8 this gives -1, 0, 1, 2, 3, 4, -1, 0, 1. That covers an out-of-range slot
        // and slots that are still empty.
        int slot = f % 6 - 1;  // -1 and 5 are outside the window of 5
        next_frame(plain.get(), a);
        float got = next_frame_max_difference(fused.get(), b, slot);
        // NaN never equals itself, so two NaN sums count as a match.
        for (int p = 0; p < n; p++)
            ASSERT_TRUE(plain->sum[p] == fused->sum[p] ||
                        (std::isnan(plain->sum[p]) && std::isnan(fused->sum[p])))
                << f << " " << p;
        PLANE diff(difference_frame(plain.get(), slot), free);
        // When the slot is out of range or still empty, the one-pass step has to return NaN.
        if (diff == nullptr) {
            EXPECT_TRUE(std::isnan(got)) << f;
            continue;
        }
        // The scan starts below any difference these frames can give. A NaN difference never wins
        // a > comparison, so the scan skips it.
        float m = -1e8f;
        for (int p = 0; p < n; p++)
            if (diff.get()[p] > m)
                m = diff.get()[p];
        // The comparison is exact: both paths must give bit-identical maxima.
        EXPECT_EQ(got, m) << "frame " << f << " slot " << slot;
    }
}

}  // namespace
