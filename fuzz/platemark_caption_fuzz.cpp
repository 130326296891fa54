// platemark's caption file reading on arbitrary bytes: every line of the
// file appended to the caption, read again for the next picture. The tool's
// own source is compiled here with its main renamed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"

#define main platemark_main
#include "../tools/platemark/main.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    captfile = fopen(pkfuzz::input_file(data, size), "r");
    if (captfile == nullptr)
        abort();
    // Two pictures in a row get the same lines, each ending with a newline.
    std::string first, second;
    append_caption_file(&first);
    append_caption_file(&second);
    fclose(captfile);
    captfile = nullptr;
    if (first != second || (!first.empty() && first.back() != '\n'))
        abort();
    return 0;
}
