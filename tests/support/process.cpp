#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int checked(int result, const char* what) {
    if (result < 0) {
        fail(what);
    }
    return result;
}

// A file descriptor that closes itself.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

Pipe make_pipe() {
    std::array<int, 2> fds{};
    checked(pipe2(fds.data(), O_CLOEXEC), "pipe2");
    return {Descriptor(fds[0]), Descriptor(fds[1])};
}

Descriptor open_checked(const char* path, int flags) {
    return Descriptor(checked(open(path, flags | O_CLOEXEC, 0600), path));
}

void set_non_blocking(int fd) {
    checked(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), "fcntl");
}

// A pseudo-terminal: the child writes to the replica, the test reads the
// controller. Raw mode keeps the line discipline from turning LF into CR LF.
struct Terminal {
    Descriptor controller;
    Descriptor replica;
};

Terminal make_terminal() {
    Descriptor controller(checked(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
    checked(grantpt(controller.get()), "grantpt");
    checked(unlockpt(controller.get()), "unlockpt");
    Descriptor replica = open_checked(ptsname(controller.get()), O_RDWR | O_NOCTTY);
    termios mode{};
    checked(tcgetattr(replica.get(), &mode), "tcgetattr");
    cfmakeraw(&mode);
    checked(tcsetattr(replica.get(), TCSANOW, &mode), "tcsetattr");
    return {std::move(controller), std::move(replica)};
}

std::vector<std::string> merged_environment(const std::vector<std::string>& additions) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        bool overridden = false;
        for (const auto& addition : additions) {
            overridden = overridden || addition.substr(0, addition.find('=')) == name;
        }
        if (!overridden) {
            merged.push_back(variable);
        }
    }
    merged.insert(merged.end(), additions.begin(), additions.end());
    return merged;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& string : strings) {
        result.push_back(string.data());
    }
    result.push_back(nullptr);
    return result;
}

// Spawns `command` with its standard streams on `fds` (-1 leaves the stream
// closed in the child), in `working_directory` where that is not empty.
pid_t spawn(std::vector<std::string> command, const std::vector<std::string>& environment,
            std::array<int, 3> fds, const std::string& working_directory = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    }
    std::array<Descriptor, 3> copies;
    for (int stream = 0; stream < 3; ++stream) {
        int fd = fds[static_cast<std::size_t>(stream)];
        if (fd == stream) {
            // A descriptor that already has the stream's number (the test's
            // own stream was closed) keeps FD_CLOEXEC through a dup2 onto
            // itself; a copy elsewhere goes over cleanly.
            copies[static_cast<std::size_t>(stream)] =
                Descriptor(checked(fcntl(fd, F_DUPFD_CLOEXEC, 3), "fcntl"));
            fd = copies[static_cast<std::size_t>(stream)].get();
        }
        if (fd < 0) {
            posix_spawn_file_actions_addclose(&actions, stream);
        } else {
            posix_spawn_file_actions_adddup2(&actions, fd, stream);
        }
    }
    // The test ignores SIGPIPE, so that a child that stops reading cannot
    // kill it; the child starts with every signal at its default, so that
    // what it ignores, it ignores by itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::signal(SIGPIPE, SIG_IGN);

    auto merged = merged_environment(environment);
    auto argv = pointers(command);
    auto envp = pointers(merged);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        fail("posix_spawn " + command[0]);
    }
    return pid;
}

// Appends what is available on `fd`; returns false at its end.
bool drain(int fd, std::string& into) {
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Otherwise the end of the file, or EIO once a terminal's replica is gone.
        return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// A traced child's VmHWM, read while it stops before its exit.
long peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Waits for the child, blocking or not (`options`), and returns true once it
// has ended. A traced child stops before its exit, where its peak memory is
// read, and at each signal it receives, which it is then given.
bool reap(pid_t pid, int options, RunResult& result) {
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, options) != pid) {
            return false;
        }
        if (WIFSTOPPED(status)) {
            long pass_on = 0;
            if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                result.peak_memory_kib = peak_memory_kib(pid);
            } else if (status >> 16 == 0) {
                pass_on = WSTOPSIG(status);
            }
            ptrace(PTRACE_CONT, pid, nullptr, pass_on);
            continue;
        }
        result.exited = WIFEXITED(status);
        result.exit_status = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return true;
    }
}

