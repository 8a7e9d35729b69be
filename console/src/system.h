// What the console runtime needs of the operating system. One source file
// per platform implements it; the build picks which.
#pragma once

#include <cstddef>

namespace console::system {

// Runs once before the program body: sets up the process so that a failed
// write is reported as one, instead of ending the process by a signal.
void prepare_process();

// True when standard output is a character device (a terminal, /dev/null).
bool output_is_character_device();

enum class Stream { output, error };

// Writes all `size` bytes, retrying after interruptions and partial writes.
// Returns false once the system reports a failure.
bool write_all(Stream stream, const char* data, std::size_t size);

// The outcome of one read of standard input: `count` bytes (0 at end of
// input), or the runtime error number of a failure in `error` (else 0).
struct ReadResult {
    std::size_t count = 0;
    int error = 0;
};

ReadResult read_input(char* buffer, std::size_t capacity);

// Runs `routine` on a stack that the runtime maps for itself, with a guard
// page below it, where it can map one; otherwise on the caller's stack. A
// stack walk inside the routine goes on through the switch to the caller's
// frames.
void run_on_spare_stack(void (*routine)());

// Leaves a descriptor free for the report, which opens the executable to
// read its debug information, also where the program had every descriptor
// in use: lifts the soft limit on descriptors to the hard one, and gives up
// standard input, which nothing reads after a runtime error.
void free_a_descriptor();

// Ends the process at once with `status`, running no exit handlers.
[[noreturn]] void terminate(int status);

}  // namespace console::system
