// Allocation settings for tools that make one plane after another.
//
//   keep_freed_planes  let freed planes be reused instead of returned to the kernel
#pragma once

// glibc hands freed memory back to the kernel once enough of it sits at the
// top of the heap, and serves large blocks from fresh mappings of their own.
// A loop that allocates and frees planes and a renderer canvas of the same
// sizes every frame then pays the page faults of mapping that memory in
// again, which on a virtual machine costs about as much as the rendering.
// This keeps up to 1 GiB of freed memory in the process and serves blocks up
// to 32 MiB (glibc's largest threshold) from the heap, so every frame reuses
// the previous one's memory.
void keep_freed_planes();
