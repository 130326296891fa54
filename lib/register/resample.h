// Frames sampled at the positions of a mapping (register/grid.h).
//
//   KERNEL           how a value between pixel centres is formed
//   kernel_by_name   "nearest", "bilinear", "lanczos3"
//   sample_row       the values of one output row
//
// A position whose nearest pixel lies outside the frame (rounded below 0,
// or to the width or height or beyond: stack_images' test) gives NaN,
// which a stack counts as no contribution; so does a NaN position.
#pragma once

enum KERNEL {
    KERNEL_NEAREST,   // the pixel nearest to the position, as stack_images takes it
    KERNEL_BILINEAR,  // the four pixels round it, weighted by distance
    KERNEL_LANCZOS3,  // 6 x 6 pixels, Lanczos window a = 3, clamped to the four round it
};

// Returns 0 with *k set, -1 for an unknown name.
int kernel_by_name(const char *name, KERNEL *k);

const char *kernel_name(KERNEL k);

// out[i] = the frame (naxes[0] x naxes[1], only read) at (x[i], y[i]),
// i = 0 .. n-1. Pixels beyond the frame's edge that a kernel reaches are
// taken as the edge pixel. Lanczos-3 values are clamped to the range of the
// four pixels round the position, which keeps its ringing (dark rings round
// stars, overshoot at hot pixels) out of the stack at no cost in sharpness.
void sample_row(const float *frame, const long naxes[2], const double *x, const double *y,
                long n, KERNEL k, float *out);
