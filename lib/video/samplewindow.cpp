#include "video/samplewindow.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imgcore/plane.h"
#include "imgcore/vectors.h"

// The wide vectors below never cross a call that is not inlined (each
// helper is always inlined), so the ABI notes about passing them do not
// apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

long pixel_count(const SAMPLEWINDOW *w)
{
    return (long)w->width * (long)w->height;
}

typedef float FLOAT4 __attribute__((vector_size(16)));

FLOAT4 load4(const float *p)
{
    FLOAT4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Eight samples as two float lanes of four. SSE2's unpack and convert do it
// in three instructions where the compiler's own conversion goes sample by
// sample.
void load8(const uint16_t *p, FLOAT4 *lo, FLOAT4 *hi)
{
#ifdef __SSE2__
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i zero = _mm_setzero_si128();
    *lo = (FLOAT4)_mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
    *hi = (FLOAT4)_mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero));
#else
    for (int k = 0; k < 4; k++) {
        (*lo)[k] = (float)p[k];
        (*hi)[k] = (float)p[k + 4];
    }
#endif
}

// The running sum's step and the largest difference over the first pixels
// of a frame, L at a time, for the processors with vectors wider than
// SSE2's: sum = (sum - gone) + frame (sum + frame when nothing leaves) and
// the largest mid - sum / window, as the four-lane loop takes them. Sets
// *done to the pixels taken.
template <int L>
struct LANES_OF {
    typedef float F __attribute__((vector_size(L * sizeof(float))));
    typedef uint16_t U __attribute__((vector_size(L * sizeof(uint16_t))));
};

// L samples as floats. Inlined always, as everything that handles the wide
// vectors: a call would pass them in the caller's registers of its own width.
template <int L>
inline __attribute__((always_inline)) typename LANES_OF<L>::F samples(const uint16_t *p)
{
    typename LANES_OF<L>::U u;
    memcpy(&u, p, sizeof u);
    return __builtin_convertvector(u, typename LANES_OF<L>::F);
}

template <int L>
inline __attribute__((always_inline)) float wide_difference(float *sum, const uint16_t *gone,
                                                            const uint16_t *frame,
                                                            const uint16_t *mid, bool has_leaving,
                                                            float window, long n, long *done)
{
    typedef typename LANES_OF<L>::F FV;
    FV lanes = FV{} - 1e8f, w = FV{} + window;
    long p = 0;
    for (; p + L <= n; p += L) {
        FV s;
        memcpy(&s, sum + p, sizeof s);
        FV out = has_leaving ? (s - samples<L>(gone + p)) + samples<L>(frame + p)
                             : s + samples<L>(frame + p);
        memcpy(sum + p, &out, sizeof out);
        FV d = samples<L>(mid + p) - out / w;
        lanes = d > lanes ? d : lanes;
    }
    float m = -1e8f;
    for (int k = 0; k < L; k++)
        m = lanes[k] > m ? lanes[k] : m;
    *done = p;
    return m;
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) float difference_16(
    float *sum, const uint16_t *gone, const uint16_t *frame, const uint16_t *mid,
    bool has_leaving, float window, long n, long *done)
{
    return wide_difference<16>(sum, gone, frame, mid, has_leaving, window, n, done);
}

__attribute__((target("avx2"))) float difference_8(float *sum, const uint16_t *gone,
                                                   const uint16_t *frame, const uint16_t *mid,
                                                   bool has_leaving, float window, long n,
                                                   long *done)
{
    return wide_difference<8>(sum, gone, frame, mid, has_leaving, window, n, done);
}

// The same with SSE2's four lanes, eight samples a step.
float difference_4(float *sum, const uint16_t *gone, const uint16_t *frame, const uint16_t *mid,
                   bool has_leaving, float window, long n, long *done)
{
    FLOAT4 lanes = {-1e8f, -1e8f, -1e8f, -1e8f}, w4 = {window, window, window, window};
    long p = 0;
    for (; p + 8 <= n; p += 8) {
        FLOAT4 gone4[2], frame4[2], mid4[2];
        load8(gone + p, &gone4[0], &gone4[1]);
        load8(frame + p, &frame4[0], &frame4[1]);
        load8(mid + p, &mid4[0], &mid4[1]);
        for (int h = 0; h < 2; h++) {
            FLOAT4 s = load4(sum + p + 4 * h);
            FLOAT4 out = has_leaving ? (s - gone4[h]) + frame4[h] : s + frame4[h];
            memcpy(sum + p + 4 * h, &out, sizeof out);
            FLOAT4 d = mid4[h] - out / w4;
            lanes = d > lanes ? d : lanes;
        }
    }
    float m = -1e8f;
    for (int k = 0; k < 4; k++)
        m = lanes[k] > m ? lanes[k] : m;
    *done = p;
    return m;
}

