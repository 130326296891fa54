// Outside programs the suite runs (the plate solver, the catalogue query):
// started with an argument vector and no shell, in a process group of their
// own, with their files in a private scratch directory, bounded by a
// wall-clock time-out, and never outliving the run.
//
//   SCRATCHDIR          a private temporary directory
//   make_scratch_dir    creates one, removed on exit and on signals if still there
//   remove_scratch_dir  removes it with everything in it
//   find_program        the file a program name runs, looked up in PATH
//   PROGRAMRUN          how a run ended
//   run_program         runs a program bounded by a time-out
//   program_end_text    how a run ended, in words
//
// On exit, SIGINT, SIGTERM and SIGHUP (the clean-up of imgcore/output.h), a
// program still running is killed with its whole group and its scratch
// directories are removed before the run ends. SIGKILL cannot be caught.
#pragma once

#include <string>
#include <vector>

// A scratch directory: path is its name, slot its entry in the table the
// clean-up walks (-1 when empty).
struct SCRATCHDIR {
    std::string path;
    int slot = -1;
};

// Creates a directory only this user can enter, named <tmp>/<prefix>-XXXXXX
// where <tmp> is TMPDIR when that names a directory, else /tmp. Returns 0
// with dir set; -1 with errno set (dir left empty). At most 8 exist at once.
int make_scratch_dir(SCRATCHDIR *dir, const char *prefix);

// Removes the directory and everything in it (as deep as 16 levels) and
// empties dir. Does nothing for an empty dir.
void remove_scratch_dir(SCRATCHDIR *dir);

// The path execvp would run for name: name itself when it holds a '/',
// else the first executable regular file of that name in a directory of
// PATH (an empty entry standing for the working directory). "" when there
// is none.
std::string find_program(const std::string &name);

enum PROGRAMEND {
    PROGRAM_EXITED,       // it ended by itself; status is its exit status
    PROGRAM_SIGNALLED,    // a signal ended it; status is the signal number
    PROGRAM_TIMED_OUT,    // the time-out ended it, its group killed; status 0
    PROGRAM_NOT_STARTED,  // fork or exec failed; status is the errno value
};

struct PROGRAMRUN {
    PROGRAMEND end;
    int status;
    double seconds;  // wall-clock time from the start to the end of its group
};

// Runs argv (argv[0] looked up in PATH as execvp does; no shell) with the
// working directory dir, standard input from /dev/null and standard output
// and error appended to the file log (created 0600 when missing), as the
// leader of a new process group. Waits at most timeout seconds of wall
// clock (<= 0: no bound); at the time-out the whole group is killed with
// SIGKILL. When the program has ended, by itself or not, whatever it left
// running in its group is killed too and every process of the group is
// waited for, so nothing of it outlives the call.
PROGRAMRUN run_program(const std::vector<std::string> &argv, const std::string &dir,
                       const std::string &log, double timeout);

// "exit status 3", "killed by signal 9", "timed out", or the reason it
// could not be started ("No such file or directory").
std::string program_end_text(const PROGRAMRUN &run);
