// Runs a program as a child process with its standard streams wired the way
// a test asks, and collects what it wrote and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

enum class InputKind {
    pipe,       // the test writes `input`, then closes the pipe or holds it open
    dev_null,   // </dev/null
    closed,     // no standard input at all
    directory,  // a directory opened for reading
};

enum class OutputKind {
    pipe,         // the test reads everything
    file,         // a regular file, read back after the run
    terminal,     // a pseudo-terminal in raw mode, so bytes pass unchanged
    dev_null,     // /dev/null, a character device
    dev_full,     // /dev/full: every write fails with ENOSPC
    closed_pipe,  // a pipe whose reading end is closed: writes fail with EPIPE
};

struct RunSpec {
    std::vector<std::string> command;      // program, then its arguments
    std::vector<std::string> environment;  // NAME=value added to the test's own
    std::string working_directory;         // the child's; empty: the test's own
    InputKind input_kind = InputKind::pipe;
    std::size_t filler_bytes = 0;  // that many 'x' go before `input`
    std::string input;
    bool hold_input_open = false;              // keep the pipe open until the child ends
    std::chrono::milliseconds input_delay{0};  // before the first byte is sent
    bool non_blocking_input = false;           // the child's end of the pipe
    OutputKind output_kind = OutputKind::pipe;
    // A pipe output: non-blocking, and full when the child starts, so that
    // its first write waits until the test reads, after `input_delay`.
    bool full_output = false;
    // A pipe output of one page, blocking, that takes `output_room` more
    // bytes when the child starts (none where unset). The test reads nothing
    // until the child waits in a write to it, then sends it
    // `signal_when_blocked` (where not 0) and reads on.
    std::optional<std::size_t> output_room;
    int signal_when_blocked = 0;
    bool measure_peak_memory = false;  // traces the child to read its VmHWM
    std::chrono::milliseconds timeout{10'000};
};

struct RunResult {
    std::string output;  // standard output, where the test can read it
    std::string error;   // standard error
    bool timed_out = false;
    bool exited = false;
    int exit_status = -1;
    int signal = 0;
    // The child's own peak resident set size, VmHWM at its exit, where the
    // test asked for it. (ru_maxrss from wait4 is not the child's own: exec
    // keeps the high-water mark of the address space it replaces, the test's.)
    long peak_memory_kib = 0;
};

RunResult run(const RunSpec& spec);

// A child whose standard input stays with the test and whose standard
// output goes to a file, for tests that act while the child runs.
class InteractiveChild {
public:
    InteractiveChild(const std::vector<std::string>& command,
                     const std::vector<std::string>& environment, const std::string& output_path);
    InteractiveChild(const InteractiveChild&) = delete;
    InteractiveChild& operator=(const InteractiveChild&) = delete;
    ~InteractiveChild();

    [[nodiscard]] pid_t pid() const { return pid_; }
    void send(const std::string& text) const;
    void close_input();
    [[nodiscard]] bool running() const;
    // Waits for the end; -1 when it did not end in time (it is then killed).
    int wait_for_exit_status(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
};

std::string read_file(const std::string& path);
std::string temporary_path(const std::string& stem);

}  // namespace test_support
