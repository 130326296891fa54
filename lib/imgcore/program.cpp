#include "imgcore/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "imgcore/output.h"

namespace {

// What the clean-up on exit and on signals walks: the group of the program
// running now (0 for none) and the scratch directories that exist. A slot
// is filled before it is marked used and marked free before its name is
// released, so a signal never sees a name half-made.
volatile sig_atomic_t running_group = 0;
constexpr int SLOTS = 8;
char *scratch_name[SLOTS];
volatile sig_atomic_t scratch_used[SLOTS];
constexpr int MAX_DEPTH = 16;

// Kills the group and waits for each of its processes (the program's
// children count too, since this process is their subreaper).
void kill_and_reap(pid_t group)
{
    kill(-group, SIGKILL);
    int wstatus;
    while (waitpid(-group, &wstatus, 0) > 0 || errno == EINTR) {
    }
}

// Removes everything inside the open directory fd, then closes it. Only
// calls that are async-signal-safe: getdents64 through syscall, openat,
// unlinkat and close; a fixed buffer per level.
void empty_directory(int fd, int depth)
{
    alignas(8) char buf[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            // A struct linux_dirent64: inode, offset, record length, type, name.
            unsigned short reclen;
            memcpy(&reclen, buf + off + 16, sizeof reclen);
            const char *name = buf + off + 19;
            off += reclen;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (unlinkat(fd, name, 0) == 0 || errno != EISDIR)
                continue;
            int sub = depth < MAX_DEPTH ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) : -1;
            if (sub >= 0)
                empty_directory(sub, depth + 1);
            unlinkat(fd, name, AT_REMOVEDIR);
        }
    }
    close(fd);
}

void remove_tree(const char *path)
{
    // Two passes: a file a dying process made during the first is gone
    // after the second.
    for (int pass = 0; pass < 2; pass++) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0)
            return;
        empty_directory(fd, 0);
        if (rmdir(path) == 0)
            return;
    }
}

void clean_up_programs()
{
    pid_t group = running_group;
    if (group > 0) {
        kill_and_reap(group);
        running_group = 0;
    }
    for (int i = 0; i < SLOTS; i++)
        if (scratch_used[i])
            remove_tree(scratch_name[i]);
}

int take_slot(const std::string &path)
{
    for (int i = 0; i < SLOTS; i++) {
        if (scratch_used[i])
            continue;
        free(scratch_name[i]);
        scratch_name[i] = strdup(path.c_str());
        if (scratch_name[i] == nullptr)
            return -1;
        scratch_used[i] = 1;
        return i;
    }
    return -1;
}

// SIGINT, SIGTERM and SIGHUP held back while a slot or the running group
// changes, so the clean-up never sees them half-set.
struct HOLD_SIGNALS {
    sigset_t old;
    HOLD_SIGNALS()
    {
        sigset_t block;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&block, sig);
        sigprocmask(SIG_BLOCK, &block, &old);
    }
    ~HOLD_SIGNALS() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

bool is_directory(const char *path)
{
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The child's side: its own group, its directory and streams, then exec.
// A failure before exec is sent as its errno through the pipe.
[[noreturn]] void start_child(char *const *argv, const char *dir, const char *log, int report,
                              const sigset_t *mask)
{
    setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, mask, nullptr);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (chdir(dir) == 0 && in >= 0 && out >= 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1 &&
        dup2(out, 2) == 2)
        execvp(argv[0], argv);
    int e = errno;
    if (write(report, &e, sizeof e) < 0) {
        // nothing more can be said
    }
    _exit(127);
}

// The errno the child sent before exec, or 0 once exec closed the pipe.
int start_error(int report)
{
    int e = 0;
    ssize_t got;
    do
        got = read(report, &e, sizeof e);
    while (got < 0 && errno == EINTR);
    close(report);
    return got == (ssize_t)sizeof e ? e : 0;
}

