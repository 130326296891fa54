// The SER reader on arbitrary bytes: header, its checks, the time stamp
// trailer, frames at the edges of the frame range and the time stamp texts.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "fuzz_input.h"
#include "video/ser.h"

// Reads a frame and touches its last pixel, so a plane shorter than its
// header says shows up under AddressSanitizer.
static void read_frame(SERHDR *hdr, int index, FILE *stream)
{
    float *plane = read_SER_frame(hdr, index, stream);
    if (plane != nullptr) {
        volatile float last = plane[(int64_t)hdr->width * hdr->height - 1];
        (void)last;
    }
    free(plane);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *stream = fopen(pkfuzz::input_file(data, size), "r");
    if (stream == nullptr)
        abort();
    SERHDR hdr;
    if (read_SER_header(&hdr, stream) == 0) {
        SER_header_valid(&hdr);
        int64_t *stamps = read_SER_timestamps(&hdr, stream);
        int count = hdr.frame_count;
        for (int index : {0, 1, count - (count > INT_MIN), count, -1, INT_MAX})
            read_frame(&hdr, index, stream);
        char text[SER_TIMESTAMP_LEN];
        SER_timestamp(text, hdr.date_time);
        for (int i = 0; stamps != nullptr && i < hdr.frame_count && i < 16; i++)
            SER_timestamp(text, stamps[i]);
        free(stamps);
    }
    fclose(stream);
    return 0;
}
