// mapper's telescope position log reader on arbitrary bytes, and the search
// for an exposure's entry: the very reader the tool runs, from its folder.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "mapper/telescope_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    std::istringstream log(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<TELEPOINT> table;
    long n = read_pointinfo(log, table);
    if (n != (long)table.size())
        abort();
    // Every entry kept is whole, so an exposure logged at its time finds it
    // (or an earlier entry of the same time window).
    for (const TELEPOINT &e : table) {
        if (!std::isfinite(e.jd) || !std::isfinite(e.ra) || !std::isfinite(e.dec))
            abort();
        double ra = NAN, dec = NAN;
        if (search_telescope_log(table.data(), n, e.jd, &ra, &dec) != 0 || !std::isfinite(ra) ||
            !std::isfinite(dec))
            abort();
    }
    return 0;
}
