// Runs a built tool as a process in a fresh temporary directory and checks
// what it wrote.
#pragma once

#include <string>
#include <vector>

namespace pktest {

// A directory under /tmp removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

struct TOOLRUN {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// The path of tool in the build's bin directory (PK_BIN_DIR when set).
std::string tool_path(const std::string &tool);

// Runs tool (a name in the build's bin directory) with args in directory
// dir, feeding stdin_text on standard input, with the test's environment
// plus the "NAME=value" entries of env (which replace variables of the
// same name). A sanitizer report in the tool's standard error fails the
// calling test.
TOOLRUN run_tool(const std::string &tool, const std::vector<std::string> &args,
                 const std::string &dir, const std::string &stdin_text = "",
                 const std::vector<std::string> &env = {});

// Runs tool (a name in the build's bin directory) with args in directory
// dir, its standard streams on a pseudo-terminal, and returns everything
// the terminal showed (progress lines and messages alike). The calling test
// fails unless the tool exits with status 0 and shows no sanitizer report.
std::string run_on_terminal(const std::string &tool, const std::string &dir,
                            const std::vector<std::string> &args);

// Names of the regular files in dir, sorted.
std::vector<std::string> list_files(const std::string &dir);

// Runs fitsverify on every FITS file (*.fit, *.fits, *.fts) in dir and
// fails the calling test for each one it reports an error in. Returns the
// number of files checked.
int expect_fits_valid(const std::string &dir);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

// The lines of a text that end in a newline, without it; a last line
// without one is left out.
std::vector<std::string> lines_of(const std::string &text);

}  // namespace pktest
