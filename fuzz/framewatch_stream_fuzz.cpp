// framewatch's stream reading on arbitrary bytes: PGM frames one after the
// other on standard input (a stream of unknown length, as from a pipe), each
// entering a small frame window as in the watch loop, with the maximum-hold
// frame and its caption line once the window is full. The frames are read
// and named by the very reader the tool runs, from its folder; the steps
// that end the program (a frame of another size, an unreadable frame) end
// the input here instead. The frames go into 16-bit sample planes, the one
// that left the window reused for the next, as in the tool.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framewatch/stream.h"
#include "fuzz_input.h"
#include "imgcore/stats.h"
#include "video/samplewindow.h"

static const int fuzzed_half_window = 2;
static const int max_fuzzed_frames = 32;

static void window_full(SAMPLEWINDOW *fa, long naxes[2], int i)
{
    float *maximum = samples_maxhold(fa);
    if (maximum == nullptr)
        abort();
    float q[10];
    stats(maximum, naxes, q, 10);
    std::string line = frame_line(i, fa->window, 2459949.5 + i, q);
    if (line.empty() || line.size() > 999)
        abort();
    free(maximum);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    if (size == 0)
        return 0;
    std::vector<uint8_t> bytes(data, data + size);
    FILE *stream = fmemopen(bytes.data(), bytes.size(), "r");
    if (stream == nullptr)
        abort();
    FILE *saved = stdin;
    stdin = stream;

    SAMPLEWINDOW *fa = nullptr;
    uint16_t *spare = nullptr;  // the frame that left, read into as the tool does
    long first[2] = {0, 0};
    for (int i = 0; i < max_fuzzed_frames; i++) {
        long naxes[2] = {0, 0};
        bool end = false;
        std::string why;
        uint16_t *frame =
            read_frame_samples(nullptr, i, naxes, &end, &why, spare, first[0] * first[1]);
        if (frame == nullptr)
            break;
        if (frame == spare)
            spare = nullptr;
        volatile uint16_t last = frame[naxes[0] * naxes[1] - 1];
        (void)last;
        if (fa == nullptr) {
            fa = init_samplewindow(fuzzed_half_window, (int)naxes[0], (int)naxes[1]);
            if (fa == nullptr)
                abort();
            first[0] = naxes[0];
            first[1] = naxes[1];
        } else if (naxes[0] != first[0] || naxes[1] != first[1]) {
            free(frame);
            break;
        }
        float max = 0.0f;
        uint16_t *left = i >= fa->window
                             ? next_samples_max_difference(fa, frame, fuzzed_half_window, &max)
                             : next_samples(fa, frame);
        free(spare);
        spare = left;
        if (i + 1 >= fa->window)
            window_full(fa, naxes, i);
    }
    free_samplewindow(fa);
    free(spare);
    stdin = saved;
    fclose(stream);
    return 0;
}
