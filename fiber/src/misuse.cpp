#include "misuse.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callback.h"
#include "fiber/fiber.h"

namespace fiber {

void write_and_exit(const Failure& failure) {
    char line[256];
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
    end_with({"SwitchToFiber called with a null handle; the last CreateFiber on this thread failed",
              last_creation_error});
}

FIBER_ON_ANY_STACK void fail_on_switch_outside_a_fiber() {
    fail("SwitchToFiber called on a thread that is not a fiber (ConvertThreadToFiber comes first)");
}

}  // namespace fiber

FIBER_ON_ANY_STACK void fiber_fail_on_return_of_start_routine() {
    fiber::fail("a fiber's start routine returned; it must switch to another fiber instead");
}

FIBER_ON_ANY_STACK void fiber_fail_on_exception_from_callback() {
    fiber::fail("a fiber-local storage callback threw an exception; callbacks must not throw");
}
