// Opens a fuzz input as a FITS file read-only, the way the tools open a file
// on disk (on the HDU of its image, headers merged); closes it and clears CFITSIO's message stack at scope end, so
// nothing carries over to the next input.
//
// The bytes live in the process's in-memory input file (fuzz_input.h) and
// are opened by its name rather than as a CFITSIO memory file: ffomem takes
// the data size from the header and reads past the end of a buffer that is
// shorter, while a file's real length bounds every read, as for the tools.
#pragma once

#include <fitsio.h>

#include <cstdint>

#include "fuzz_input.h"
#include "imgcore/imagehdu.h"

namespace pkfuzz {

class FITSINPUT {
public:
    FITSINPUT(const uint8_t *data, size_t size)
    {
        const char *name = input_file(data, size);
        int status = 0;
        if (size != 0)
            f_ = open_image_readonly(name, &status);
    }
    ~FITSINPUT()
    {
        int status = 0;
        if (f_ != nullptr)
            ffclos(f_, &status);
        ffcmsg();
    }
    FITSINPUT(const FITSINPUT &) = delete;
    FITSINPUT &operator=(const FITSINPUT &) = delete;
    fitsfile *f() const { return f_; }

private:
    fitsfile *f_ = nullptr;
};

}  // namespace pkfuzz
