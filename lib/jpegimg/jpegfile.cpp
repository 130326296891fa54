/*
 * Encodes a libgd canvas into a pending output opened by begin_output. It then commits that output
 * or abandons it, so the path changes only when every byte reached the file. libgd's diagnostics
 * are routed through report_gd_message and appear as whole lines on standard error.
 */
#include "jpegimg/jpegfile.h"

#include <gd_errors.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imgcore/output.h"

namespace {

// libgd's own reporter leaves a message without a line end, so the report
// that follows it (a failed write) would run on from it.
void report_gd_message(int priority, const char *format, va_list args)
{
    const char *kind = priority == GD_ERROR     ? "Error"
                       : priority == GD_WARNING ? "Warning"
                       : priority == GD_NOTICE  ? "Notice"
                       : priority == GD_INFO    ? "Info"
                                                : "Debug";
    char text[1024];
    // A message longer than 1023 characters is cut short.
    vsnprintf(text, sizeof text, format, args);
    size_t n = strlen(text);
    fprintf(stderr, "GD %s: %s%s", kind, text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

}  // namespace

int write_jpeg_file(gdImagePtr canvas, const char *path, int quality)
{
    OUTFILE out;
    int fd = begin_output(&out, path, true);
    if (fd < 0)
        return JPEG_NOT_CREATED;
    // Once fdopen succeeds, fclose closes the descriptor too, so the explicit close is needed only
    // on this failure path.
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        abandon_output(&out);
        return JPEG_NOT_CREATED;
    }
    gdSetErrorMethod(report_gd_message);
    gdImageJpeg(canvas, stream, quality);
    // A full disk may show only when the buffered bytes are flushed, so both checks come before
    // any commit.
    bool ok = fflush(stream) == 0 && ferror(stream) == 0;
    // fclose is evaluated first, so the stream is closed even when ok is already false.
    ok = fclose(stream) == 0 && ok;
    if (!ok)
        abandon_output(&out);
    else if (commit_output(&out) != 0)
        ok = false;
    return ok ? 0 : JPEG_NOT_WRITTEN;
}
