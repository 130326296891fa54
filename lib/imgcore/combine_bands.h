// Frame combination in bands of rows: the same rows of many frames held at
// once within a bound of memory, and every pixel of them reduced as
// combine_values reduces its list, bit for bit, but a run of pixels at a
// time across the frames. A band's frame rows are row-major float blocks of
// rows x width values, one block per frame, pixel p of the band at p.
//
//   BAND_PLAN           rows per band and the number of bands of a bounded run
//   plan_bands          the highest bands a memory bound leaves room for
//   band_rows           first row and row count of one band of a plan
//   BAND_BUFFERS        one band's rows of every frame, of the dark and of the result
//   alloc_band_buffers  the buffers of a plan, allocated at once
//   free_band_buffers   releases them
//   median_network      compare-exchange pairs that select element n/2 of n values
//   COMBINER            scratch of the band reductions, for one method and frame count
//   init_combiner       a combiner with everything it will need allocated
//   combine_band        every pixel of a band reduced into its result
//   free_combiner       releases a combiner
//   clipped_mean        mean after clipping both sides about the median, until nothing changes
//   init_clipping_combiner  a combiner that reduces every pixel by clipped_mean
#pragma once

#include "imgcore/combine.h"

// How a run is cut into bands. Memory in bytes.
struct BAND_PLAN {
    long width;            // pixels per row
    long height;           // rows of every frame
    long rows;             // rows per band, 1 .. height; the last band may hold fewer
    long count;            // number of bands, height / rows rounded up
    double row_bytes;      // what a band takes per row: (nframes + 2) x width x 4
    double reserve_bytes;  // set aside besides the bands: 16 MiB + 128 KiB per file
};

// Plans the bands of nframes frames of width x height pixels within a
// bound of megabytes (MiB, 1048576 bytes). The bound holds a reserve for
// the process (16 MiB) and for CFITSIO's buffers of every file (128 KiB
// for each of nframes + 2: the frames, a dark, the output) and, per row of
// a band, a row of every frame, of a dark and of the result; bands are as
// high as that allows but hold at most 2 Mpix of a frame (higher bands are
// read no faster). Returns 0 with *plan set; 1 when the bound leaves no
// room for one row (width, height, row_bytes and reserve_bytes set, rows
// and count 0: reserve_bytes + row_bytes is what one row needs); -1 when
// nframes, width or height is below 1 or megabytes is not a number above
// 0 (*plan all 0).
int plan_bands(long nframes, long width, long height, double megabytes, BAND_PLAN *plan);

// Band number band (0 .. count - 1) of a plan: sets *first_row to its first
// row (0-based) and returns its number of rows, which is plan->rows except
// for a shorter last band; 0 for a band outside the plan.
long band_rows(const BAND_PLAN *plan, long band, long *first_row);

// The buffers of one band, each plan->rows x plan->width floats (block).
struct BAND_BUFFERS {
    long block;     // floats in each buffer
    long nframes;   // frame blocks
    float **frame;  // frame k's rows at frame[k], k = 0 .. nframes - 1
    float *pixels;  // the frame blocks, one after another
    float *dark;    // a dark's rows, or null without one
    float *out;     // the result's rows
};

// Allocates the buffers of a plan for nframes frames (a dark buffer too
// when with_dark is nonzero); their contents are undefined. Returns 0, or
// -1 with *b all 0 and nothing left allocated when nframes is below 1, the
// plan has no rows, a size overflows or memory runs out.
int alloc_band_buffers(const BAND_PLAN *plan, long nframes, int with_dark, BAND_BUFFERS *b);

// Frees what alloc_band_buffers allocated and sets *b all 0; a *b all 0
// is accepted.
void free_band_buffers(BAND_BUFFERS *b);

// The compare-exchange network that leaves element n/2 (0-based) of the
// ascending order of n numbers at position n/2: Batcher's odd-even merge
// sort for the next power of two, less the pairs that reach beyond n and
// those that position n/2 does not depend on. A pair (i, j), i < j, puts
// the lower of values i and j at i, the higher at j; the pairs apply in
// order. Writes the first `room` pairs as pairs[2p], pairs[2p + 1] (pairs
// may be null when room is 0) and returns the number of pairs of the
// network, or -1 when n is below 1 or above 65536.
int median_network(int n, int *pairs, int room);

// Frame counts up to which combine_band takes the median through
// median_network; beyond it each pixel's list is reduced on its own.
enum { MEDIAN_NETWORK_FRAMES_MAX = 256 };

// Scratch of the band reductions; its fields are the library's own.
struct COMBINER;

// A combiner for bands of nframes frames reduced by method, as
// combine_values(method, nframes, list, 0) reduces each pixel's list,
// except that COMBINE_SIGMACLIP stands for sigma_clip(nframes, kappa,
// list) (combine_values clips at kappa 2). Everything combine_band needs is
// allocated here. Returns null when nframes is below 1 or memory runs out.
COMBINER *init_combiner(COMBINE_TYPE method, double kappa, int nframes);

// Reduces pixel p = 0 .. npix - 1 of a band: out[p] = the combiner's
// reduction of frames[0][p], frames[1][p], ... in frame order, bit for bit
// what the list reduction gives, NaNs and signed zeros included. The
// frames' values are only read. Returns 0, or -1 with nothing written when
// w is null or npix is negative.
int combine_band(COMBINER *w, const float *const *frames, long npix, float *out);

// Frees a combiner; null is accepted.
void free_combiner(COMBINER *w);

// The mean of the values left when those more than kappa standard
// deviations from the median are taken out, on both sides, round after
// round until a round takes out nothing: in each round the median (the
// mean of the middle two for an even count), the mean and the standard
// deviation (about that mean, divided by the count) of the values still
// in, all in double precision, and out go the values below median - kappa
// s or above median + kappa s. This is the clipping users of astropy's
// sigma_clip meet (its defaults, with iterations until convergence), not
// the library's sigma_clip, which only rejects above the mean. NaNs count
// as missing; the list is sorted in place. NaN when no number is left (or
// n < 1); kappa must be above 0.
float clipped_mean(int n, double kappa, float *values);

// A combiner as init_combiner makes it, whose reduction of each pixel's
// list of nframes values is clipped_mean with kappa. Null when nframes is
// below 1 or memory runs out.
COMBINER *init_clipping_combiner(double kappa, int nframes);
