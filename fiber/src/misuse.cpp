// What the layer says of each misuse, and how it ends the process with it.
#include "misuse.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callback.h"
#include "fiber/fiber.h"

namespace fiber {

// Every failure here funnels into end_with, which chooses a stack and comes back to write_and_exit
// to format the line and exit. The named checks pass a fixed message through fail, which sets
// error to 0; only the null-handle check can pass an errno value along. Those callers may run on
// the last bytes of a fiber's stack, hence their attribute, which write_and_exit does without.
void write_and_exit(const Failure& failure) {
    char line[256];
    // snprintf returns the length that the whole line would have, even where it cut it, so the
    // write below is clamped: a length of 300 writes 255 bytes, without the newline.
    const int length = failure.error == 0
                           ? std::snprintf(line, sizeof line, "fiber: %s\n", failure.message)
                           : std::snprintf(line, sizeof line, "fiber: %s: %s\n", failure.message,
                                           std::strerror(failure.error));
    // One write, so that the line comes out whole.
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    std::exit(FIBER_FATAL_EXIT_STATUS);
}

FIBER_ON_ANY_STACK void fail(const char* message) { end_with({message, 0}); }

FIBER_ON_ANY_STACK void fail_on_null_handle(int last_creation_error) {
    if (last_creation_error == 0) {
        fail("SwitchToFiber called with a null handle");
    }
    // With ENOMEM, the line ends in that value's strerror text after "failed: ".
    end_with({"SwitchToFiber called with a null handle; the last CreateFiber on this thread failed",
              last_creation_error});
}

FIBER_ON_ANY_STACK void fail_on_switch_outside_a_fiber() {
    fail("SwitchToFiber called on a thread that is not a fiber (ConvertThreadToFiber comes first)");
}

FIBER_ON_ANY_STACK void fail_on_switch_to_deleted_fiber() {
    fail("SwitchToFiber called with a deleted fiber");
}

// leave_behind marks the context deleted too, so this switch fails where one to a deleted fiber
// does; the record's left_behind flag tells them apart.
FIBER_ON_ANY_STACK void fail_on_switch_to_left_behind() {
    fail(
        "SwitchToFiber called with a fiber of a thread that fork() left behind: its own, or the "
        "one it was running");
}

FIBER_ON_ANY_STACK void fail_on_delete_of_null() { fail("DeleteFiber called with a null handle"); }

FIBER_ON_ANY_STACK void fail_on_delete_of_running_fiber() {
    fail("DeleteFiber called on the running fiber, whose stack is in use");
}

FIBER_ON_ANY_STACK void fail_on_delete_of_fiber_running_elsewhere() {
    fail("DeleteFiber called on a fiber that is running on another thread");
}

FIBER_ON_ANY_STACK void fail_on_delete_of_deleted() {
    fail("DeleteFiber called on a fiber that was deleted already");
}

FIBER_ON_ANY_STACK void fail_on_fiber_data_outside_a_fiber() {
    fail("GetFiberData called on a thread that is not a fiber");
}

FIBER_ON_ANY_STACK void fail_on_conversion_back_of_another() {
    fail(
        "ConvertFiberToThread called on a fiber other than the thread's own; switch to that one "
        "first");
}

}  // namespace fiber

// Defined outside the namespace to match its extern "C" declaration, whose plain name the
// backend's assembly can use.
FIBER_ON_ANY_STACK void fiber_fail_on_return_of_start_routine() {
    fiber::fail("a fiber's start routine returned; it must switch to another fiber instead");
}

FIBER_ON_ANY_STACK void fiber_fail_on_exception_from_callback() {
    fiber::fail("a fiber-local storage callback threw an exception; callbacks must not throw");
}
