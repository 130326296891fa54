// platesolve's readers of outside input on arbitrary bytes: the bytes as a
// position text (the -r and -d options, the header's OBJCTRA, RA, ...),
// and as a frame read for solving, its hints checked for range and its
// stars found; a star lies on the plane and the list is brightest first.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "solve/frame.h"
#include "solve/hints.h"
#include "stars/stars.h"

namespace {

void parse_texts(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size < 200 ? size : 200);
    text = text.c_str();  // up to a NUL, as a C string ends
    double v = NAN;
    if (parse_ra(text.c_str(), false, &v) == 0 && !(v >= 0 && v < 360))
        abort();
    if (parse_ra(text.c_str(), true, &v) == 0 && !(v >= 0 && v < 360))
        abort();
    if (parse_dec(text.c_str(), &v) == 0 && !(v >= -90 && v <= 90))
        abort();
}

void check_hints(const SOLVEHINTS &h)
{
    if (h.has_position && !(h.ra >= 0 && h.ra < 360 && h.dec >= -90 && h.dec <= 90))
        abort();
    if (h.has_scale && !(h.scale > 0 && std::isfinite(h.scale)))
        abort();
}

void check_stars(const SOLVEFRAME &frame)
{
    // Planes of 65536 pixels at most, so that one input stays fast.
    if (frame.naxes[0] * frame.naxes[1] > (1L << 16))
        return;
    STARFIND how = default_starfind();
    how.saturation = frame.saturation;
    STARLIST list{};
    if (find_stars(frame.plane, frame.naxes, &how, &list) != 0) {
        if (list.n != 0 || list.stars != nullptr)
            abort();
        return;
    }
    for (long i = 0; i < list.n; i++) {
        const STAR &s = list.stars[i];
        if (!(s.x >= -0.5 && s.x <= frame.naxes[0] - 0.5 && s.y >= -0.5 &&
              s.y <= frame.naxes[1] - 0.5 && s.flux > 0))
            abort();
        if (i > 0 && list.stars[i - 1].flux < s.flux)
            abort();
    }
    free_stars(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    parse_texts(data, size);
    const char *name = pkfuzz::input_file(data, size);
    SOLVEFRAME frame;
    std::string why;
    if (read_solve_frame(name, &frame, &why) != 0) {
        if (why.empty() || frame.plane != nullptr)
            abort();
        return 0;
    }
    check_hints(frame.hints);
    check_stars(frame);
    free_solve_frame(&frame);
    return 0;
}
