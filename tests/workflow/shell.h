// Runs shell commands for the tests of the whole-night workflows and the
// installation, which drive programs from outside this tree (snakemake,
// GNU parallel, cpack, dpkg, make).
#pragma once

#include <string>

namespace pktest {

struct SHELLRUN {
    int status = -1;     // exit status, or 128 + signal number
    std::string output;  // standard output and standard error, interleaved
};

// Runs command with /bin/sh in directory dir.
SHELLRUN run_shell(const std::string &command, const std::string &dir);

// text in single quotes for the shell.
std::string shell_quoted(const std::string &text);

// True when program is an executable on PATH.
bool on_path(const std::string &program);

}  // namespace pktest
