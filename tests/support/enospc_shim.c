/* A full disk for the tool tests. Preloaded into a tool (LD_PRELOAD), it
 * lets the first PK_ENOSPC_AFTER bytes written to regular files through
 * the calls below go out and fails every later one with ENOSPC, as a disk
 * that has filled up does: a write that crosses the limit is cut short,
 * the next one fails outright, and a failed stdio write sets the stream's
 * error flag. Without the variable (or with a negative value) nothing
 * fails. Standard input, output and error, pipes and memory streams are
 * never counted, so the tool's messages always get out.
 *
 * An interruption at a chosen point of a write, too: with PK_SIGNAL_AFTER
 * set to a byte count and PK_SIGNAL to a signal number, the tool sends
 * itself that signal right after the write that takes the count of bytes
 * written to regular files past PK_SIGNAL_AFTER, as a Ctrl-C or a kill
 * arriving there would; once only.
 *
 * CFITSIO writes its files with fwrite, libgd's JPEG encoder with fwrite
 * (and putc for single bytes), libtiff with write; fputc, fputs and the
 * fprintf family are covered for tools that write text. The unlocked
 * stdio variants are not: none of the tools or their libraries use them.
 *
 * Built without sanitizers. A sanitized tool checks that its runtime comes
 * first among the loaded libraries; run it with
 * ASAN_OPTIONS=verify_asan_link_order=0. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* glibc's checking variants, which fortified builds call for fprintf. */
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args);

/* Bytes allowed in all, -1 for no limit, -2 until the variable is read. */
static long long limit = -2;
static long long written = 0;

static long long byte_limit(void)
{
    if (limit == -2) {
        const char *text = getenv("PK_ENOSPC_AFTER");
        char *end = NULL;
        long long v = text != NULL ? strtoll(text, &end, 10) : -1;
        limit = text == NULL || end == text || v < 0 ? -1 : v;
    }
    return limit;
}

/* The byte count past which the tool signals itself, -1 for never, -2
 * until the variables are read; and the signal. */
static long long signal_after = -2;
static int signal_number = 0;

static void read_signal_settings(void)
{
    const char *after = getenv("PK_SIGNAL_AFTER"), *sig = getenv("PK_SIGNAL");
    char *end = NULL;
    long long v = after != NULL ? strtoll(after, &end, 10) : -1;
    signal_after = after == NULL || end == after || v < 0 || sig == NULL ? -1 : v;
    signal_number = sig != NULL ? atoi(sig) : 0;
}

/* Counts n bytes that went out, and sends the signal when they cross the
 * point set for it. */
static void account(long long n)
{
    if (signal_after == -2)
        read_signal_settings();
    long long before = written;
    written += n;
    if (signal_after >= 0 && before <= signal_after && written > signal_after) {
        signal_after = -1;
        kill(getpid(), signal_number);
    }
}