// Moves every frame one slot on and puts frame into slot 0; returns the
// frame that left the last slot.
uint16_t *shift_in(SAMPLEWINDOW *w, uint16_t *frame)
{
    uint16_t *leaving = w->frames[w->window - 1];
    for (int k = w->window - 1; k > 0; k--)
        w->frames[k] = w->frames[k - 1];
    w->frames[0] = frame;
    return leaving;
}

}  // namespace

SAMPLEWINDOW *init_samplewindow(int half, int width, int height)
{
    if (half < 0 || half > (INT_MAX - 1) / 2 || width < 1 || height < 1)
        return nullptr;
    auto *w = static_cast<SAMPLEWINDOW *>(malloc(sizeof(SAMPLEWINDOW)));
    if (w == nullptr)
        return nullptr;
    w->window = 2 * half + 1;
    w->width = width;
    w->height = height;
    w->frames = static_cast<uint16_t **>(calloc((size_t)w->window, sizeof(uint16_t *)));
    w->sum = new_plane(pixel_count(w), true);
    if (w->frames == nullptr || w->sum == nullptr) {
        free(w->frames);
        free(w->sum);
        free(w);
        return nullptr;
    }
    return w;
}

uint16_t *next_samples(SAMPLEWINDOW *w, uint16_t *frame)
{
    float *sum = w->sum;
    long n = pixel_count(w);
    uint16_t *leaving = shift_in(w, frame);
    // (sum - leaving) + frame, in the float window's order.
    if (leaving != nullptr) {
        for (long p = 0; p < n; p++)
            sum[p] = (sum[p] - (float)leaving[p]) + (float)frame[p];
    } else {
        for (long p = 0; p < n; p++)
            sum[p] += (float)frame[p];
    }
    return leaving;
}

uint16_t *next_samples_max_difference(SAMPLEWINDOW *w, uint16_t *frame, int slot, float *max)
{
    uint16_t *leaving = shift_in(w, frame);
    bool valid = slot >= 0 && slot < w->window && w->frames[slot] != nullptr;
    // Without a difference to take, the frame itself stands in for the
    // middle one; its result is not used.
    const uint16_t *mid = valid ? w->frames[slot] : frame;
    const uint16_t *gone = leaving != nullptr ? leaving : frame;
    bool has_leaving = leaving != nullptr;
    float *sum = w->sum;
    long n = pixel_count(w), p = 0;
    float window = (float)w->window;
    // As many lanes at a time as the processor takes; the largest value does
    // not depend on the order in which the lanes meet.
    int bits = vector_bits();
    auto lanes = bits == 512 ? difference_16 : bits == 256 ? difference_8 : difference_4;
    float m = lanes(sum, gone, frame, mid, has_leaving, window, n, &p);
    for (; p < n; p++) {
        sum[p] = has_leaving ? (sum[p] - (float)gone[p]) + (float)frame[p]
                             : sum[p] + (float)frame[p];
        float d = (float)mid[p] - sum[p] / window;
        m = d > m ? d : m;
    }
    *max = valid ? m : NAN;
    return leaving;
}

float *samples_maxhold(const SAMPLEWINDOW *w)
{
    long n = pixel_count(w);
    float *out = new_plane(n, true);
    if (out == nullptr)
        return nullptr;
    for (int k = 0; k < w->window; k++) {
        const uint16_t *frame = w->frames[k];
        if (frame == nullptr)
            continue;
        for (long p = 0; p < n; p++)
            if ((float)frame[p] > out[p])
                out[p] = (float)frame[p];
    }
    return out;
}

float *samples_plane(const SAMPLEWINDOW *w, int slot)
{
    if (slot < 0 || slot >= w->window || w->frames[slot] == nullptr)
        return nullptr;
    long n = pixel_count(w);
    float *out = new_plane(n);
    if (out == nullptr)
        return nullptr;
    const uint16_t *frame = w->frames[slot];
    for (long p = 0; p < n; p++)
        out[p] = (float)frame[p];
    return out;
}

void free_samplewindow(SAMPLEWINDOW *w)
{
    if (w == nullptr)
        return;
    for (int k = 0; k < w->window; k++)
        free(w->frames[k]);
    free(w->frames);
    free(w->sum);
    free(w);
}
