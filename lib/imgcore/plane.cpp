/*
 * Computes plane sizes and allocates float planes with every multiplication checked for overflow.
 * Allocations of 4 MiB or more are advised onto huge pages, over the whole 4 KiB pages they
 * contain.
 */
#include "imgcore/plane.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

long plane_size(const long naxes[2])
{
    if (naxes[0] <= 0 || naxes[1] <= 0)
        return 0;
    long n = 0;
    // A product that does not fit in a long, such as 2^32 by 2^32, gives 0 rather than a wrapped
    // count.
    if (__builtin_mul_overflow(naxes[0], naxes[1], &n))
        return 0;
    return n;
}

// The whole pages inside [p, p + bytes) asked to be backed by huge pages.
static void advise_huge_pages(void *p, size_t bytes)
{
    const uintptr_t page = 4096;
    // The start is rounded up and the end down: p = 0x1010 and 0x3000 bytes give 0x2000 .. 0x4000,
    // so 8 KiB is advised.
    uintptr_t first = ((uintptr_t)p + page - 1) & ~(page - 1);
    uintptr_t last = ((uintptr_t)p + bytes) & ~(page - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

float *new_plane(long n, bool zeroed)
{
    long bytes = 0;
    if (n < 0 || __builtin_mul_overflow(n, (long)sizeof(float), &bytes))
        return nullptr;
    size_t size = bytes > 0 ? (size_t)bytes : 1;
    float *p = static_cast<float *>(zeroed ? calloc(size, 1) : malloc(size));
    // 4 MiB is 1048576 floats; smaller planes skip the advice.
    if (p != nullptr && size >= ((size_t)4 << 20))
        advise_huge_pages(p, size);
    return p;
}
