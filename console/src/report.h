// The runtime error report that stops the program after a failed I/O check.
#pragma once

#include <cstdint>

namespace console {

// Writes "Runtime error N at $ADDRESS", a backtrace that starts at the frame
// holding `check_address`, and an empty line, then ends the process with
// status N. The report goes to standard output and, where that fails too, to
// standard error, so that it is never lost.
[[noreturn]] void report_runtime_error(int error_number, std::uintptr_t check_address);

}  // namespace console
