// Compiled with -fexceptions (fiber/CMakeLists.txt), which gives this one
// call the cleanup below: the unwinder runs it as an exception passes, and
// the failure ends the process there. A handler in C++ would do the same,
// but would need the C++ runtime's personality routine, which the layer
// does without; a cleanup in C needs only libgcc's. An exception that
// nothing catches ends the process at its throw, by std::terminate, and
// never gets here.
#include "callback.h"

#include <stdbool.h>

static void fail_unless_returned(const bool* returned) {
    if (!*returned) {
        fiber_fail_on_exception_from_callback();
    }
}

void fiber_run_fls_callback(FlsCallbackRoutine callback, void* value) {
    __attribute__((cleanup(fail_unless_returned))) bool returned = false;
    callback(value);
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the cleanup reads it
    returned = true;
}