static int counted_fd(int fd)
{
    struct stat st;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static int counted_stream(FILE *stream)
{
    return stream != NULL && counted_fd(fileno(stream));
}

/* How many of n bytes still fit on the disk. */
static size_t room(size_t n)
{
    long long lim = byte_limit();
    if (lim < 0)
        return n;
    long long left = lim - written;
    if (left <= 0)
        return 0;
    return (unsigned long long)left < n ? (size_t)left : n;
}

/* What a stdio write that met a full disk leaves: the error flag, ENOSPC. */
static void fail_stream(FILE *stream)
{
    stream->_flags |= _IO_ERR_SEEN;
    errno = ENOSPC;
}

/* The next definition of a wrapped call, from the libraries loaded after
 * this one. */
#define REAL(name)                           \
    static __typeof__(&name) real_##name = NULL; \
    if (real_##name == NULL)                     \
        real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void *buf, size_t n)
{
    REAL(write);
    if (n == 0 || !counted_fd(fd))
        return real_write(fd, buf, n);
    size_t k = room(n);
    if (k == 0) {
        errno = ENOSPC;
        return -1;
    }
    ssize_t r = real_write(fd, buf, k);
    if (r > 0)
        account(r);
    return r;
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset)
{
    REAL(pwrite);
    if (n == 0 || !counted_fd(fd))
        return real_pwrite(fd, buf, n, offset);
    size_t k = room(n);
    if (k == 0) {
        errno = ENOSPC;
        return -1;
    }
    ssize_t r = real_pwrite(fd, buf, k, offset);
    if (r > 0)
        account(r);
    return r;
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t offset)
{
    REAL(pwrite64);
    if (n == 0 || !counted_fd(fd))
        return real_pwrite64(fd, buf, n, offset);
    size_t k = room(n);
    if (k == 0) {
        errno = ENOSPC;
        return -1;
    }
    ssize_t r = real_pwrite64(fd, buf, k, offset);
    if (r > 0)
        account(r);
    return r;
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    REAL(writev);
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    if (total == 0 || !counted_fd(fd))
        return real_writev(fd, iov, count);
    size_t k = room(total);
    if (k == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (k == total) {
        ssize_t r = real_writev(fd, iov, count);
        if (r > 0)
            account(r);
        return r;
    }
    /* Cut short: the pieces up to the limit, one after the other. */
    ssize_t done = 0;
    for (int i = 0; i < count && (size_t)done < k; i++) {
        size_t piece = iov[i].iov_len < k - (size_t)done ? iov[i].iov_len : k - (size_t)done;
        ssize_t r = write(fd, iov[i].iov_base, piece);
        if (r < 0)
            return done > 0 ? done : -1;
        done += r;
        if ((size_t)r < piece)
            break;
    }
    return done;
}

size_t fwrite(const void *buf, size_t size, size_t items, FILE *stream)
{
    REAL(fwrite);
    size_t total = 0;
    if (size == 0 || items == 0 || __builtin_mul_overflow(size, items, &total) ||
        !counted_stream(stream))
        return real_fwrite(buf, size, items, stream);
    size_t fit = room(total) / size;
    size_t done = fit > 0 ? real_fwrite(buf, size, fit, stream) : 0;
    account((long long)(done * size));
    if (done < items)
        fail_stream(stream);
    return done;
}

/* n bytes of text through fwrite's accounting; the count written, or -1
 * (with the error flag set) when not all of it fitted. */
static int put_text(const char *text, size_t n, FILE *stream)
{
    size_t done = fwrite(text, 1, n, stream);
    return done == n ? (int)n : -1;
}

int fputc(int c, FILE *stream)
{
    REAL(fputc);
    if (!counted_stream(stream))
        return real_fputc(c, stream);
    char byte = (char)c;
    return put_text(&byte, 1, stream) < 0 ? EOF : (unsigned char)c;
}

int putc(int c, FILE *stream)
{
    REAL(putc);
    if (!counted_stream(stream))
        return real_putc(c, stream);
    char byte = (char)c;
    return put_text(&byte, 1, stream) < 0 ? EOF : (unsigned char)c;
}

int fputs(const char *text, FILE *stream)
{
    REAL(fputs);
    if (!counted_stream(stream))
        return real_fputs(text, stream);
    return put_text(text, strlen(text), stream) < 0 ? EOF : 1;
}

/* The formatted text of a counted stream through fwrite's accounting. */
static int put_formatted(FILE *stream, const char *format, va_list args)
{
    char *text = NULL;
    int n = vasprintf(&text, format, args);
    if (n < 0)
        return -1;
    int r = put_text(text, (size_t)n, stream);
    free(text);
    return r;
}

int vfprintf(FILE *stream, const char *format, va_list args)
{
    REAL(vfprintf);
    if (!counted_stream(stream))
        return real_vfprintf(stream, format, args);
    return put_formatted(stream, format, args);
}

int fprintf(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = vfprintf(stream, format, args);
    va_end(args);
    return r;
}

int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args)
{
    REAL(__vfprintf_chk);
    if (!counted_stream(stream))
        return real___vfprintf_chk(stream, flag, format, args);
    return put_formatted(stream, format, args);
}

int __fprintf_chk(FILE *stream, int flag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = __vfprintf_chk(stream, flag, format, args);
    va_end(args);
    return r;
}
