// Running frame statistics: a sliding window over the latest frames of a
// video stream with the running sum of the frames it holds, and per-pixel
// statistics derived from it. Frames are float planes of one fixed size.
//
//   FRAMEAVERAGE        the window, its frames and their running sum
//   init_frameaverage   new empty window of 2 x half + 1 slots
//   next_frame          the window takes over a new frame; the oldest leaves
//   difference_frame    a held frame minus the window mean, as a new plane
//   next_frame_max_difference  next_frame and the largest pixel of a difference, in one pass
//   maxhold_frame       per-pixel maximum of the held frames, floored at 0
//   median_frame        per-pixel robust mean of the held frames
//   free_frameaverage   releases the window and every frame it holds
#pragma once

struct FRAMEAVERAGE {
    int window;      // number of slots, 2 x half + 1
    int width;       // naxes[0] of every frame
    int height;      // naxes[1] of every frame
    float **frames;  // window slots: 0 the newest, window - 1 the oldest; empty ones null
    float *sum;      // width x height, element-wise sum of the held frames
};

// New window of 2 x half + 1 empty slots with an all-zero sum, for frames of
// width x height. Null when half is negative or the window length would not
// fit an int, when width or height is below 1, or when the structure, its
// slots or its sum cannot be allocated (nothing is left allocated then).
FRAMEAVERAGE *init_frameaverage(int half, int width, int height);

// Frees the frame in the last slot after subtracting it from the sum, moves
// every frame one slot towards the end, puts frame into slot 0 and adds it
// to the sum. The window owns frame from then on (it is released with
// free); frame must be a malloc'ed plane of width x height. Returns 0.
int next_frame(FRAMEAVERAGE *fa, float *frame);

// New plane: frames[slot][p] - sum[p] / window for every pixel, in float.
// The divisor is the full window length even while slots are still empty.
// Null when slot is outside 0 .. window - 1, the slot is empty or the plane
// cannot be allocated.
float *difference_frame(FRAMEAVERAGE *fa, int slot);

// next_frame(fa, frame), then the largest pixel of what
// difference_frame(fa, slot) would give (the first strict maximum over
// -1e8, NaN passed over), without making that plane: the sum is updated and
// the difference taken with the same float operations in one pass over the
// window's frames, which a stream that examines every frame needs. Returns
// -1e8 when no pixel is larger, NaN when slot is outside 0 .. window - 1 or
// empty (the frame is taken over all the same).
float next_frame_max_difference(FRAMEAVERAGE *fa, float *frame, int slot);

// New plane: for every pixel the largest value of the held frames, starting
// from 0 (so negative values and an empty window give 0). Null when the
// plane cannot be allocated.
float *maxhold_frame(FRAMEAVERAGE *fa);

// New plane: for every pixel mean_removeoutliers (robust, not verbose) of
// the values of the held frames in slot order; NaN where no frame is held.
// The frames are not changed. Null when the plane cannot be allocated.
float *median_frame(FRAMEAVERAGE *fa);

// Frees every held frame, the sum, the slots and the structure. Null is
// accepted.
void free_frameaverage(FRAMEAVERAGE *fa);
