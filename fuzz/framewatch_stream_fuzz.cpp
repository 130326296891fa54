// framewatch's stream reading on arbitrary bytes: PGM frames one after the
// other on standard input (a stream of unknown length, as from a pipe), each
// entering a small frame window as in the watch loop, with the maximum-hold
// frame and its caption line once the window is full. The frames are read
// and named by the very reader the tool runs, from its folder; the steps
// that end the program (a frame of another size, an unreadable frame) end
// the input here instead.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framewatch/stream.h"
#include "fuzz_input.h"
#include "imgcore/stats.h"
#include "video/video.h"

static const int fuzzed_half_window = 2;
static const int max_fuzzed_frames = 32;

static void window_full(FRAMEAVERAGE *fa, long naxes[2], int i)
{
    float *maximum = maxhold_frame(fa);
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

    FRAMEAVERAGE *fa = nullptr;
    long first[2] = {0, 0};
    for (int i = 0; i < max_fuzzed_frames; i++) {
        long naxes[2] = {0, 0};
        bool end = false;
        float *frame = read_frame(nullptr, i, naxes, &end);
        if (frame == nullptr)
            break;
        volatile float last = frame[naxes[0] * naxes[1] - 1];
        (void)last;
        if (fa == nullptr) {
            fa = init_frameaverage(fuzzed_half_window, (int)naxes[0], (int)naxes[1]);
            if (fa == nullptr)
                abort();
            first[0] = naxes[0];
            first[1] = naxes[1];
        } else if (naxes[0] != first[0] || naxes[1] != first[1]) {
            free(frame);
            break;
        }
        if (i >= fa->window)
            next_frame_max_difference(fa, frame, fuzzed_half_window);
        else
            next_frame(fa, frame);
        if (i + 1 >= fa->window)
            window_full(fa, naxes, i);
    }
    free_frameaverage(fa);
    stdin = saved;
    fclose(stream);
    return 0;
}
