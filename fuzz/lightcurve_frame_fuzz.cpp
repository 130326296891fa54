// lightcurve's readers of outside input on arbitrary bytes: the bytes as a
// DATE-OBS text, and as a frame read for photometry (DATE-OBS, EXPTIME,
// SITELAT and SITELONG, the noise keywords, the WCS and the pixels). A date
// read converts to a barycentric time that is finite, a site read lies on
// the Earth, and a frame that is refused says why.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "astro/barytime.h"
#include "diffphot/lcframe.h"
#include "fuzz_input.h"

namespace {

void check_date(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size < 100 ? size : 100);
    text = text.c_str();  // up to a NUL, as a header's text ends
    double utc1 = NAN, utc2 = NAN;
    if (utc_from_iso(text.c_str(), &utc1, &utc2) == BARY_BAD_DATE)
        return;
    if (!std::isfinite(utc1) || !std::isfinite(utc2))
        abort();
    double bjd1 = NAN, bjd2 = NAN;
    if (bjd_tdb(utc1, utc2, 1.0, 0.5, nullptr, &bjd1, &bjd2) != BARY_BAD_DATE &&
        !(std::isfinite(bjd1) && std::isfinite(bjd2)))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    check_date(data, size);
    const char *name = pkfuzz::input_file(data, size);
    LCFRAME frame;
    std::string why;
    // Planes of 65536 pixels at most are read, so that one input stays fast.
    if (read_lcframe(name, false, &frame, &why) != 0) {
        if (why.empty())
            abort();
        return 0;
    }
    bool small = frame.naxes[0] * frame.naxes[1] <= (1L << 16);
    if (frame.has_site && !(std::fabs(frame.site.lat) <= M_PI / 2 + 1e-9 &&
                            std::isfinite(frame.site.lon) && std::isfinite(frame.site.height)))
        abort();
    double x = NAN, y = NAN, ra = NAN, dec = NAN;
    if (lcframe_to_sky(&frame, 0.0, 0.0, &ra, &dec) == 0 && lcframe_to_pixel(&frame, ra, dec, &x, &y) == 0 &&
        !(std::isfinite(x) && std::isfinite(y)))
        abort();
    free_lcframe(&frame);
    if (!small)
        return 0;
    LCFRAME whole;
    if (read_lcframe(name, true, &whole, &why) == 0) {
        volatile float last = whole.plane[whole.naxes[0] * whole.naxes[1] - 1];
        (void)last;
        free_lcframe(&whole);
    }
    return 0;
}
