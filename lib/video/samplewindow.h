// The sliding frame window of video.h for frames of 16-bit samples, as a
// PGM stream delivers them: the same running float sum, taken with the same
// float operations (a sample converts to float exactly), so every sum and
// difference equals what the float window gives, while the frames held take
// half the memory and the memory traffic of floats.
//
//   SAMPLEWINDOW                       the window, its frames and their running sum
//   init_samplewindow                  new empty window of 2 x half + 1 slots
//   next_samples                       the window takes over a frame; the oldest is handed back
//   next_samples_max_difference        next_samples and the largest pixel of a difference
//   samples_maxhold                    per-pixel maximum of the held frames, floored at 0
//   samples_plane                      a held frame as a float plane
//   free_samplewindow                  releases the window and every frame it holds
#pragma once

#include <cstdint>

struct SAMPLEWINDOW {
    int window;         // number of slots, 2 x half + 1
    int width;          // naxes[0] of every frame
    int height;         // naxes[1] of every frame
    uint16_t **frames;  // window slots: 0 the newest, window - 1 the oldest; empty ones null
    float *sum;         // width x height, element-wise float sum of the held frames
};

// As init_frameaverage: null for a negative half, a window length beyond an
// int, a width or height below 1, or memory that cannot be had.
SAMPLEWINDOW *init_samplewindow(int half, int width, int height);

// Subtracts the frame of the last slot from the sum, moves every frame one
// slot on, puts frame (malloc'ed, width x height, owned by the window from
// now on) into slot 0 and adds it to the sum. Returns the frame that left
// (null while the window fills): the caller's again, to reuse or free.
uint16_t *next_samples(SAMPLEWINDOW *w, uint16_t *frame);

// next_samples, and into *max the largest pixel of frames[slot] - sum /
// window after the frame entered, as next_frame_max_difference gives it
// (-1e8 when no pixel is larger; NaN when slot is outside the window or
// empty, the frame taken over all the same).
uint16_t *next_samples_max_difference(SAMPLEWINDOW *w, uint16_t *frame, int slot, float *max);

// New plane as maxhold_frame gives it; null when it cannot be allocated.
float *samples_maxhold(const SAMPLEWINDOW *w);

// New float plane of the frame in slot; null for an empty slot, a slot
// outside the window, or no memory.
float *samples_plane(const SAMPLEWINDOW *w, int slot);

// Frees every held frame, the sum, the slots and the structure; null is
// accepted.
void free_samplewindow(SAMPLEWINDOW *w);
