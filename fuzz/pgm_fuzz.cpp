// load_pgm on arbitrary bytes, from a named file and as a stream of images
// on standard input read until the first failure; load_pgm_samples on the
// file gives the same size, status, reason and values.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "jpegimg/pgm.h"

// Touches the last pixel, so a plane shorter than naxes says shows up under
// AddressSanitizer.
static bool load_one(const char *path)
{
    long naxes[2] = {0, 0};
    int status = -1;
    float *plane = load_pgm(path, naxes, &status);
    if (plane != nullptr) {
        volatile float last = plane[naxes[0] * naxes[1] - 1];
        (void)last;
    }
    free(plane);
    if ((plane != nullptr) != (status == 0))
        abort();
    return plane != nullptr;
}

static void compare_samples(const char *path)
{
    long naxes[2] = {0, 0}, sizes[2] = {0, 0};
    int status = -1, sample_status = -1;
    std::string why, sample_why;
    float *plane = load_pgm_explained(path, naxes, &status, &why);
    uint16_t *samples = load_pgm_samples(path, sizes, &sample_status, &sample_why, nullptr, 0);
    if ((plane == nullptr) != (samples == nullptr) || status != sample_status ||
        why != sample_why || naxes[0] != sizes[0] || naxes[1] != sizes[1])
        abort();
    for (long p = 0; plane != nullptr && p < naxes[0] * naxes[1]; p++)
        if (plane[p] != (float)samples[p])
            abort();
    free(plane);
    free(samples);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = pkfuzz::input_file(data, size);
    load_one(path);
    compare_samples(path);

    // Standard input is the same in-memory file, read from its start.
    static bool on_stdin = dup2(pkfuzz::input_fd(), 0) == 0;
    if (!on_stdin)
        abort();
    rewind(stdin);
    for (int k = 0; k < 16 && load_one(nullptr); k++) {
    }
    return 0;
}
