// Writing a libgd canvas as a JPEG file that appears complete or not at all.
//
//   write_jpeg_file  encodes beside the path, renames over it when every byte is out
#pragma once

#include <gd.h>

// Encodes the canvas at quality (0..100) into a new file in the directory of
// path, with the permissions fopen would give, and renames it to path only
// once every byte is written, so that a failed write (a full disk) leaves
// neither a truncated picture nor a changed earlier one under that name.
// libgd's own messages go to standard error as whole lines. Returns 0;
// JPEG_NOT_CREATED when the new file could not be made; JPEG_NOT_WRITTEN
// when writing or renaming it failed (it is removed).
enum { JPEG_NOT_CREATED = -1, JPEG_NOT_WRITTEN = -2 };
int write_jpeg_file(gdImagePtr canvas, const char *path, int quality);
