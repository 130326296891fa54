/*
 * Detects the processor's widest vector width once and caches it in chosen. set_vector_bits rounds
 * a request down to 128, 256 or 512, capped at that widest.
 */
#include "imgcore/vectors.h"

#include <algorithm>

namespace {

int widest_bits()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        return 512;
    return __builtin_cpu_supports("avx2") ? 256 : 128;
}

int chosen = 0;  // 0 until first asked

}  // namespace

int vector_bits()
{
    if (chosen == 0)
        chosen = widest_bits();
    return chosen;
}

int set_vector_bits(int bits)
{
    int widest = widest_bits();
    // A request of 300 gives 256. Anything below 128, such as 0, falls back to the widest.
    chosen = bits >= 512 ? 512 : bits >= 256 ? 256 : bits >= 128 ? 128 : widest;
    chosen = std::min(chosen, widest);
    return chosen;
}