// Waits until the program pid ends or timeout seconds have passed since
// t0; true when it ended (its wait status in *wstatus).
bool wait_until(pid_t pid, double timeout, std::chrono::steady_clock::time_point t0,
                int *wstatus)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    for (;;) {
        pid_t got = waitpid(pid, wstatus, WNOHANG);
        if (got == pid)
            break;
        if (got < 0 && errno != EINTR) {
            *wstatus = 0;
            break;
        }
        double left = timeout > 0 ? timeout - seconds_since(t0) : 1.0;
        if (left <= 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        int ms = (int)(left * 1000.0) + 1;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, ms > 1000 ? 1000 : ms);
        } else {
            // A kernel without pidfds: look again every 5 ms.
            struct timespec ts {0, (ms > 5 ? 5 : ms) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    if (fd >= 0)
        close(fd);
    return true;
}

}  // namespace

int make_scratch_dir(SCRATCHDIR *dir, const char *prefix)
{
    *dir = SCRATCHDIR{};
    if (add_cleanup_hook(clean_up_programs) != 0) {
        errno = ENOMEM;
        return -1;
    }
    const char *tmp = getenv("TMPDIR");
    std::string base = is_directory(tmp) ? tmp : "/tmp";
    std::string name = base + "/" + prefix + "-XXXXXX";
    HOLD_SIGNALS hold;
    if (mkdtemp(name.data()) == nullptr)
        return -1;
    int slot = take_slot(name);
    if (slot < 0) {
        rmdir(name.c_str());
        errno = EMFILE;
        return -1;
    }
    dir->path = name;
    dir->slot = slot;
    return 0;
}

void remove_scratch_dir(SCRATCHDIR *dir)
{
    if (dir->path.empty())
        return;
    remove_tree(dir->path.c_str());
    if (dir->slot >= 0) {
        HOLD_SIGNALS hold;
        scratch_used[dir->slot] = 0;
    }
    *dir = SCRATCHDIR{};
}

std::string find_program(const std::string &name)
{
    if (name.empty())
        return "";
    if (name.find('/') != std::string::npos)
        return is_executable_file(name) ? name : "";
    const char *path = getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = list.find(':', start);
        std::string entry = list.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (entry.empty() ? "." : entry) + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

PROGRAMRUN run_program(const std::vector<std::string> &argv, const std::string &dir,
                       const std::string &log, double timeout)
{
    PROGRAMRUN run{PROGRAM_NOT_STARTED, EINVAL, 0.0};
    if (argv.empty() || add_cleanup_hook(clean_up_programs) != 0)
        return run;
    // Orphans of the program become children of this process, so that the
    // wait for its group reaches its grandchildren too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        run.status = errno;
        return run;
    }
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    {
        HOLD_SIGNALS hold;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(report[0]);
            start_child(args.data(), dir.c_str(), log.c_str(), report[1], &hold.old);
        }
        if (pid > 0) {
            setpgid(pid, pid);  // also here, so the group exists before it is killed
            running_group = pid;
        }
    }
    close(report[1]);
    if (pid < 0) {
        run.status = errno;
        close(report[0]);
        return run;
    }
    int failed = start_error(report[0]);
    int wstatus = 0;
    bool ended = failed == 0 && wait_until(pid, timeout, t0, &wstatus);
    {
        HOLD_SIGNALS hold;
        kill_and_reap(pid);
        running_group = 0;
    }
    run.seconds = seconds_since(t0);
    if (failed != 0) {
        run.status = failed;
    } else if (!ended) {
        run.end = PROGRAM_TIMED_OUT;
        run.status = 0;
    } else if (WIFSIGNALED(wstatus)) {
        run.end = PROGRAM_SIGNALLED;
        run.status = WTERMSIG(wstatus);
    } else {
        run.end = PROGRAM_EXITED;
        run.status = WEXITSTATUS(wstatus);
    }
    return run;
}

std::string program_end_text(const PROGRAMRUN &run)
{
    switch (run.end) {
    case PROGRAM_EXITED: return "exit status " + std::to_string(run.status);
    case PROGRAM_SIGNALLED: return "killed by signal " + std::to_string(run.status);
    case PROGRAM_TIMED_OUT: return "timed out";
    case PROGRAM_NOT_STARTED: break;
    }
    return strerror(run.status);
}
