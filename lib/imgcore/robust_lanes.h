// The robust mean (mean_removeoutliers) and the substack mean of many pixels
// at once, bit for bit as the one-list routines of combine.h give them. Each
// pixel's values are sorted by a sorting network whose compare-exchanges run
// across the pixels side by side in vector lanes, and the clipping rounds
// then run in every lane with the same operations in the same order. A
// pixel's values lie frame after frame: value k of pixel p is rows[k][p].
//
//   sorting_network     compare-exchange pairs that sort n values ascending
//   LANE_PIXELS         pixels reduced together
//   LANE_PLAN           a method's networks and scratch for n values a pixel
//   lanes_take          whether the lanes reduce a method
//   init_lane_plan      a plan for n values a pixel
//   combine_lanes       a run of pixels reduced into their results
//
// Lists holding a NaN must go to combine_values instead: where the sort puts
// a NaN is the library's own choice, which no network repeats.
#pragma once

#include <vector>

#include "imgcore/combine.h"

// Batcher's odd-even merge sort for n values (1 .. 65536), positions beyond
// n left out. Writes up to room pairs (lower position first) into pairs[0 ..
// 2 room - 1] and returns the number of pairs of the whole network; -1 for n
// out of range.
int sorting_network(int n, int *pairs, int room);

enum { LANE_PIXELS = 16 };

struct LANE_PLAN {
    COMBINE_TYPE method = COMBINE_ROBUST;
    int n = 0;                   // values a pixel
    int run = 0;                 // values the network sorts: n, or substack's run
    std::vector<int> network;    // sorting_network(run) as pairs
    std::vector<float> sorted;   // run x LANE_PIXELS values being sorted
    std::vector<double> values;  // run x LANE_PIXELS values being clipped
    std::vector<float> jobs;     // substack: a batch of sorted runs, LANE_PIXELS at a time
    std::vector<float> results;  // substack: their robust means
    std::vector<float> tail;     // n x LANE_PIXELS: the last pixels of a run, repeated
    std::vector<const float *> tail_rows;
};

// COMBINE_ROBUST for any n >= 1, COMBINE_SUBSTACK when its runs fit (n > 10).
bool lanes_take(COMBINE_TYPE method, int n);

// False when lanes_take refuses the method and n.
bool init_lane_plan(COMBINE_TYPE method, int n, LANE_PLAN *plan);

// out[p] = combine_values(method, n, list, 0) for the list rows[0][p],
// rows[1][p], ..., rows[n - 1][p], p = 0 .. count - 1. The rows are only
// read.
void combine_lanes(LANE_PLAN *plan, const float *const *rows, long count, float *out);
// The lanes run in vectors of vector_bits() (imgcore/vectors.h): 8 doubles
// with 512 bits, 4 with 256, 2 with 128; each gives the same results.
