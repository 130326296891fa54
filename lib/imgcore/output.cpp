#include "imgcore/output.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// What marks a temporary file of the suite: ".<name>" + TEMP_MARK + six
// characters of mkstemp.
constexpr const char TEMP_MARK[] = ".pktmp-";
constexpr size_t TEMP_MARK_LEN = sizeof TEMP_MARK - 1;
// Room left in a file name for the mark, the dot and mkstemp's characters.
constexpr size_t NAME_ROOM = 200;
constexpr time_t STALE_SECONDS = 24 * 60 * 60;

// The temporary files not yet committed, walked by the exit and signal
// clean-up. A slot is filled before it is marked used and marked free
// before its name is released, so a signal never sees a name half-made.
constexpr int SLOTS = 64;
char *pending_name[SLOTS];
volatile sig_atomic_t pending_used[SLOTS];
int pending_count = 0;

// Clean-ups of other leftovers (imgcore/program.h: a running outside
// program and its scratch directories), run before the files are removed.
constexpr int HOOKS = 8;
void (*cleanup_hook[HOOKS])();
volatile sig_atomic_t hook_count = 0;

void remove_pending_files()
{
    for (int i = 0; i < hook_count; i++)
        cleanup_hook[i]();
    for (int i = 0; i < SLOTS; i++)
        if (pending_used[i])
            unlink(pending_name[i]);
}

// Removes the temporary files, then lets the signal do what it would have
// done, so the shell sees the run end by that signal.
void remove_pending_on_signal(int sig)
{
    remove_pending_files();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The clean-up on exit and on SIGINT, SIGTERM and SIGHUP, set up once; a
// signal the process was started with ignored (nohup) stays ignored.
void install_cleanup()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    atexit(remove_pending_files);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act {};
        act.sa_handler = remove_pending_on_signal;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
}

int take_slot(const std::string &name)
{
    for (int i = 0; i < SLOTS; i++) {
        if (pending_used[i])
            continue;
        free(pending_name[i]);
        pending_name[i] = strdup(name.c_str());
        if (pending_name[i] == nullptr)
            return -1;
        pending_used[i] = 1;
        pending_count++;
        return i;
    }
    return -1;
}

void release_slot(int slot)
{
    if (slot < 0)
        return;
    pending_used[slot] = 0;
    pending_count--;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// ".<something>.pktmp-XXXXXX": a temporary file of the suite.
bool is_temporary_name(const char *name)
{
    size_t n = strlen(name);
    if (name[0] != '.' || n < 1 + TEMP_MARK_LEN + 6)
        return false;
    return strncmp(name + n - 6 - TEMP_MARK_LEN, TEMP_MARK, TEMP_MARK_LEN) == 0;
}

// Removes the suite's temporary files of dir (a prefix ending in '/', or
// empty for the working directory) that are more than a day old: left by
// a run that was killed. Each directory is looked at once per process.
void remove_stale_temporaries(const std::string &dir)
{
    static std::vector<std::string> seen;
    for (const std::string &d : seen)
        if (d == dir)
            return;
    seen.push_back(dir);
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return;
    time_t now = time(nullptr);
    while (const dirent *e = readdir(d)) {
        if (!is_temporary_name(e->d_name))
            continue;
        std::string path = dir + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            now - st.st_mtime <= STALE_SECONDS)
            continue;
        if (unlink(path.c_str()) == 0)
            fprintf(stderr, "Removed stale temporary file %s\n", path.c_str());
    }
    closedir(d);
}

mode_t creation_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_plain_output(const char *name)
{
    std::string s = name;
    if (s.empty() || s == "-" || s == "stdout" || s == "stdout://")
        return false;
    if (s.find('[') != std::string::npos || s.find("://") != std::string::npos)
        return false;
    return !ends_with(s, ".gz") && !ends_with(s, ".Z");
}

int begin_output(OUTFILE *out, const char *path, bool replace)
{
    *out = OUTFILE{};
    std::string final_path = path;
    std::string dir = directory_of(final_path);
    std::string base = final_path.substr(dir.size());
    struct stat st {};
    if (base.empty() || (stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
        errno = EISDIR;  // refused before any work: no rename could put a file there
        return -1;
    }
    install_cleanup();
    remove_stale_temporaries(dir);
    std::string temp = dir + "." + base.substr(0, NAME_ROOM) + TEMP_MARK + "XXXXXX";
    // Blocked while the name is made and registered, so an interruption
    // never leaves a file the clean-up does not know.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = mkstemp(temp.data());
    int slot = fd >= 0 ? take_slot(temp) : -1;
    int saved = errno;
    if (fd >= 0 && slot < 0) {
        close(fd);
        unlink(temp.c_str());
        fd = -1;
        saved = ENOMEM;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    fchmod(fd, creation_mode());
    out->path = final_path;
    out->temp = temp;
    out->replace = replace;
    out->slot = slot;
    return fd;
}

int commit_output(OUTFILE *out)
{
    int result = 0, saved = 0;
    if (!out->replace) {
        if (link(out->temp.c_str(), out->path.c_str()) == 0) {
            unlink(out->temp.c_str());
            release_slot(out->slot);
            *out = OUTFILE{};
            return 0;
        }
        saved = errno;
        if (saved == EEXIST || exists(out->path))
            result = -1, saved = EEXIST;
    }
    if (result == 0 && rename(out->temp.c_str(), out->path.c_str()) != 0)
        result = -1, saved = errno;
    if (result != 0)
        unlink(out->temp.c_str());
    release_slot(out->slot);
    *out = OUTFILE{};
    errno = saved;
    return result;
}

void abandon_output(OUTFILE *out)
{
    if (out->temp.empty())
        return;
    unlink(out->temp.c_str());
    release_slot(out->slot);
    *out = OUTFILE{};
}

int add_cleanup_hook(void (*hook)())
{
    install_cleanup();
    for (int i = 0; i < hook_count; i++)
        if (cleanup_hook[i] == hook)
            return 0;
    if (hook_count >= HOOKS)
        return -1;
    cleanup_hook[hook_count] = hook;
    hook_count = hook_count + 1;
    return 0;
}

int temporary_output_count()
{
    return pending_count;
}

std::string why_output_fails(const char *path, bool replace)
{
    if (!replace && exists(path))
        return strerror(EEXIST);
    OUTFILE out;
    int fd = begin_output(&out, path, true);
    if (fd < 0)
        return strerror(errno);
    close(fd);
    abandon_output(&out);
    return "";
}
