/*
 * Tunes glibc malloc so freed image planes stay in the process.
 */
#include "imgcore/memory.h"

#include <malloc.h>

void keep_freed_planes()
{
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
}
