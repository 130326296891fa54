// The image plane: its convention, its size and its allocator.
//
// An image plane is a malloc'ed row-major buffer of floats; pixel (x, y) is
// element x + y * naxes[0], element 0 is FITS pixel (1, 1). A plane always
// travels with its `long naxes[2]` (width, height), and whoever allocated it
// frees it with free().
//
//   plane_size  pixel count of a plane, 0 for a non-positive or overflowing size
//   new_plane   a malloc'ed plane of n floats, checked, optionally zero-filled
#pragma once

// Pixel count of a plane as a 64-bit number: 0 when either axis is not
// positive or when the product does not fit.
long plane_size(const long naxes[2]);

// A plane of n floats from malloc (calloc when zeroed), at least one byte
// so that an empty plane is still a pointer to free. Returns null when n is
// negative, when n floats overflow a size, or when memory runs out. Planes of
// 4 MiB and more are advised onto huge pages: first touches of fresh memory
// otherwise cost one fault per 4 KiB, which on some virtual machines takes
// longer than the work done on the plane.
float *new_plane(long n, bool zeroed = false);
