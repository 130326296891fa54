/*
 * Test helpers that launch a built tool as a child process and gather what it produced. run_tool
 * writes the stdin text and empty capture files into a TempDir of its own and forks. The child
 * (exec_child) applies the extra environment, changes into the working directory and points its
 * three standard streams at those files before exec. The parent waits, reads the captures back and
 * fails the test if standard error holds a sanitizer report. run_on_terminal instead runs the tool
 * on a pseudo-terminal and collects everything it shows, while list_files and expect_fits_valid
 * inspect what a tool left in its directory, the latter by running fitsverify on each FITS-named
 * file.
 */
#include "support/tool_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pktest {

TempDir::TempDir()
{
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable string
    // and path_ is taken from it only after the call.
    std::string templ = (fs::temp_directory_path() / "pktest-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left behind silently.
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

std::string read_file(const std::string &path)
{
    // A path that cannot be opened leaves nothing for rdbuf to copy, so the result is an empty
    // string rather than an exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    // Only text up to the last newline is split: "a\nb" gives {"a"}, and both "" and "x" give an
    // empty vector.
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string tool_path(const std::string &tool)
{
    const char *dir = getenv("PK_BIN_DIR");
    // PK_BIN_DIR, when set, replaces the compiled-in PK_DEFAULT_BIN_DIR; the tool name is appended
    // after a slash.
    return std::string(dir != nullptr ? dir : PK_DEFAULT_BIN_DIR) + "/" + tool;
}

static bool has_sanitizer_report(const std::string &err)
{
    // Matches the report headers of AddressSanitizer and LeakSanitizer and the "runtime error:"
    // prefix printed by UndefinedBehaviorSanitizer.
    return err.find("ERROR: AddressSanitizer") != std::string::npos ||
           err.find("ERROR: LeakSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

// Child side: the extra environment, standard streams from and to the
// capture files, then exec.
[[noreturn]] static void exec_child(const std::vector<std::string> &argv, const std::string &dir,
                                    const std::string &in, const std::string &out,
                                    const std::string &err, const std::vector<std::string> &env)
{
    for (const std::string &entry : env) {
        // Each entry is split at its first '=', so "A=b=c" sets A to "b=c". An entry with no '=',
        // or a failed setenv, ends the child with 126 before exec.
        size_t eq = entry.find('=');
        if (eq == std::string::npos ||
            setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1) != 0)
            _exit(126);
    }
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    // The streams are opened in the order 0, 1, 2 so that descriptor i is dup2'd from fds[i]. The
    // output files already exist, created empty by run_tool, so no O_CREAT is needed.
    int fds[3] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_TRUNC),
                  open(err.c_str(), O_WRONLY | O_TRUNC)};
    for (int i = 0; i < 3; i++)
        if (fds[i] < 0 || dup2(fds[i], i) < 0)
            _exit(126);
    std::vector<char *> cargv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    // execv does not search PATH, so argv[0] is the full path from tool_path. Reaching _exit(127)
    // means exec failed, which run_tool reports as "could not execute".
    execv(cargv[0], cargv.data());
    _exit(127);
}

TOOLRUN run_tool(const std::string &tool, const std::vector<std::string> &args,
                 const std::string &dir, const std::string &stdin_text,
                 const std::vector<std::string> &env)
{
    // The captures live outside dir so they never count as the tool's output.
    TempDir capture;
    std::string in = capture.file("stdin"), out = capture.file("stdout"),
                err = capture.file("stderr");
    // The child opens these files without O_CREAT, so stdout and stderr are created here as empty
    // files beforehand.
    std::ofstream(in, std::ios::binary) << stdin_text;
    std::ofstream(out).close();
    std::ofstream(err).close();

    std::vector<std::string> argv = {tool_path(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Flushing every stdio buffer before fork keeps pending test output from being written twice,
    // once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, dir, in, out, err, env);
    TOOLRUN run;
    int wstatus = 0;
    // A failed fork or wait leaves status at -1 and both captures empty.
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
        ADD_FAILURE() << "could not run " << tool;
        return run;
    }
    // A tool killed by a signal gets 128 + signal, as in a shell; for example, SIGSEGV (11) gives
    // 139.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = read_file(out);
    run.err = read_file(err);
    EXPECT_FALSE(has_sanitizer_report(run.err)) << tool << " reported:\n" << run.err;
    EXPECT_NE(run.status, 127) << "could not execute " << argv[0];
    return run;
}

std::string run_on_terminal(const std::string &tool, const std::string &dir,
                            const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {tool_path(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // data() needs a non-const string, hence the loop over the local copy argv, which stays alive
    // until the child's exec.
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    fflush(nullptr);
    int terminal = -1;
    // forkpty gives the child a new pseudo-terminal as its standard streams and returns the master
    // side in terminal for the parent to read.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    std::string shown;
    if (pid < 0) {
        ADD_FAILURE() << "could not run " << tool << " on a terminal";
        return shown;
    }
    char buf[256];
    ssize_t got;
    // The read fails with EIO once the tool has closed its side.
    while ((got = read(terminal, buf, sizeof buf)) > 0)
        shown.append(buf, (size_t)got);
    int wstatus = 0;
    // The parent reaps the child only after draining the terminal. Reading first keeps a tool
    // whose output fills the terminal's buffer from blocking while nobody reads.
    waitpid(pid, &wstatus, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << tool << " showed:\n" << shown;
    EXPECT_FALSE(has_sanitizer_report(shown)) << tool << " reported:\n" << shown;
    return shown;
}

std::vector<std::string> list_files(const std::string &dir)
{
    std::vector<std::string> names;
    // Only regular files are listed, and they are sorted so tests can compare them against fixed
    // vectors.
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

static bool is_fits_name(const std::string &name)
{
    for (const char *ext : {".fit", ".fits", ".fts", ".fz"})
        if (name.size() > strlen(ext) && name.compare(name.size() - strlen(ext), strlen(ext), ext) == 0)
            return true;
    return false;
}

int expect_fits_valid(const std::string &dir)
{
    int checked = 0;
    for (const std::string &name : list_files(dir)) {
        if (!is_fits_name(name))
            continue;
        // The path is single-quoted for the shell, and 2>&1 folds fitsverify's error output into
        // the report read below.
        std::string cmd = "fitsverify -q -e '" + dir + "/" + name + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            ADD_FAILURE() << "cannot run fitsverify";
            // On a popen failure the loop stops, returning the number of files checked so far.
            return checked;
        }
        std::string report;
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr)
            report += buf;
        int rc = pclose(p);
        // Both a zero exit and the text "verification OK" are required for a file to pass.
        EXPECT_TRUE(rc == 0 && report.find("verification OK") != std::string::npos)
            << "fitsverify on " << name << ":\n" << report;
        checked++;
    }
    return checked;
}

}  // namespace pktest
