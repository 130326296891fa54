// platemark's caption file (-c): lines of outside text added to the caption
// of every picture, shared by the tool, its tests and its fuzz harness.
//
//   append_caption_file  every line of the file onto a caption, then rewound
#pragma once

#include <cstdio>
#include <string>

// Appends every line of the open file to caption, each ending with a
// newline (a last line without one gets one; a line is cut at a NUL byte),
// and rewinds the file, so that the next picture gets the same lines.
void append_caption_file(FILE *file, std::string *caption);
