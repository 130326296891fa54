#include "jpegimg/jpegfile.h"

#include <gd_errors.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

mode_t creation_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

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
    vsnprintf(text, sizeof text, format, args);
    size_t n = strlen(text);
    fprintf(stderr, "GD %s: %s%s", kind, text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

}  // namespace

int write_jpeg_file(gdImagePtr canvas, const char *path, int quality)
{
    std::string temp = directory_of(path) + ".jpeg-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return JPEG_NOT_CREATED;
    fchmod(fd, creation_mode());
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        unlink(temp.c_str());
        return JPEG_NOT_CREATED;
    }
    gdSetErrorMethod(report_gd_message);
    gdImageJpeg(canvas, stream, quality);
    bool ok = fflush(stream) == 0 && ferror(stream) == 0;
    ok = fclose(stream) == 0 && ok;
    ok = ok && rename(temp.c_str(), path) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok ? 0 : JPEG_NOT_WRITTEN;
}
