// How the fiber layer ends the process after a misuse, and the messages of
// the checks that end it.
#pragma once

// What every function of a failure before the switch to the spare stack
// has, as it may run on the last bytes of a fiber's stack: AddressSanitizer
// would have each call its runtime before the call that never returns,
// through a PLT entry that the dynamic loader may bind only then, on a
// stack too small for that.
#define FIBER_ON_ANY_STACK [[gnu::no_sanitize_address]]

namespace fiber {

// What a failure's line says: "fiber: MESSAGE", then, where `error` is an
// errno value other than 0, ": " and the text of that value.
struct Failure {
    const char* message;
    int error;
};

// Writes the failure's line to standard error and ends the process through
// the normal exit, so that output buffered so far is not lost with it.
[[noreturn]] void fail(const char* message);

// Writes the line and exits, on the stack that it runs on. Every failure
// comes here through end_with.
[[noreturn, gnu::visibility("hidden")]] void write_and_exit(const Failure& failure);

// Runs write_and_exit where there is room for it (spare_stack.cpp): where it
// runs, or on a spare stack where the running fiber's has little left.
[[noreturn, gnu::visibility("hidden")]] void end_with(const Failure& failure);

// Builds the spare stack's first frame, once, before any fiber has a stack
// of its own to fail on.
void prepare_spare_stack();

// The two misuses that SwitchToFiber checks for. These end the process as
// fail() does, but are not declared [[noreturn]]: the compiler then reaches
// them with a jump, and SwitchToFiber needs no stack frame of its own for a
// call that never happens in a correct program. Hidden, so that
// position-independent code jumps to them directly rather than through the
// PLT, which on i386 needs the GOT register set up first.

// A switch to a null handle, with the reason the last CreateFiber on this
// thread failed (an errno value; 0 where none did).
[[gnu::visibility("hidden")]] void fail_on_null_handle(int last_creation_error);

// A switch on a thread that is not a fiber.
[[gnu::visibility("hidden")]] void fail_on_switch_outside_a_fiber();

// The misuses that the other calls check for, each of which ends the
// process as fail() does, and is cold, so that its callers keep the call
// apart from their common path.

// SwitchToFiber to a deleted fiber, and to one that a fork() left behind:
// to a thread's own fiber or the one it was running, in the child.
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_switch_to_deleted_fiber();
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_switch_to_left_behind();

// DeleteFiber of a null handle, of the running fiber, of a fiber that runs
// on another thread, and of a fiber deleted already.
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_delete_of_null();
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_delete_of_running_fiber();
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_delete_of_fiber_running_elsewhere();
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_delete_of_deleted();

// GetFiberData on a thread that is not a fiber.
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_fiber_data_outside_a_fiber();

// ConvertFiberToThread on a created fiber rather than the thread's own.
[[noreturn, gnu::cold, gnu::visibility("hidden")]] void fail_on_conversion_back_of_another();

}  // namespace fiber

// A switch that resumed a deleted fiber. The backend calls it on the stack
// of the fiber that switched, with the address of that fiber's context,
// which the switch has just saved; api.cpp, which knows the record around
// the context, defines it. Unmangled, for the assembly. Hidden, so that
// position-independent code calls it directly, not through the PLT.
extern "C" {
[[noreturn, gnu::visibility("hidden")]] void fiber_fail_on_switch_to_deleted(void* left_context);

// A fiber's start routine that returned. The backend's entry code, which
// calls the start routine, calls this after it.
[[noreturn, gnu::visibility("hidden")]] void fiber_fail_on_return_of_start_routine();
}
