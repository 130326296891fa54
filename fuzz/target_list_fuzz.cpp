// parse_objectfile on arbitrary bytes read as a target list.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "astro/parser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(pkfuzz::input_file(data, size), "r");
    if (file == nullptr)
        abort();
    int count = -1;
    OBJECT *entries = parse_objectfile(file, &count);
    fclose(file);
    if ((entries == nullptr) != (count == 0) || count < 0)
        abort();
    // Every entry is whole: terminated texts, a readable position, and a
    // position in time that can be evaluated.
    for (int k = 0; k < count; k++) {
        const OBJECT &o = entries[k];
        if (memchr(o.name, '\0', sizeof o.name) == nullptr ||
            memchr(o.label, '\0', sizeof o.label) == nullptr)
            abort();
        if (!std::isfinite(o.ra) || !std::isfinite(o.dec))
            abort();
        volatile double ra = ap_ra(2459949.5, &o), dec = ap_dec(2459949.5, &o);
        (void)ra;
        (void)dec;
    }
    free(entries);
    return 0;
}
