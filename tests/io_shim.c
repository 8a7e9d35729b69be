/*
 * An LD_PRELOAD shim over write() and read() for process tests:
 *   IO_SHIM_LOG=path        appends one line per write() to standard output:
 *                           the number of bytes asked for
 *   IO_SHIM_FAIL_WRITE=N    the Nth write() to standard output fails
 *   IO_SHIM_FAIL_READ=N     the Nth read() of standard input fails
 *   IO_SHIM_ERRNO=E         the errno of those failures (default EIO);
 *                           io_shim_windows.c, its counterpart for the
 *                           Windows executable, takes IO_SHIM_ERROR
 *   IO_SHIM_MAX_WRITE=N     each write() to standard output passes at most
 *                           N bytes on, as a partial write
 *   IO_SHIM_INTERRUPT=1     every other write() to standard output and read()
 *                           of standard input fails with EINTR first
 * A failed call writes or reads nothing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static long writes_to_output;
static long reads_of_input;
static long interruptible_calls;

static long setting(const char* name) {
    const char* value = getenv(name);
    return value != NULL ? strtol(value, NULL, 10) : 0;
}

static int failure_errno(void) {
    const long error = setting("IO_SHIM_ERRNO");
    return error != 0 ? (int)error : EIO;
}

/* Every other call is interrupted before it does anything. */
static int interrupted(void) {
    if (setting("IO_SHIM_INTERRUPT") != 0 && ++interruptible_calls % 2 == 1) {
        errno = EINTR;
        return 1;
    }
    return 0;
}

static void log_write(size_t count) {
    const char* path = getenv("IO_SHIM_LOG");
    if (path == NULL) {
        return;
    }
    const int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) {
        return;
    }
    char line[32];
    const int length = snprintf(line, sizeof line, "%zu\n", count);
    /* The system call itself, so that the log does not log itself. */
    syscall(SYS_write, log, line, (size_t)length);
    close(log);
}

ssize_t write(int fd, const void* data, size_t count) {
    static ssize_t (*real_write)(int, const void*, size_t);
    if (real_write == NULL) {
        real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    }
    if (fd == STDOUT_FILENO) {
        if (interrupted()) {
            return -1;
        }
        log_write(count);
        if (++writes_to_output == setting("IO_SHIM_FAIL_WRITE")) {
            errno = failure_errno();
            return -1;
        }
        const long most = setting("IO_SHIM_MAX_WRITE");
        if (most > 0 && count > (size_t)most) {
            count = (size_t)most;
        }
    }
    return real_write(fd, data, count);
}

ssize_t read(int fd, void* data, size_t count) {
    static ssize_t (*real_read)(int, void*, size_t);
    if (real_read == NULL) {
        real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    }
    if (fd == STDIN_FILENO) {
        if (interrupted()) {
            return -1;
        }
        if (++reads_of_input == setting("IO_SHIM_FAIL_READ")) {
            errno = failure_errno();
            return -1;
        }
    }
    return real_read(fd, data, count);
}
