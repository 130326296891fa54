/*
 * Keeps a sliding window of the latest float frames together with their element-wise running sum,
 * and derives per-pixel planes from it. init_frameaverage allocates the slots and the sum.
 * next_frame and next_frame_max_difference shift the held frames one slot towards the end, take
 * the leaving frame out of the sum and free it, and add the new frame to the sum.
 * difference_frame, maxhold_frame and median_frame only read the frames and the sum.
 * free_frameaverage releases everything, including the frames the window took over.
 */
#include "video/video.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "imgcore/combine.h"
#include "imgcore/plane.h"

namespace {

long pixel_count(const FRAMEAVERAGE *fa)
{
    // Both sides are widened to long before multiplying, so the product is not formed in int.
    return (long)fa->width * (long)fa->height;
}


}  // namespace

FRAMEAVERAGE *init_frameaverage(int half, int width, int height)
{
    // The bound keeps 2 x half + 1 within INT_MAX; for example, half = 2 gives a window of 5.
    if (half < 0 || half > (INT_MAX - 1) / 2 || width < 1 || height < 1)
        return nullptr;
    auto *fa = static_cast<FRAMEAVERAGE *>(malloc(sizeof(FRAMEAVERAGE)));
    if (fa == nullptr)
        return nullptr;
    fa->window = 2 * half + 1;
    fa->width = width;
    fa->height = height;
    // calloc leaves every slot null, which the shifts and frees below read as empty.
    fa->frames = static_cast<float **>(calloc((size_t)fa->window, sizeof(float *)));
    fa->sum = new_plane(pixel_count(fa), true);
    // Either allocation may have failed alone; freeing both is harmless because free ignores null.
    if (fa->frames == nullptr || fa->sum == nullptr) {
        free(fa->frames);
        free(fa->sum);
        free(fa);
        return nullptr;
    }
    return fa;
}

int next_frame(FRAMEAVERAGE *fa, float *frame)
{
    long n = pixel_count(fa);
    float *sum = fa->sum;
    // This is still null until window frames have been taken over, so nothing is subtracted while
    // the window fills.
    float *leaving = fa->frames[fa->window - 1];
    // One pass over the sum instead of two: the same two float operations
    // in the same order, so the sum is exactly what two passes give.
    if (leaving != nullptr) {
        for (long p = 0; p < n; p++)
            sum[p] = (sum[p] - leaving[p]) + frame[p];
        free(leaving);
    } else {
        for (long p = 0; p < n; p++)
            sum[p] += frame[p];
    }
    // The loop walks from the end downwards, so each slot is copied on before it is overwritten.
    for (int k = fa->window - 1; k > 0; k--)
        fa->frames[k] = fa->frames[k - 1];
    fa->frames[0] = frame;
    return 0;
}

float *difference_frame(FRAMEAVERAGE *fa, int slot)
{
    if (slot < 0 || slot >= fa->window || fa->frames[slot] == nullptr)
        return nullptr;
    float *out = new_plane(pixel_count(fa));
    if (out == nullptr)
        return nullptr;
    const float *frame = fa->frames[slot], *sum = fa->sum;
    // The divisor is always the full window, so with 2 of 5 slots filled the mean is the sum
    // divided by 5.
    float window = (float)fa->window;
    long n = pixel_count(fa);
    for (long p = 0; p < n; p++)
        out[p] = frame[p] - sum[p] / window;
    return out;
}

namespace {

typedef float FLOAT4 __attribute__((vector_size(16)));

FLOAT4 load4(const float *p)
{
    FLOAT4 v;
    // memcpy loads four floats from any alignment; a direct cast would require 16-byte alignment.
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

float next_frame_max_difference(FRAMEAVERAGE *fa, float *frame, int slot)
{
    float *leaving = fa->frames[fa->window - 1];
    for (int k = fa->window - 1; k > 0; k--)
        fa->frames[k] = fa->frames[k - 1];
    fa->frames[0] = frame;
    bool valid = slot >= 0 && slot < fa->window && fa->frames[slot] != nullptr;
    // Without a difference to take, the frame itself stands in for the
    // middle one; its result is not used.
    const float *mid = valid ? fa->frames[slot] : frame;
    // gone is only read when has_leaving is true; frame is there only to give the pointer a value.
    const float *gone = leaving != nullptr ? leaving : frame;
    bool has_leaving = leaving != nullptr;
    float *sum = fa->sum;
    long n = pixel_count(fa), p = 0;
    float window = (float)fa->window;
    // Four lanes at a time; the largest value does not depend on the order
    // in which the lanes meet.
    FLOAT4 lanes = {-1e8f, -1e8f, -1e8f, -1e8f}, w4 = {window, window, window, window};
    for (; p + 4 <= n; p += 4) {
        FLOAT4 s = load4(sum + p);
        // This is the same subtraction-then-addition order as next_frame, so the stored sum
        // matches it bit for bit.
        FLOAT4 out = has_leaving ? (s - load4(gone + p)) + load4(frame + p) : s + load4(frame + p);
        memcpy(sum + p, &out, sizeof out);
        FLOAT4 d = load4(mid + p) - out / w4;
        // This is a lane-wise maximum; the four lanes are folded into m after the loop.
        lanes = d > lanes ? d : lanes;
    }
    float m = -1e8f;
    for (int k = 0; k < 4; k++)
        m = lanes[k] > m ? lanes[k] : m;
    // This handles the n % 4 pixels left over; for n = 10, pixels 0 to 7 go through the vector
    // loop and 8 and 9 come here.
    for (; p < n; p++) {
        sum[p] = has_leaving ? (sum[p] - gone[p]) + frame[p] : sum[p] + frame[p];
        float d = mid[p] - sum[p] / window;
        m = d > m ? d : m;
    }
    // leaving is freed only after both loops, because gone may point to it.
    free(leaving);
    return valid ? m : NAN;
}

float *maxhold_frame(FRAMEAVERAGE *fa)
{
    float *out = new_plane(pixel_count(fa));
    if (out == nullptr)
        return nullptr;
    long n = pixel_count(fa);
    // The zero start is the floor: negative pixels and empty windows yield 0.
    for (long p = 0; p < n; p++)
        out[p] = 0.0f;
    for (int k = 0; k < fa->window; k++) {
        const float *frame = fa->frames[k];
        if (frame == nullptr)
            continue;
        for (long p = 0; p < n; p++)
            if (frame[p] > out[p])
                out[p] = frame[p];
    }
    return out;
}

float *median_frame(FRAMEAVERAGE *fa)
{
    float *out = new_plane(pixel_count(fa));
    if (out == nullptr)
        return nullptr;
    // Only non-null slots are kept, newest first, so the count passed on is the number of frames
    // actually held.
    std::vector<const float *> held;
    for (int k = 0; k < fa->window; k++)
        if (fa->frames[k] != nullptr)
            held.push_back(fa->frames[k]);
    std::vector<float> values(held.size());
    long n = pixel_count(fa);
    for (long p = 0; p < n; p++) {
        for (size_t k = 0; k < held.size(); k++)
            values[k] = held[k][p];
        out[p] = mean_removeoutliers((int)held.size(), values.data(), 0, 0);
    }
    return out;
}

void free_frameaverage(FRAMEAVERAGE *fa)
{
    if (fa == nullptr)
        return;
    for (int k = 0; k < fa->window; k++)
        free(fa->frames[k]);
    free(fa->frames);
    free(fa->sum);
    free(fa);
}
