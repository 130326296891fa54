// Allocation settings for tools that make one plane after another.
//
//   keep_freed_planes  let freed planes be reused instead of returned to the kernel
#pragma once

// glibc serves blocks above 128 KiB with fresh mappings and gives freed heap
// tops back to the kernel, so a loop that allocates and frees a frame-sized
// plane per frame pays a page fault for every 4 KiB of every frame. This
// keeps blocks up to 256 MiB on the heap and freed memory in the process.
void keep_freed_planes();
