// The console runtime's system interface on POSIX systems.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "system.h"

namespace console::system {
namespace {

int descriptor(Stream stream) { return stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A standard stream may have been inherited in non-blocking mode; then wait
// until it is ready instead of taking EAGAIN for a failure.
bool wait_until_ready(int fd, short events) {
    pollfd poll_fd{.fd = fd, .events = events, .revents = 0};
    while (poll(&poll_fd, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The runtime error number of a failed read, in the classic numbering where
// one fits:
//     1  invalid function EINVAL (standard input cannot be read from)
//     5  access denied    EACCES, EPERM, EISDIR (standard input is a directory)
//     6  invalid handle   EBADF (standard input is closed, or not readable)
//   100  read error       anything else, EIO among them
int read_error_number(int error) {
    switch (error) {
        case EINVAL:
            return 1;
        case EACCES:
        case EPERM:
        case EISDIR:
            return 5;
        case EBADF:
            return 6;
        default:
            return 100;
    }
}

}  // namespace

void prepare_process() {
    // Without this, a write to a pipe that nobody reads any more, or past the
    // file-size limit, ends the process by SIGPIPE or SIGXFSZ. Ignored, those
    // writes fail with EPIPE or EFBIG, and the runtime reports them.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool output_is_character_device() {
    struct stat status {};
    return fstat(STDOUT_FILENO, &status) == 0 && S_ISCHR(status.st_mode);
}

bool write_all(Stream stream, const char* data, std::size_t size) {
    const int fd = descriptor(stream);
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        const bool retry = written < 0 && (errno == EINTR ||
                                           (would_block(errno) && wait_until_ready(fd, POLLOUT)));
        if (!retry) {
            return false;
        }
    }
    return true;
}

ReadResult read_input(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, capacity);
        if (count >= 0) {
            return {.count = static_cast<std::size_t>(count), .error = 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (would_block(errno) && wait_until_ready(STDIN_FILENO, POLLIN)) {
            continue;
        }
        if (errno == EPIPE) {
            return {};  // a broken pipe is the end of the input
        }
        return {.count = 0, .error = read_error_number(errno)};
    }
}

void terminate(int status) { _exit(status); }

}  // namespace console::system
