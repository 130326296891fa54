/*
 * Writes progress to standard error only when it is a terminal, each call overwriting the last
 * through a leading carriage return.
 */
#include "imgcore/progress.h"

#include <unistd.h>

#include <cstdio>

// Lets end_progress_line add its newline only after a progress line was written.
static bool progress_shown = false;

void show_progress(int frame, int count)
{
    if (!isatty(fileno(stderr)))
        return;
    fprintf(stderr, "\rframe %d of %d", frame + 1, count);
    progress_shown = true;
}

void show_stream_progress(int frame, int events)
{
    if (!isatty(fileno(stderr)))
        return;
    fprintf(stderr, "\rframe %d, %d event%s", frame + 1, events, events == 1 ? "" : "s");
    progress_shown = true;
}

void end_progress_line()
{
    if (progress_shown)
        fputc('\n', stderr);
    progress_shown = false;
}
