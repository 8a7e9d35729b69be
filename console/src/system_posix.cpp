// The console runtime's system interface on POSIX systems.
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include "system.h"

// Valgrind warns of a stack pointer that jumps farther than any frame could
// take it, unless it lands on a stack that Valgrind has been told of.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define CONSOLE_TOOLS_VALGRIND 1
#else
#define CONSOLE_TOOLS_VALGRIND 0
#endif

namespace console::system {
namespace {

int descriptor(Stream stream) { return stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A standard stream may have been inherited in non-blocking mode; then wait
// until it is ready instead of taking EAGAIN for a failure. The caller tries
// again whatever the wait's outcome, so a failure of the wait can never pass
// for one of the stream. Where poll cannot wait (it refuses even a single
// descriptor when RLIMIT_NOFILE is 0), a short sleep takes its place.
void wait_until_ready(int fd, short events) {
    pollfd poll_fd{.fd = fd, .events = events, .revents = 0};
    if (poll(&poll_fd, 1, -1) < 0 && errno != EINTR) {
        const timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
        nanosleep(&pause, nullptr);
    }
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
    // writes fail with EPIPE or EFBIG, and the runtime reports them. Blocked
    // as well, they cannot end it where setting the disposition had no
    // effect (a seccomp filter that swallows rt_sigaction): the mask is the
    // thread's own, set by another call, and a signal that a write raises
    // then stays pending while the write fails all the same.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t write_signals;
    sigemptyset(&write_signals);
    sigaddset(&write_signals, SIGPIPE);
    sigaddset(&write_signals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &write_signals, nullptr);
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
        if (written == 0 || (errno != EINTR && !would_block(errno))) {
            return false;
        }
        if (would_block(errno)) {
            wait_until_ready(fd, POLLOUT);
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
        if (would_block(errno)) {
            wait_until_ready(STDIN_FILENO, POLLIN);
            continue;
        }
        return {.count = 0, .error = read_error_number(errno)};
    }
}

#if CONSOLE_HAVE_RUN_ON_STACK

// This CPU's run_on_stack.S: calls `routine` with the stack pointer at
// `stack_top` and returns once it has. Its unwind information leads from
// that stack back onto the caller's, so a stack walk inside the routine
// goes on through the switch.
extern "C" void console_run_on_stack(void (*routine)(), void* stack_top);

namespace {

// Reading the debug information recurses deeply; this is ample for it.
constexpr std::size_t kSpareStackSize = std::size_t{1} << 20U;

}  // namespace

void run_on_spare_stack(void (*routine)()) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* area = mmap(nullptr, page + kSpareStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    // The stack grows down, towards the guard page; its top is page-aligned.
    if (area != MAP_FAILED && mprotect(area, page, PROT_NONE) == 0) {
        char* const top = static_cast<char*>(area) + page + kSpareStackSize;
#if CONSOLE_TOOLS_VALGRIND
        VALGRIND_STACK_REGISTER(top - kSpareStackSize, top);
#endif
        console_run_on_stack(routine, top);
    } else {
        routine();
    }
}

#else

void run_on_spare_stack(void (*routine)()) { routine(); }

#endif

void free_a_descriptor() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    close(STDIN_FILENO);
}

void terminate(int status) { _exit(status); }

}  // namespace console::system
