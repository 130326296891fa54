// Outside programs: exit statuses, logs and working directory; the time-out
// and the processes a program leaves behind; scratch directories removed on
// every way out, signals included; the PATH look-up.
#include "imgcore/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using pktest::read_file;
using pktest::TempDir;

bool alive(pid_t pid)
{
    // Signal 0 sends nothing; it only reports whether the process id exists and can be signalled.
    return kill(pid, 0) == 0;
}

// The process ids a script wrote into path, one per line.
std::vector<pid_t> pids_in(const std::string &path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    long p;
    while (in >> p)
        pids.push_back((pid_t)p);
    return pids;
}

// Polls every 10 ms; an existing but empty file does not count, since the shell's redirection
// creates the file before echo writes to it.
bool wait_for_file(const std::string &path, double seconds)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (fs::exists(path) && !read_file(path).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(program_test, exit_status_log_and_working_directory)
{
    TempDir dir;
    std::string log = dir.file("log");
    // read x ends at once only if the program's standard input gives end of file; the time check
    // below shows it did not sit until the 10-second limit.
    PROGRAMRUN run = run_program({"sh", "-c", "pwd; echo to stderr >&2; read x; exit 3"},
                                 dir.path(), log, 10);
    EXPECT_EQ(run.end, PROGRAM_EXITED);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(program_end_text(run), "exit status 3");
    // Standard output and standard error share the log in the order written, and pwd shows that
    // the program ran in the given directory.
    EXPECT_EQ(read_file(log), fs::canonical(dir.path()).string() + "\nto stderr\n");
    EXPECT_LT(run.seconds, 5);

    // The shell kills itself, so status carries the signal number instead of an exit code.
    run = run_program({"sh", "-c", "kill -9 $$"}, dir.path(), log, 10);
    EXPECT_EQ(run.end, PROGRAM_SIGNALLED);
    EXPECT_EQ(run.status, SIGKILL);
    EXPECT_EQ(program_end_text(run), "killed by signal 9");

    // Arguments reach the program as they are: no shell reads them.
    run = run_program({"sh", "-c", "printf '%s|' \"$@\" > args", "sh", "a b", "'q\"", "$(x)"},
                      dir.path(), log, 10);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.file("args")), "a b|'q\"|$(x)|");
}

TEST(program_test, a_program_that_is_not_there_is_not_started)
{
    TempDir dir;
    PROGRAMRUN run = run_program({"platekit-no-such-program"}, dir.path(), dir.file("log"), 10);
    EXPECT_EQ(run.end, PROGRAM_NOT_STARTED);
    // For a program that could not start, status holds the errno and the text is its message.
    EXPECT_EQ(run.status, ENOENT);
    EXPECT_EQ(program_end_text(run), "No such file or directory");
    // A missing working directory also fails before the program runs.
    run = run_program({"sh", "-c", "true"}, dir.file("no-such-dir"), dir.file("log"), 10);
    EXPECT_EQ(run.end, PROGRAM_NOT_STARTED);
    EXPECT_EQ(run.status, ENOENT);
}

TEST(program_test, the_time_out_kills_the_whole_group_and_nothing_outlives_the_run)
{
    TempDir dir;
    std::string pids = dir.file("pids");
    // The program starts a child of its own, then both sleep.
    std::string script = "sleep 60 & echo $! > pids; echo $$ >> pids; sleep 60";
    // A 0.5-second limit against a script that would sleep 60 seconds.
    PROGRAMRUN run = run_program({"sh", "-c", script}, dir.path(), dir.file("log"), 0.5);
    EXPECT_EQ(run.end, PROGRAM_TIMED_OUT);
    EXPECT_EQ(program_end_text(run), "timed out");
    EXPECT_GE(run.seconds, 0.5);
    EXPECT_LT(run.seconds, 2.0);
    std::vector<pid_t> started = pids_in(pids);
    ASSERT_EQ(started.size(), 2u);
    // Both the shell and its background sleep are gone, so the time-out reaches the whole group,
    // not just the direct child.
    for (pid_t p : started)
        EXPECT_FALSE(alive(p)) << p;

    // A program that ends by itself and leaves a child behind in its group.
    run = run_program({"sh", "-c", "sleep 60 & echo $! > pids; exit 0"}, dir.path(),
                      dir.file("log"), 10);
    EXPECT_EQ(run.end, PROGRAM_EXITED);
    EXPECT_LT(run.seconds, 5.0);
    started = pids_in(pids);
    ASSERT_EQ(started.size(), 1u);
    // Even after a normal exit, a leftover process in the program's group must not survive the
    // run.
    EXPECT_FALSE(alive(started[0]));
}

