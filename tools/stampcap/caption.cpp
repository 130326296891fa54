#include "caption.h"

#include <gdfontmb.h>

#include <cstring>

static const int caption_buffer = 1000;  // a longer line is read as several

int countlines(FILE *f)
{
    char buf[caption_buffer];
    int lines = 0;
    while (fgets(buf, sizeof buf, f) != nullptr)
        lines++;
    rewind(f);
    return lines;
}

// A caption written on another system ends its lines with a carriage return
// too.
static void chop_line_end(char *text)
{
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    if (n > 0 && text[n - 1] == '\r')
        text[--n] = '\0';
}

void draw_caption(gdImagePtr canvas, FILE *caption, int top, int lines)
{
    char buf[caption_buffer];
    for (int k = 0; k < lines && fgets(buf, sizeof buf, caption) != nullptr; k++) {
        chop_line_end(buf);
        gdImageString(canvas, gdFontGetMediumBold(), 5, top + caption_row_height * k,
                      reinterpret_cast<unsigned char *>(buf), 0x000000);
    }
}
