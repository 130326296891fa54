// The header walks of the FITS keyword helpers, the WCS queries and the
// caption on arbitrary bytes opened as a FITS file: pointing,
// sensor temperature, scale, the stacking comment, the sky centre, sky to
// plane positions and both caption forms.
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "fits/caption.h"
#include "fits/wcs.h"
#include "fits_input.h"
#include "fuzz_input.h"
#include "imgcore/keywords.h"

namespace {

bool has_key(fitsfile *f, const char *key, int type)
{
    char text[FLEN_VALUE];
    double number = 0;
    int status = 0;
    ffgky(f, type, key, type == TSTRING ? (void *)text : (void *)&number, nullptr, &status);
    return status == 0;
}

// Number of header records whose keyword is key, in any case, as CFITSIO
// matches keywords.
int records_named(fitsfile *f, const char *key)
{
    int nkeys = 0, status = 0, count = 0;
    ffghsp(f, &nkeys, nullptr, &status);
    char card[FLEN_CARD];
    size_t len = strlen(key);
    for (int k = 1; k <= nkeys && status == 0; k++)
        if (ffgrec(f, k, card, &status) == 0 && strncasecmp(card, key, len) == 0 &&
            (card[len] == ' ' || card[len] == '=' || card[len] == '\0'))
            count++;
    return count;
}

// get_scale and caption_text end the program on purpose for a header
// without CROTA2 (the former), or without a readable size or DATE-OBS (the
// latter); those headers are asked only what does not end it.
bool scale_rotation_readable(fitsfile *f)
{
    bool cd = true;
    for (const char *key : {"CD1_1", "CD1_2", "CD2_1", "CD2_2"})
        cd = cd && records_named(f, key) == 1 && has_key(f, key, TDOUBLE);
    return cd || (records_named(f, "CROTA2") == 1 && has_key(f, "CROTA2", TDOUBLE));
}

// CFITSIO finds a keyword by searching on from the last record it read, so
// with two DATE-OBS records which one a read finds depends on what was read
// before: only a header with one readable DATE-OBS is sure to have it read
// inside the caption too.
bool caption_readable(fitsfile *f)
{
    long naxes[2] = {0, 0};
    int status = 0;
    return ffgisz(f, 2, naxes, &status) == 0 && records_named(f, "DATE-OBS") == 1 &&
           has_key(f, "DATE-OBS", TSTRING);
}

void walk_scale(fitsfile *f)
{
    double s1 = 0, s2 = 0, rot = 0;
    get_scale(f, &s1, &s2, nullptr);
    get_scale(f, nullptr, nullptr, nullptr);
    if (scale_rotation_readable(f)) {
        get_scale(f, &s1, &s2, &rot);
        get_scale(f, nullptr, nullptr, &rot);
    }
}

// A position reported on the image lies inside it.
void walk_wcs(fitsfile *f)
{
    long naxes[2] = {0, 0};
    int status = 0;
    ffgisz(f, 2, naxes, &status);
    double ra = 0, dec = 0;
    bool centred = wcs_centre(f, &ra, &dec) == 0;
    for (double a : {centred ? ra : 1.0, 0.0, -1.0, 7.0, (double)NAN, (double)INFINITY}) {
        double pix[2] = {NAN, NAN};
        if (wcs_coord2pix(f, a, centred ? dec : 0.5, pix) != 0)
            continue;
        if (!(pix[0] >= 0 && pix[0] < naxes[0] && pix[1] >= 0 && pix[1] < naxes[1]))
            abort();
    }
}

// Every caption line ends with a newline; get_caption cuts it and always
// terminates its buffer.
void walk_caption(fitsfile *f)
{
    for (int mode : {0, 2}) {
        std::string text = caption_text(f, mode == 2, mode);
        if (text.empty() || text.back() != '\n')
            abort();
    }
    char buf[24];
    memset(buf, 'x', sizeof buf);
    get_caption(f, buf, sizeof buf, 0, 0);
    if (memchr(buf, '\0', sizeof buf) == nullptr)
        abort();
    get_caption(f, buf, 0, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    pkfuzz::FITSINPUT in(data, size);
    fitsfile *f = in.f();
    if (f == nullptr)
        return 0;
    double ra = 1, dec = 1;
    if (get_mountpointing(f, &ra, &dec) != 0 && (ra != 0.0 || dec != 0.0))
        abort();
    get_sensor_temp(f);
    int nframes = 0, exptime = 0;
    get_stackinfo(f, &nframes, &exptime);
    walk_scale(f);
    walk_wcs(f);
    if (caption_readable(f))
        walk_caption(f);
    return 0;
}
