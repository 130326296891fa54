#include "stream.h"

#include <cctype>
#include <cstdio>

#include "astro/astro.h"
#include "imgcore/text.h"
#include "jpegimg/pgm.h"

// True at the normal end of standard input: nothing but blanks left. The
// blanks before the next image are read.
static bool at_stream_end()
{
    int c;
    while ((c = getchar()) != EOF && isspace(c))
        ;
    if (c == EOF)
        return true;
    ungetc(c, stdin);
    return false;
}

// Frame i read by load(path, status), path the numbered file or null for
// standard input; end and the result as read_frame says.
template <typename LOAD>
static auto read_numbered(const char *prefix, int i, bool *end, LOAD load)
{
    *end = false;
    int status = 0;
    if (prefix != nullptr) {
        std::string name = format_text("%s%08d.pgm", prefix, i + 1);
        auto plane = load(name.c_str(), &status);
        *end = status == 1;
        return plane;
    }
    if (at_stream_end()) {
        *end = true;
        return decltype(load(nullptr, &status))(nullptr);
    }
    return load(nullptr, &status);
}

float *read_frame(const char *prefix, int i, long naxes[2], bool *end, std::string *why)
{
    return read_numbered(prefix, i, end, [&](const char *path, int *status) {
        return load_pgm_explained(path, naxes, status, why);
    });
}

uint16_t *read_frame_samples(const char *prefix, int i, long naxes[2], bool *end, std::string *why,
                             uint16_t *reuse, long reuse_pixels)
{
    return read_numbered(prefix, i, end, [&](const char *path, int *status) {
        return load_pgm_samples(path, naxes, status, why, reuse, reuse_pixels);
    });
}

// Hours, minutes and seconds of frame i at the fixed clock rate, and the
// frame within its second, as "hh:mm:ss/ff".
static std::string clock_field(int i)
{
    int s = i / clock_rate;
    return format_text("%02d:%02d:%02d/%02d", s / 3600, (s % 3600) / 60, s % 60, i % clock_rate);
}

static std::string time_text(double t)
{
    if (!(t >= 1000.0))
        return "Not available";
    char text[64];
    return jd_to_datestring(text, t);
}

std::string frame_line(int i, int window, double t, const float q[10])
{
    std::string line =
        format_text("Frame: %05d %s, Window %2d, Time: %s, Stats %.1f %.1f %.1f\n", i,
                    clock_field(i).c_str(), window, time_text(t).c_str(), 0.5 * q[1], q[5],
                    2.0 * q[8]);
    // The line was formatted into a buffer of 1000 characters.
    if (line.size() > 999)
        line.resize(999);
    return line;
}