TEST(program_test, scratch_directories_are_private_and_removed_whole)
{
    TempDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    SCRATCHDIR dir;
    ASSERT_EQ(make_scratch_dir(&dir, "pktest"), 0);
    // Unset at once so later tests do not inherit the temporary TMPDIR.
    unsetenv("TMPDIR");
    EXPECT_EQ(dir.path.rfind(tmp.path() + "/pktest-", 0), 0u) << dir.path;
    struct stat st {};
    ASSERT_EQ(stat(dir.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(dir.path + "/a/b/c");
    std::ofstream(dir.path + "/a/b/c/deep") << "x";
    std::ofstream(dir.path + "/name with spaces") << "x";
    // A link to / checks that removal deletes the link itself and does not descend through it.
    fs::create_symlink("/", dir.path + "/link");
    std::string path = dir.path;
    remove_scratch_dir(&dir);
    EXPECT_FALSE(fs::exists(path));
    // Removal clears the path, which turns the second call into a no-op.
    EXPECT_TRUE(dir.path.empty());
    remove_scratch_dir(&dir);  // nothing left to do
    EXPECT_TRUE(fs::exists("/bin")) << "the link was removed, not followed";
}

// A child process that makes a scratch directory, starts a program that
// never ends and is then stopped by a signal or ends by exit: the
// program's group and the scratch directory go with it.
TEST(program_test, exit_and_signals_take_the_program_and_the_scratch_directory)
{
    struct CASE {
        const char *why;
        int signal;  // 0: the child calls exit
    } cases[] = {{"exit", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const CASE &c : cases) {
        TempDir dir;
        std::string pids = dir.file("pids"), where = dir.file("scratch");
        // Flushes every stream first so buffered output is not written twice, once by each process
        // after the fork.
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            SCRATCHDIR scratch;
            if (make_scratch_dir(&scratch, "pktest") != 0)
                _exit(99);
            // Records the scratch path for the parent, which checks after the child is gone that
            // the directory was removed.
            std::ofstream(where) << scratch.path;
            std::ofstream(scratch.path + "/file") << "x";
            std::string script = "sleep 60 & echo $! > '" + pids + "'; echo $$ >> '" + pids +
                                 "'; sleep 60";
            // exit: a fatal error after the program timed out, its scratch
            // directory still there.
            run_program({"sh", "-c", script}, scratch.path, scratch.path + "/log",
                        c.signal == 0 ? 0.5 : 60);
            if (c.signal == 0)
                exit(3);
            // _exit skips exit-time cleanup, so a case that falls through here would leave the
            // scratch directory and fail the checks below.
            _exit(98);
        }
        ASSERT_TRUE(wait_for_file(pids, 10)) << c.why;
        // The file has content once the first pid is written; the short pause lets the script
        // append its second line.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.signal != 0)
            kill(child, c.signal);
        int status = 0;
        waitpid(child, &status, 0);
        if (c.signal == 0) {
            ASSERT_TRUE(WIFEXITED(status)) << c.why;
            EXPECT_EQ(WEXITSTATUS(status), 3) << c.why;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.why << ": the run ends by the signal";
            EXPECT_EQ(WTERMSIG(status), c.signal) << c.why;
        }
        for (pid_t p : pids_in(pids))
            EXPECT_FALSE(alive(p)) << c.why << ": process " << p;
        std::string scratch = read_file(where);
        ASSERT_FALSE(scratch.empty());
        EXPECT_FALSE(fs::exists(scratch)) << c.why;
    }
}

TEST(program_test, programs_are_looked_up_as_execvp_would)
{
    TempDir dir;
    std::string plain = dir.file("plain"), tool = dir.file("tool");
    std::ofstream(plain) << "#!/bin/sh\n";
    std::ofstream(tool) << "#!/bin/sh\n";
    chmod(tool.c_str(), 0755);
    fs::create_directory(dir.file("adir"));
    chmod(dir.file("adir").c_str(), 0755);
    // Saved to be restored below; this assumes PATH is set in the test's environment.
    std::string saved = getenv("PATH");
    setenv("PATH", (dir.path() + "/adir:" + dir.path()).c_str(), 1);
    EXPECT_EQ(find_program("tool"), tool);
    EXPECT_EQ(find_program("plain"), "") << "not executable";
    EXPECT_EQ(find_program("adir"), "") << "a directory";
    // The test PATH holds only the two temporary directories, so the system shell is not found.
    EXPECT_EQ(find_program("sh"), "");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(find_program("sh"), "");
    // A name containing a slash is checked as given, without searching PATH.
    EXPECT_EQ(find_program(tool), tool);
    EXPECT_EQ(find_program(plain), "");
    EXPECT_EQ(find_program(""), "");
}

}  // namespace
