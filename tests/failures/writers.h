// The writing tools as the failure tests run them: their inputs, their
// outputs in the order they are written, and how each reports a failed
// write.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/tool_runner.h"

namespace pkfail {

using pktest::TempDir;

// The documented end of a run whose output of this suffix ("" for any)
// could not be written: its status and a part of its report.
struct FAILURE {
    const char *suffix;
    int status;
    const char *message;
};

// How a tool writes and how it fails. The outputs are listed in the order
// the tool writes them.
struct WRITER {
    const char *label;
    const char *tool;
    std::vector<std::string> args;
    void (*inputs)(const TempDir &);
    std::vector<std::string> outputs;
    bool one_result;  // the outputs stand or fall together
    bool replaces;    // an existing output stays until a complete new one takes its place
    bool in_place;    // the outputs are the inputs themselves
    std::vector<FAILURE> failures;
};

// Every writing tool, some in more than one way.
const std::vector<WRITER> &writers();

// The writer of that label (the test fails without one).
const WRITER &writer(const std::string &label);

// Every regular file of dir with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir);

bool ends_with(const std::string &s, const std::string &tail);

// The outputs of a run with room on the disk (the shim loaded, nothing
// failing), each checked as a whole file.
std::vector<std::string> complete_outputs(const WRITER &w);

// In dir, the inputs of w and, for a tool that replaces its outputs, an
// earlier result under each output name.
void prepare(const WRITER &w, const TempDir &dir);

extern const char earlier[];

}  // namespace pkfail
