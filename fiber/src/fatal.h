// How the fiber layer ends the process after a misuse.
#pragma once

namespace fiber {

// Writes "fiber: MESSAGE" to standard error and ends the process through the
// normal exit, so that output buffered so far is not lost with it.
[[noreturn]] void fail(const char* message);

// A switch to a null handle, with the reason the last CreateFiber on this
// thread failed (an errno value; 0 where none did).
[[noreturn]] void fail_on_null_handle(int last_creation_error);

}  // namespace fiber
