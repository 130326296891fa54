// Fuzz harness for read_TIFF: every input is a TIFF file as found on disk.
// Built with libFuzzer it explores; built without, it replays the corpus.
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tiffgra/tiffgra.h"

namespace {

// One in-memory file, rewritten for each input; read_TIFF opens it by name.
int input_fd()
{
    static int fd = memfd_create("tiff_fuzz", 0);
    return fd;
}

int quiet(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

// Sizes the reader accepts on a big machine but that would only measure the
// fuzzer's memory limit (more than 16 M pixels or 256 MB as stored); real
// decoding bugs show on smaller pictures too.
bool declares_huge_picture(const char *name)
{
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
    TIFF *tif = TIFFOpenExt(name, "r", opts);
    TIFFOpenOptionsFree(opts);
    if (tif == nullptr)
        return false;
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFClose(tif);
    uint64_t pixels = (uint64_t)width * height;
    uint64_t sample_bytes = (uint64_t)samples * ((bits + 7u) / 8 + 1);
    return pixels > ((uint64_t)16 << 20) || pixels * sample_bytes > ((uint64_t)256 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = input_fd();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        return 0;
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (declares_huge_picture(name.c_str()))
        return 0;
    RGB_IMAGE *image = read_TIFF(name.c_str());
    if (image != nullptr) {
        // Touch every byte so a short buffer shows under AddressSanitizer.
        unsigned sum = 0;
        for (size_t k = 0; k < 3 * (size_t)image->width * image->height; k++)
            sum += image->pixels[k];
        asm volatile("" : : "r"(sum));
        destroy_TIFF(image);
    }
    return 0;
}
