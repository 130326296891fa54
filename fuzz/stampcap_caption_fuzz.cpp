// stampcap's caption file reading on arbitrary bytes: the line count that
// sizes the band and the lines drawn into it, by the very reader the tool
// runs, from its folder.
#include <gd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "stampcap/caption.h"

// Canvases taller than this only measure libgd's fill speed.
static const int max_fuzzed_lines = 512;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    FILE *caption = fopen(pkfuzz::input_file(data, size), "r");
    if (caption == nullptr)
        abort();
    int lines = countlines(caption);
    if (lines < 0 || (size_t)lines > size)
        abort();
    if (lines <= max_fuzzed_lines) {
        const int picture_rows = 4;
        gdImagePtr canvas =
            gdImageCreateTrueColor(32, picture_rows + caption_row_height * lines + 1);
        if (canvas == nullptr)
            abort();
        draw_caption(canvas, caption, picture_rows, lines);
        gdImageDestroy(canvas);
    }
    fclose(caption);
    return 0;
}
