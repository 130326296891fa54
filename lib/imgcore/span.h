// Index ranges of a window clipped to a plane, for the topic sources of
// imgcore and the units above it that walk windows around positions.
//
//   SPAN       an inclusive index range; empty when lo > hi
//   clip_span  the whole indices of first .. last inside 0 .. size - 1
#pragma once

#include <algorithm>
#include <cmath>

namespace imgcore_detail {

struct SPAN {
    long lo, hi;
};

// Worked out in double, so that no position, however far off or NaN,
// overflows the conversion to an index; a NaN bound gives an empty range.
inline SPAN clip_span(double first, double last, long size)
{
    double lo = std::max(first, 0.0), hi = std::min(last, (double)size - 1.0);
    if (!(lo <= hi))
        return {0, -1};
    return {(long)std::ceil(lo), (long)std::floor(hi)};
}

}  // namespace imgcore_detail
