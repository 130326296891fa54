// platemark's caption file reading on arbitrary bytes: every line of the
// file appended to the caption, read again for the next picture, by the
// very reader the tool runs, from its folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platemark/caption_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    FILE *captfile = fopen(pkfuzz::input_file(data, size), "r");
    if (captfile == nullptr)
        abort();
    // Two pictures in a row get the same lines, each ending with a newline.
    std::string first, second;
    append_caption_file(captfile, &first);
    append_caption_file(captfile, &second);
    fclose(captfile);
    if (first != second || (!first.empty() && first.back() != '\n'))
        abort();
    return 0;
}
