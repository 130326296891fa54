// The first-plane and cube-plane readers and the header copy of a derived
// file on arbitrary bytes opened as a FITS file.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "fits_input.h"
#include "fuzz_input.h"
#include "imgcore/fitsio.h"

namespace {

// A plane is as large as naxes says and its status agrees with it: the last
// pixel is touched, so a short plane shows under AddressSanitizer.
void check_plane(float *plane, const long naxes[2], int status)
{
    if ((plane != nullptr) != (status == 0))
        abort();
    if (plane != nullptr) {
        if (naxes[0] < 1 || naxes[1] < 1)
            abort();
        volatile float last = plane[plane_size(naxes) - 1];
        (void)last;
    }
    free(plane);
}

// The source's records copied into a new in-memory image of the given type,
// as rawprep and tristim make their outputs.
void copy_header(fitsfile *src, const long naxes[2])
{
    for (int bitpix : {USHORT_IMG, FLOAT_IMG}) {
        fitsfile *dst = nullptr;
        int status = 0;
        if (ffinit(&dst, "mem://", &status))
            abort();
        long size[2] = {naxes[0], naxes[1]};
        create_new_img_from_src(dst, src, size, bitpix);
        ffclos(dst, &status);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    pkfuzz::FITSINPUT in(data, size);
    fitsfile *f = in.f();
    if (f == nullptr)
        return 0;
    long naxes[2] = {0, 0};
    int status = 0;
    float *plane = read_first_plane(f, "fuzz.fits", naxes, &status);
    check_plane(plane, naxes, status);
    ffcmsg();
    for (long k : {2L, 3L, 0L, -1L}) {
        status = 0;
        plane = read_image_plane(f, "fuzz.fits", naxes, k, &status);
        check_plane(plane, naxes, status);
        ffcmsg();
    }
    // Headers of any size ask for a small image: the copy is what is fuzzed.
    long small[2] = {3, 2};
    copy_header(f, small);
    return 0;
}
