// Hands a fuzz input to readers that take a file name or a stdio stream:
// the bytes are written to one anonymous in-memory file per process, which
// is rewritten for each input. Also quiets the messages that readers print
// for every refused input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pkfuzz {

// Descriptor of the process's input file, created on first use.
inline int input_fd()
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("pk-fuzz-input", 0);
        if (fd < 0) {
            perror("memfd_create");
            abort();
        }
    }
    return fd;
}

// Replaces the input file's contents with data; returns a name that opens it.
inline const char *input_file(const uint8_t *data, size_t size)
{
    static char name[64];
    int fd = input_fd();
    if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != (ssize_t)size)) {
        perror("writing the fuzz input");
        abort();
    }
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return name;
}

// Sends what the code under test prints on the stderr stream to /dev/null:
// a reader that reports every bad line would otherwise fill the fuzzer's
// log with millions of them. The sanitizers and libFuzzer write their
// reports to file descriptor 2 or to the stream they took at start-up, so
// those still show.
inline void quiet_stderr()
{
    static FILE *null = fopen("/dev/null", "w");
    if (null != nullptr)
        stderr = null;
}

}  // namespace pkfuzz
