// Progress of a long run, for tools that walk many frames.
//
//   show_progress      "frame k of N" on one self-overwriting line, only on a terminal
//   show_stream_progress  "frame k, e events" for a stream of unknown length
//   end_progress_line  ends that line so a later message starts on its own
#pragma once

// Shows frame index `frame` (counted from 0, shown from 1) of `count` on
// standard error when it is a terminal; elsewhere prints nothing, so
// scripted output stays exactly as it is.
void show_progress(int frame, int count);

// Shows frame index `frame` (counted from 0, shown from 1) and the number
// of events found so far, for a stream whose length is not known; same
// terminal rule as show_progress.
void show_stream_progress(int frame, int events);

// Ends the progress line, if one was shown.
void end_progress_line();
