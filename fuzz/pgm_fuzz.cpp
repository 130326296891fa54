// load_pgm on arbitrary bytes, from a named file and as a stream of images
// on standard input read until the first failure.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = pkfuzz::input_file(data, size);
    load_one(path);

    // Standard input is the same in-memory file, read from its start.
    static bool on_stdin = dup2(pkfuzz::input_fd(), 0) == 0;
    if (!on_stdin)
        abort();
    rewind(stdin);
    for (int k = 0; k < 16 && load_one(nullptr); k++) {
    }
    return 0;
}
