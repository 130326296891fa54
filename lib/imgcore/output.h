// Outputs that appear whole or not at all.
//
//   OUTFILE                 an output being written under a hidden temporary name
//   is_plain_output         whether a name is a plain path that can be written this way
//   begin_output            create the temporary file beside the final name
//   commit_output           move the finished temporary file onto its final name
//   abandon_output          remove the temporary file, the final name untouched
//   temporary_output_count  how many outputs of this process are being written
//   why_output_fails        the system's reason a file cannot be made under a name
//   add_cleanup_hook        one more clean-up for the same exit and signals
//
// Every writer of the suite writes an output under a hidden name beside it
// (".<name>.pktmp-XXXXXX", so the last step stays on one file system) and
// only then renames it onto the final name, or hard-links it there where an
// existing file must be refused (so a file that appeared meanwhile is still
// refused). Whatever stops the run (a failed write, a fatal status that
// calls exit, SIGINT, SIGTERM or SIGHUP), the temporary files of the
// outputs not yet committed are removed and the final names are as they
// were: an existing file unchanged, a new name absent. An input that is also
// the output is replaced only by the rename, after it was read.
//
// SIGKILL cannot be caught: the temporary file then stays. The first output
// a process begins in a directory removes the suite's temporary files there
// that are more than a day old, with one line on standard error for each.
#pragma once

#include <string>

// An output being written. path is the final name (without CFITSIO's "!"),
// temp the hidden name the bytes go to; slot is the entry of the table that
// the clean-up on exit and on signals walks (-1 when the output has none).
struct OUTFILE {
    std::string path;
    std::string temp;
    bool replace = false;
    int slot = -1;
};

// True for a name that is an ordinary path of a file to create. False for
// the empty name and for what CFITSIO reads as more than a path: an
// extended name with a bracketed specifier ("out.fit[compress]"), a
// compressed output ("out.fit.gz"), a URL type ("mem://", "file://...") or
// standard output ("-", "stdout"); those are written directly, as before,
// and are not atomic.
bool is_plain_output(const char *name);

// Creates the temporary file for the final name path (an ordinary path,
// without "!") with the permissions a newly created file gets (0666 less
// the umask) and sets out. replace: commit_output replaces an existing file;
// otherwise it refuses one. Returns an open descriptor of the empty file,
// or -1 with errno set (the directory does not exist or is not writable,
// path is a directory, the name is too long); out is then left empty. The caller closes the
// descriptor; the file stays registered until commit_output or
// abandon_output.
int begin_output(OUTFILE *out, const char *path, bool replace);

// Moves the finished temporary file onto out->path: a rename with replace,
// otherwise a hard link (refusing an existing file) and the removal of the
// temporary name; a file system without hard links gets a check for the
// final name and a rename instead. Returns 0; -1 with errno set (EEXIST when
// the final name exists and replace is false) after removing the temporary
// file. out is emptied in both cases.
int commit_output(OUTFILE *out);

// Removes the temporary file of an output that will not be committed; the
// final name is untouched. Does nothing for an empty out.
void abandon_output(OUTFILE *out);

// The number of outputs begun and neither committed nor abandoned.
int temporary_output_count();

// Why an output cannot be made under path (an ordinary path without "!"),
// in the system's words: "File exists" when path exists and replace is
// false, else the reason a temporary file cannot be made beside it ("No
// such file or directory", "Permission denied", "Is a directory"). "" when
// nothing stands in the way. For the second line of a tool's message.
std::string why_output_fails(const char *path, bool replace);

// Registers hook to run at exit and on SIGINT, SIGTERM and SIGHUP, before
// the temporary files are removed (for leftovers of another kind, such as
// a scratch directory). The hook must be async-signal-safe and may run more
// than once. Registering the same hook again does nothing. Returns 0; -1
// when the table of hooks (8) is full.
int add_cleanup_hook(void (*hook)());
