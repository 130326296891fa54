// SER video reader: a 178-byte header, the raw frames one after the other and
// a trailer of one 64-bit time stamp per frame, all little-endian.
//
//   read_SER_header      the header into a SERHDR (0, or -1 on a short file)
//   SER_header_valid     whether the header's sizes can describe a file
//   SER_colour_planes    whether the frames hold three colour planes
//   SER_frame_bytes      bytes of one frame
//   read_SER_timestamps  the time stamp trailer as a new array, or null
//   read_SER_frame       one frame as a new float plane, or null
//   SER_timestamp        ISO 8601 text of a time stamp
//   open_SER_video       open, check the header and read the time stamps, for the tools
//
// The stream is the caller's, opened "r" and seekable; every read positions
// it itself, so calls may come in any order. Nothing is printed but by
// open_SER_video, which reports a refused video for the tools.
#pragma once

#include <cstdint>
#include <cstdio>

// Bytes of the fixed header; frame 0 starts here.
constexpr long SER_HEADER_BYTES = 178;

// SER ticks: 100 ns intervals since 0001-01-01T00:00:00 UTC (proleptic
// Gregorian); SER_EPOCH_TO_UNIX seconds separate that epoch from 1970.
constexpr int64_t SER_TICKS_PER_SECOND = 10000000;
constexpr int64_t SER_EPOCH_TO_UNIX = 62135596800LL;

// Colour identifiers of frames that hold three planes: three samples per
// pixel, red, green and blue in that order or reversed. Every other
// identifier (mono, a Bayer mosaic) stores one sample per pixel.
constexpr int32_t SER_COLOUR_RGB = 100;
constexpr int32_t SER_COLOUR_BGR = 101;

// Buffer size SER_timestamp needs, terminating NUL included.
constexpr int SER_TIMESTAMP_LEN = 27;

// The header as read. Every byte not copied from the file is zero, so each
// text is NUL-terminated even when its field in the file has no NUL.
struct SERHDR {
    char file_id[15];
    int32_t lu_id;        // camera identifier
    int32_t colour_id;    // colour identifier; SER_COLOUR_RGB and _BGR frames are not read
    int32_t little_endian;  // byte-order flag as stored; 16-bit samples are always low byte first
    int32_t width;        // pixels
    int32_t height;       // pixels
    int32_t pixel_depth;  // bits per sample: 1 byte up to 8, else 2
    int32_t frame_count;
    char observer[41];
    char instrument[41];
    char telescope[41];
    int64_t date_time;      // local start time, SER ticks; > 0 when there is a trailer
    int64_t date_time_utc;  // UTC start time, SER ticks
};

// Reads the 178 header bytes from offset 0 into hdr. Returns 0, or -1 when
// fewer bytes were available (hdr is then left untouched). Checks nothing.
int read_SER_header(SERHDR *hdr, FILE *stream);

// 1 when width and height are at least 1, pixel_depth is 1..16,
// frame_count is at least 0 and the whole file size (header, frames and
// trailer) fits a signed 64-bit offset; else 0. The reads below refuse a
// header that fails this.
int SER_header_valid(const SERHDR *hdr);

// 1 when colour_id is SER_COLOUR_RGB or SER_COLOUR_BGR, else 0. The reads
// below take every frame as one plane, so the tools refuse such a video.
int SER_colour_planes(const SERHDR *hdr);

// Bytes of one frame: width x height x bytes per sample (valid headers only).
int64_t SER_frame_bytes(const SERHDR *hdr);

// The frame_count time stamps (SER ticks, frame 0 first) as a malloc'ed array,
// or null when the header is invalid or the trailer is missing or short
// (nothing of its size is allocated then).
int64_t *read_SER_timestamps(SERHDR *hdr, FILE *stream);

// Frame `index` (from 0) as a malloc'ed plane of width x height floats: the
// unsigned byte or low-byte-first 16-bit sample, unscaled. Null when the
// header is invalid, index is outside 0..frame_count-1, or the frame does not
// lie wholly inside the file (nothing of its size is allocated then).
float *read_SER_frame(SERHDR *hdr, int index, FILE *stream);

// Writes "YYYY-MM-DDThh:mm:ss.ssssss" (UTC, no zone designator) for ticks
// into text, which holds at least SER_TIMESTAMP_LEN characters; a time whose
// text would be longer is cut there. Returns text.
char *SER_timestamp(char *text, int64_t ticks);

// Opens the video `name` for a tool that walks its frames: reads and checks
// the header and reads the time stamps (a zero start time counts as none).
// On success returns the open stream with *hdr and *stamps (malloc'ed) set.
// Otherwise prints "Could not open input filename %s", "No timestamps in
// file!", "Invalid SER header in %s" or, for three-plane colour frames,
// "Unsupported SER colour format %d in %s" on standard error and returns
// null with *failure 1 (no file) or 2 (not a usable video).
FILE *open_SER_video(const char *name, SERHDR *hdr, int64_t **stamps, int *failure);
