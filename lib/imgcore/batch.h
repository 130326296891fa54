// A run over many files that goes on past a file that fails (-k).
//
// Every failure of a tool ends its process with a status, as it always
// has. With -k each file's work runs in a child process of its own, so a
// failure (a status, a refusal, even a crash) ends only that file's work:
// the child's messages stay exactly what they are without -k, the
// files the child had begun are removed by its own exit, and the run goes
// on with the next file.
//
//   run_apart       one file's work in a child process; its exit status
//   batch_note      counts a file's result, and reports a failure
//   batch_status    the run's summary line and exit status
#pragma once

#include <functional>

struct BATCH {
    const char *tool;  // names the summary lines
    const char *verb;  // what was not done: "calibrated", "rendered"
    int files;         // files tried
    int failed;        // files whose work failed
    int status;        // the exit status of the first failure
};

// Runs work() in a child process and returns what it returned, or the
// status it exited with; 128 + n when signal n ended it.
int run_apart(const std::function<int()> &work);

// Counts one file; a status other than 0 is reported on standard error as
// "<tool>: <name> not <verb> (status N)".
void batch_note(BATCH *b, const char *name, int status);

// 0 when every file was done. Otherwise prints "<tool>: F of N files not
// <verb>" on standard error and returns the first failure's status, the
// status a run without -k would have ended with.
int batch_status(const BATCH *b);
