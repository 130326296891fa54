/*
 * Wraps each command in a cd to dir and a brace group whose standard error joins standard output,
 * reads everything through popen and turns the wait status into an exit code. shell_quoted builds
 * the quoted words that commands are spliced from, and on_path searches PATH without starting a
 * shell.
 */
#include "shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace pktest {

SHELLRUN run_shell(const std::string &command, const std::string &dir)
{
    // The newline before the closing brace still closes the group when the command ends in a
    // comment or has no trailing semicolon.
    std::string line = "cd " + shell_quoted(dir) + " && { " + command + "\n} 2>&1";
    SHELLRUN run;
    fflush(nullptr);
    FILE *p = popen(line.c_str(), "r");
    if (p == nullptr)
        return run;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        run.output.append(buf, n);
    int wstatus = pclose(p);
    // A shell killed by a signal reports 128 plus its number: SIGKILL (9) gives 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

std::string shell_quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool on_path(const std::string &program)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace pktest
