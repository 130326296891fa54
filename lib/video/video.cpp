#include "video/video.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "imgcore/combine.h"

namespace {

long pixel_count(const FRAMEAVERAGE *fa)
{
    return (long)fa->width * (long)fa->height;
}

float *new_plane(const FRAMEAVERAGE *fa)
{
    return static_cast<float *>(malloc((size_t)pixel_count(fa) * sizeof(float)));
}

}  // namespace

FRAMEAVERAGE *init_frameaverage(int half, int width, int height)
{
    if (half < 0 || half > (INT_MAX - 1) / 2 || width < 1 || height < 1)
        return nullptr;
    auto *fa = static_cast<FRAMEAVERAGE *>(malloc(sizeof(FRAMEAVERAGE)));
    if (fa == nullptr)
        return nullptr;
    fa->window = 2 * half + 1;
    fa->width = width;
    fa->height = height;
    fa->frames = static_cast<float **>(calloc((size_t)fa->window, sizeof(float *)));
    fa->sum = static_cast<float *>(calloc((size_t)pixel_count(fa), sizeof(float)));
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
    for (int k = fa->window - 1; k > 0; k--)
        fa->frames[k] = fa->frames[k - 1];
    fa->frames[0] = frame;
    return 0;
}

float *difference_frame(FRAMEAVERAGE *fa, int slot)
{
    if (slot < 0 || slot >= fa->window || fa->frames[slot] == nullptr)
        return nullptr;
    float *out = new_plane(fa);
    if (out == nullptr)
        return nullptr;
    const float *frame = fa->frames[slot], *sum = fa->sum;
    float window = (float)fa->window;
    long n = pixel_count(fa);
    for (long p = 0; p < n; p++)
        out[p] = frame[p] - sum[p] / window;
    return out;
}

float *maxhold_frame(FRAMEAVERAGE *fa)
{
    float *out = new_plane(fa);
    if (out == nullptr)
        return nullptr;
    long n = pixel_count(fa);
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
    float *out = new_plane(fa);
    if (out == nullptr)
        return nullptr;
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
