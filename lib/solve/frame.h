// A frame on disk for the plate solver: read for its stars and hints, and
// rewritten whole with its solution.
//
//   SOLVEFRAME          the frame's image plane, header hints and saturation level
//   read_solve_frame    opens and reads a frame, its name taken literally
//   free_solve_frame    releases the plane
//   is_compressed_file  whether a file is compressed as a whole (gzip, bzip2, ...)
//   write_solved_frame  a copy of the frame with the solution, checked, onto a name
#pragma once

#include <string>
#include <vector>

#include "solve/hints.h"
#include "solve/solver.h"

struct SOLVEFRAME {
    float *plane = nullptr;   // malloc'ed, naxes[0] x naxes[1]
    long naxes[2] = {0, 0};
    int hdu = 1;              // the header-data unit of the image (1 the primary)
    SOLVEHINTS hints;         // as its header gives them
    double saturation = 0;    // SATURATE, else the largest integer the image stores; 0: none
};

// Reads the first image of the file named path (a name taken as it is, not
// CFITSIO's extended syntax): the primary array, or the first extension
// when the primary array is empty (as in a tile-compressed file). Returns
// 0; -1 with *why set (CFITSIO's reason, or "not a 2-D image" for an image
// of fewer than two axes or a cube of more than one plane).
int read_solve_frame(const char *path, SOLVEFRAME *frame, std::string *why);

void free_solve_frame(SOLVEFRAME *frame);

// True when the file starts as a gzip, compress, bzip2 or zip file does:
// CFITSIO reads such a frame into memory but cannot write it back.
bool is_compressed_file(const char *path);

// Writes frame path, with the solution in its image's header (every older
// WCS removed, write_solution's records, history), onto target: through a
// hidden temporary copy beside target (imgcore/output.h), which is checked
// with check_solution before it replaces target (an existing file, the
// frame itself when target names it), keeping the frame's permissions.
// Every byte but the header's stays as it was. Returns 0 with sol->ra, dec,
// scale and rotation set; -1 with *why set, target then untouched.
int write_solved_frame(const char *path, const SOLVEFRAME *frame, const char *target,
                       SOLUTION *sol, const std::vector<std::string> &history, std::string *why);
