// The registry of deliberately broken input files: for every format the
// tools read, files that are cut short, carry the wrong magic, declare
// sizes that overflow or exceed the file, zero sizes, fields that are not
// numbers, over-long lines and names, and NaN or infinite values. Each is
// made from a few lines of code, so the registry needs no binary fixture.
//
//   broken_files   every file of the registry
//   write_broken   writes the registry under a directory, one folder per format
#pragma once

#include <string>
#include <vector>

namespace pktest {

struct BROKENFILE {
    std::string format;  // "fits", "ser", "pgm", "tiff", "targets", "log" or "caption"
    std::string name;    // unique within its format, usable in a file and test name
    std::string fault;   // what is wrong with it, for failure messages
    std::string bytes;   // the whole file
};

// The registry, format by format in the order above.
const std::vector<BROKENFILE> &broken_files();

// Writes every file as dir/<format>/<name>; returns the number written, or
// -1 when a file cannot be written.
int write_broken(const std::string &dir);

}  // namespace pktest
