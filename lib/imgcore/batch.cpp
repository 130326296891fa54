#include "imgcore/batch.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int run_apart(const std::function<int()> &work)
{
    // Whatever the parent has buffered would otherwise be written twice.
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "cannot start a process for the file: %s\n", strerror(errno));
        return 1;
    }
    if (pid == 0) {
        // A run that is stopped stops its file's work too: the child then
        // removes what it had begun, as a run without -k does.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            raise(SIGTERM);
        exit(work());
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return WEXITSTATUS(wstatus);
}

void batch_note(BATCH *b, const char *name, int status)
{
    b->files++;
    if (status == 0)
        return;
    if (b->failed++ == 0)
        b->status = status;
    fprintf(stderr, "%s: %s not %s (status %d)\n", b->tool, name, b->verb, status);
}

int batch_status(const BATCH *b)
{
    if (b->failed == 0)
        return 0;
    fprintf(stderr, "%s: %d of %d files not %s\n", b->tool, b->failed, b->files, b->verb);
    return b->status;
}
