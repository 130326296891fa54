/*
 * Appends each line of an open file to a caption, one newline each, then rewinds the file so the
 * next picture gets the same lines.
 */
#include "caption_file.h"

#include <sys/types.h>

#include <cstdlib>

#include "imgcore/text.h"

void append_caption_file(FILE *file, std::string *caption)
{
    char *line = nullptr;
    size_t room = 0;
    ssize_t len;
    while ((len = getline(&line, &room, file)) > 0) {
        // The newline is dropped so that a last line without one still ends with exactly one.
        if (line[len - 1] == '\n')
            line[len - 1] = '\0';
        *caption += format_text("%s\n", line);
    }
    free(line);
    rewind(file);
}
