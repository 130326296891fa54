// Text helpers for the tools' messages, names and caption lines.
//
//   format_text  printf into a string of whatever length the values need
#pragma once

#include <string>

// printf-style formatting into a new string, never cut and never
// overflowing whatever the values are.
std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
