// The width of vector the library's wide loops are built for on the
// processor at hand. Those loops are compiled once per width (SSE2's 128
// bits, which every x86-64 has; AVX2's 256; AVX-512's 512) and give the same
// results in each; this says which one runs.
//
//   vector_bits      the widest of them the processor has, or the one chosen
//   set_vector_bits  a narrower width for tests and benchmarks
#pragma once

// 512 with AVX-512 (F, BW, DQ and VL), 256 with AVX2, else 128.
int vector_bits();

// 128, 256 or 512 from now on (0: the widest again), never wider than the
// processor has. Returns the width in effect.
int set_vector_bits(int bits);