// Writes to a non-blocking pipe until it is full; returns how much it took.
std::size_t fill(int fd) {
    const std::string block(4096, '-');
    std::size_t filled = 0;
    for (ssize_t count = 0; (count = write(fd, block.data(), block.size())) > 0;) {
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

// Shrinks a pipe to one page and fills it up to `room` bytes short of its
// end. A write that finds no room in the page then waits: the pipe has no
// other page to take it. Returns how much it wrote.
std::size_t leave_room(int fd, std::size_t room) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (room > page) {
        throw std::runtime_error("a pipe of one page has no room for " + std::to_string(room));
    }
    if (fcntl(fd, F_SETPIPE_SZ, static_cast<int>(page)) != static_cast<int>(page)) {
        fail("F_SETPIPE_SZ");
    }
    const std::string filler(page - room, '-');
    if (write(fd, filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
        fail("filling the pipe");
    }
    return filler.size();
}

// True while `pid` sleeps in a write to a pipe ("pipe_write", or
// "anon_pipe_write" on recent kernels).
bool blocked_in_pipe_write(pid_t pid) {
    std::ifstream wait_channel("/proc/" + std::to_string(pid) + "/wchan");
    std::string name;
    return std::getline(wait_channel, name) && name.find("pipe_write") != std::string::npos;
}

}  // namespace

std::string temporary_path(const std::string& stem) {
    static std::atomic<int> counter{0};
    const char* directory = std::getenv("TMPDIR");
    std::ostringstream path;
    path << (directory != nullptr ? directory : "/tmp") << "/fiberdemo-test-" << getpid() << '-'
         << counter++ << '-' << stem;
    return path.str();
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

RunResult run(const RunSpec& spec) {
    RunResult result;

    Descriptor child_input;
    Descriptor input_to_child;
    switch (spec.input_kind) {
        case InputKind::pipe: {
            Pipe pipe = make_pipe();
            child_input = std::move(pipe.read_end);
            input_to_child = std::move(pipe.write_end);
            set_non_blocking(input_to_child.get());
            if (spec.non_blocking_input) {
                set_non_blocking(child_input.get());
            }
            break;
        }
        case InputKind::dev_null:
            child_input = open_checked("/dev/null", O_RDONLY);
            break;
        case InputKind::closed:
            break;
        case InputKind::directory:
            child_input = open_checked("/", O_RDONLY | O_DIRECTORY);
            break;
    }

    Descriptor child_output;
    Descriptor output_from_child;
    std::string output_file;
    std::size_t prefilled = 0;
    switch (spec.output_kind) {
        case OutputKind::pipe: {
            Pipe pipe = make_pipe();
            child_output = std::move(pipe.write_end);
            output_from_child = std::move(pipe.read_end);
            if (spec.full_output) {
                set_non_blocking(child_output.get());
                prefilled = fill(child_output.get());
            }
            if (spec.output_room) {
                prefilled = leave_room(child_output.get(), *spec.output_room);
            }
            break;
        }
        case OutputKind::file:
            output_file = temporary_path("stdout");
            child_output = open_checked(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
            break;
        case OutputKind::terminal: {
            Terminal terminal = make_terminal();
            child_output = std::move(terminal.replica);
            output_from_child = std::move(terminal.controller);
            break;
        }
        case OutputKind::dev_null:
            child_output = open_checked("/dev/null", O_WRONLY);
            break;
        case OutputKind::dev_full:
            child_output = open_checked("/dev/full", O_WRONLY);
            break;
        case OutputKind::closed_pipe: {
            Pipe pipe = make_pipe();
            child_output = std::move(pipe.write_end);
            break;
        }
    }

    Pipe error_pipe = make_pipe();
    const pid_t pid = spawn(spec.command, spec.environment,
                            {child_input.get(), child_output.get(), error_pipe.write_end.get()},
                            spec.working_directory);
    child_input.reset();
    child_output.reset();
    error_pipe.write_end.reset();
    // The child waits for input that has not been sent yet: it cannot have
    // ended before it is traced.
    if (spec.measure_peak_memory &&
        ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
        fail("ptrace");
    }

    Descriptor error_from_child = std::move(error_pipe.read_end);
    if (output_from_child.valid()) {
        set_non_blocking(output_from_child.get());
    }
    set_non_blocking(error_from_child.get());

    // The filler comes from a small buffer, so that a test of a long input
    // does not make the test process itself large.
    const std::string filler(std::min<std::size_t>(spec.filler_bytes, 65536), 'x');
    const std::size_t input_size = spec.filler_bytes + spec.input.size();
    std::size_t input_written = 0;
    bool output_released = !spec.output_room;
    bool reaped = false;
    const auto start = Clock::now();
    const auto deadline = start + spec.timeout;
    while (!reaped || output_from_child.valid() || error_from_child.valid()) {
        if (input_to_child.valid() && input_written == input_size && !spec.hold_input_open) {
            input_to_child.reset();
        }
        const bool sending = input_to_child.valid() && input_written < input_size &&
                             Clock::now() >= start + spec.input_delay;
        std::vector<pollfd> watched;
        if (sending) {
            watched.push_back({input_to_child.get(), POLLOUT, 0});
        }
        if (output_from_child.valid() && output_released) {
            watched.push_back({output_from_child.get(), POLLIN, 0});
        }
        if (error_from_child.valid()) {
            watched.push_back({error_from_child.get(), POLLIN, 0});
        }
        poll(watched.data(), watched.size(), 5);

        if (sending) {
            const bool in_filler = input_written < spec.filler_bytes;
            const char* data =
                in_filler ? filler.data() : spec.input.data() + (input_written - spec.filler_bytes);
            const std::size_t size =
                in_filler ? std::min(filler.size(), spec.filler_bytes - input_written)
                          : input_size - input_written;
            const ssize_t count = write(input_to_child.get(), data, size);
            if (count > 0) {
                input_written += static_cast<std::size_t>(count);
            } else if (count < 0 && errno == EPIPE) {
                input_to_child.reset();  // the child has stopped reading
            }
        }
        if (!output_released && (reaped || blocked_in_pipe_write(pid))) {
            if (!reaped && spec.signal_when_blocked != 0) {
                kill(pid, spec.signal_when_blocked);
            }
            output_released = true;
        }
        const bool reading_output =
            output_released && (!spec.full_output || Clock::now() >= start + spec.input_delay);
        if (output_from_child.valid() && reading_output &&
            !drain(output_from_child.get(), result.output)) {
            output_from_child.reset();
        }
        if (error_from_child.valid() && !drain(error_from_child.get(), result.error)) {
            error_from_child.reset();
        }

        if (!reaped && reap(pid, WNOHANG, result)) {
            reaped = true;
            input_to_child.reset();
        }
        if (!reaped && Clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            reaped = reap(pid, 0, result);
        }
        if (reaped && Clock::now() > deadline + std::chrono::seconds(5)) {
            break;  // something else holds the pipes open
        }
    }

    if (!output_file.empty()) {
        result.output = read_file(output_file);
        unlink(output_file.c_str());
    }
    result.output.erase(0, prefilled);
    return result;
}

InteractiveChild::InteractiveChild(const std::vector<std::string>& command,
                                   const std::vector<std::string>& environment,
                                   const std::string& output_path) {
    Pipe input = make_pipe();
    Descriptor output = open_checked(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    // Standard error stays the test's own, so that anything said there shows.
    Descriptor error(checked(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3), "fcntl"));
    pid_ = spawn(command, environment, {input.read_end.get(), output.get(), error.get()});
    input_ = input.write_end.release();
}

InteractiveChild::~InteractiveChild() {
    close_input();
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void InteractiveChild::send(const std::string& text) const {
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fail("write to child");
    }
}

void InteractiveChild::close_input() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

bool InteractiveChild::running() const {
    if (reaped_) {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT leaves a child that has ended for wait_for_exit_status to reap.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int InteractiveChild::wait_for_exit_status(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

}  // namespace test_support
