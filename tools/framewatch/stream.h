// framewatch's frame stream: its frames, outside input from numbered files
// or a pipe, and the line that names a frame of it at a dump; shared by the
// tool, its tests and its fuzz harness.
//
//   clock_rate  frames per second of the clock field, whatever -f says
//   read_frame  frame i of the stream as a new plane
//   read_frame_samples  the same as 16-bit samples, into a plane given when it fits
//   frame_line  the caption line of a dump at frame i
#pragma once

#include <cstdint>
#include <string>

constexpr int clock_rate = 25;

// Frame i of the stream: the numbered file <prefix>%08d.pgm (i + 1), or,
// with a null prefix, the next image on standard input. Returns a plane the
// caller frees, with naxes set; null with *end set at the normal end of the
// stream (a missing file, or nothing but blanks left on standard input),
// null without it for a frame that cannot be read, with the reason in *why
// (may be null; the PGM reader's words, without a line end).
float *read_frame(const char *prefix, int i, long naxes[2], bool *end, std::string *why = nullptr);

// read_frame into 16-bit samples (load_pgm_samples): into reuse when it
// holds reuse_pixels samples and the frame has as many, else into a new
// plane; reuse stays the caller's in every case.
uint16_t *read_frame_samples(const char *prefix, int i, long naxes[2], bool *end, std::string *why,
                             uint16_t *reuse, long reuse_pixels);

// "Frame: <i> hh:mm:ss/ff, Window <window>, Time: <t>, Stats <q1/2> <q5>
// <2 q8>" and a newline, at most 999 characters: the clock counts
// clock_rate frames a second, the time is t's date text from t >= 1000 on
// and "Not available" before, q are the 10 order statistics of the
// maximum frame.
std::string frame_line(int i, int window, double t, const float q[10]);
