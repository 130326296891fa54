#include "stream.h"

#include <cctype>
#include <cstdio>

#include "astro/astro.h"
#include "imgcore/text.h"
#include "jpegimg/pgm.h"

float *read_frame(const char *prefix, int i, long naxes[2], bool *end, std::string *why)
{
    *end = false;
    int status = 0;
    if (prefix != nullptr) {
        std::string name = format_text("%s%08d.pgm", prefix, i + 1);
        float *plane = load_pgm_explained(name.c_str(), naxes, &status, why);
        *end = status == 1;
        return plane;
    }
    int c;
    while ((c = getchar()) != EOF && isspace(c))
        ;
    if (c == EOF) {
        *end = true;
        return nullptr;
    }
    ungetc(c, stdin);
    return load_pgm_explained(nullptr, naxes, &status, why);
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
