// Order statistics by selection, for the topic sources of imgcore.
//
// The library's float order puts every NaN below every number (that is where
// the comparators leave them when they come first), numbers ascending. These
// helpers move the NaNs to the front once, so that std::nth_element and
// std::sort only ever see numbers and a strict weak ordering.
//
//   nan_front      moves the NaNs to the front; returns the first number
//   select_index   places the element of sorted index k at position k
//   select_many    the same for several ascending indices at once
//   sort_floats    full ascending sort in the library's order
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace imgcore_detail {

inline float *nan_front(float *first, float *last)
{
    return std::partition(first, last, [](float v) { return std::isnan(v); });
}

// After the call, first[k] holds the element at index k of the ascending
// order, everything before it is not above it and everything after not below.
// numbers is the result of nan_front on the same range.
inline void select_index(float *first, float *numbers, float *last, std::ptrdiff_t k)
{
    float *kth = first + k;
    if (kth < numbers || kth >= last)
        return;
    std::nth_element(numbers, kth, last);
}

// Places the elements of the ascending sorted indices idx[0 .. count-1] at
// their positions, dividing the range at the middle index so that the total
// work grows with log(count) rather than with count.
inline void select_many(float *first, float *numbers, float *last, const std::ptrdiff_t *idx,
                        std::ptrdiff_t count)
{
    if (count <= 0)
        return;
    std::ptrdiff_t mid = count / 2;
    float *kth = first + idx[mid];
    if (kth >= numbers && kth < last)
        std::nth_element(numbers, kth, last);
    float *lo_numbers = std::min(numbers, kth);
    select_many(first, lo_numbers, kth, idx, mid);
    float *hi = kth + 1;
    select_many(first, std::max(numbers, hi), last, idx + mid + 1, count - mid - 1);
}

inline void sort_floats(float *first, float *last)
{
    float *numbers = nan_front(first, last);
    std::sort(numbers, last);
}

}  // namespace imgcore_detail
