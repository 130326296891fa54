// Number fields of the astro unit's texts, read as scanf's "%d" would but
// without its undefined overflow. Internal to the unit.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace astro_scan {

// Reads one int (leading white space, optional sign, digits) and moves p
// past it; false when there is none or it overflows an int, so an absurd
// field never wraps into a plausible date or angle.
inline bool scan_int(const char *&p, int &out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = (int)v;
    p = end;
    return true;
}

}  // namespace astro_scan
