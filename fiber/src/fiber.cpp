// The fiber operations on top of a switch backend (backend.h) and stacks of
// their own (stack.h).
#include "fiber/fiber.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "backend.h"
#include "stack.h"
#include "tools.h"

namespace fiber {
namespace {

struct Fiber {
    backend::Context context;
    Stack stack;  // empty for a thread converted into a fiber
    FiberStartRoutine start_routine = nullptr;
    void* parameter = nullptr;
    tools::FiberRecord tools;
};

// The fiber that runs on this thread, null until the thread is converted.
// Kept apart from everything else so that a switch finds it with one load.
thread_local Fiber* current_fiber = nullptr;

// A converted thread's own record; it lives and dies with the thread.
thread_local Fiber thread_fiber;

// Why the last CreateFiber on this thread returned null, for the message
// of a switch to that null handle.
thread_local int last_creation_error = 0;

// Ends the process through the normal exit, so that output buffered so far
// is not lost with it.
[[noreturn]] void fail(const char* message) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, "fiber: %s\n", message);
    // One write, so that the line comes out whole.
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    std::exit(kFiberFatalExitStatus);
}

[[noreturn]] void fail_on_null_handle() {
    if (last_creation_error == 0) {
        fail("SwitchToFiber called with a null handle");
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "SwitchToFiber called with a null handle; the last CreateFiber on this thread "
                  "failed: %s",
                  std::strerror(last_creation_error));
    fail(message);
}

// The first function that runs on a new fiber's stack.
void run_fiber(void* argument) {
    tools::on_first_entry();
    auto* fiber = static_cast<Fiber*>(argument);
    fiber->start_routine(fiber->parameter);
    fail("a fiber's start routine returned; it must switch to another fiber instead");
}

}  // namespace
}  // namespace fiber

using fiber::Fiber;

void* ConvertThreadToFiber(void* parameter) {
    if (fiber::current_fiber != nullptr) {
        return nullptr;
    }
    fiber::thread_fiber.parameter = parameter;
    fiber::tools::register_thread_stack(fiber::thread_fiber.tools);
    fiber::current_fiber = &fiber::thread_fiber;
    return fiber::current_fiber;
}

void* CreateFiber(std::size_t stack_size, FiberStartRoutine start_routine, void* parameter) {
    if (start_routine == nullptr) {
        fiber::last_creation_error = EINVAL;
        return nullptr;
    }
    // malloc rather than new (std::nothrow): short of memory, the latter
    // throws inside and can end in std::terminate when not even the
    // exception can be allocated.
    void* memory = std::malloc(sizeof(Fiber));
    if (memory == nullptr) {
        fiber::last_creation_error = ENOMEM;
        return nullptr;
    }
    auto* created = new (memory) Fiber{};
    created->stack = fiber::allocate_stack(stack_size);
    created->start_routine = start_routine;
    created->parameter = parameter;
    if (created->stack.base == nullptr ||
        !fiber::backend::prepare(created->context, created->stack, &fiber::run_fiber, created)) {
        fiber::last_creation_error = errno;
        fiber::release_stack(created->stack);
        created->~Fiber();
        std::free(created);
        return nullptr;
    }
    fiber::tools::register_stack(created->tools, created->stack);
    return created;
}

void SwitchToFiber(void* fiber) {
    auto* to = static_cast<Fiber*>(fiber);
    Fiber* from = fiber::current_fiber;
    if (to == nullptr) [[unlikely]] {
        fiber::fail_on_null_handle();
    }
    if (from == nullptr) [[unlikely]] {
        fiber::fail(
            "SwitchToFiber called on a thread that is not a fiber (ConvertThreadToFiber comes "
            "first)");
    }
    fiber::current_fiber = to;
    fiber::tools::before_switch(from->tools, to->tools);
    fiber::backend::switch_context(from->context, to->context);
    fiber::tools::after_switch(from->tools);
}

void DeleteFiber(void* fiber) {
    auto* doomed = static_cast<Fiber*>(fiber);
    if (doomed == nullptr) {
        fiber::fail("DeleteFiber called with a null handle");
    }
    if (doomed == fiber::current_fiber) {
        fiber::fail("DeleteFiber called on the running fiber, whose stack is in use");
    }
    if (doomed->stack.base == nullptr) {
        return;  // a converted thread's record, which goes with its thread
    }
    fiber::tools::deregister_stack(doomed->tools);
    fiber::release_stack(doomed->stack);
    doomed->~Fiber();
    std::free(doomed);
}
