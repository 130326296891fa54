#include "imgcore/memory.h"

#include <malloc.h>

void keep_freed_planes()
{
    const int limit = 256 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, limit);
    mallopt(M_TRIM_THRESHOLD, limit);
}
