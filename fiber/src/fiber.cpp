// The fiber operations on top of a switch backend (backend.h) and stacks of
// their own (stack.h).
#include "fiber/fiber.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "backend.h"
#include "stack.h"

namespace fiber {
namespace {

struct Fiber {
    backend::Context context;
    Stack stack;  // empty for a thread converted into a fiber
    FiberStartRoutine start_routine = nullptr;
    void* parameter = nullptr;
};

// The fiber that runs on this thread, null until the thread is converted.
// Kept apart from everything else so that a switch finds it with one load.
thread_local Fiber* current_fiber = nullptr;

// A converted thread's own record; it lives and dies with the thread.
thread_local Fiber thread_fiber;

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

// The first function that runs on a new fiber's stack.
void run_fiber(void* argument) {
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
    fiber::current_fiber = &fiber::thread_fiber;
    return fiber::current_fiber;
}

void* CreateFiber(std::size_t stack_size, FiberStartRoutine start_routine, void* parameter) {
    if (start_routine == nullptr) {
        return nullptr;
    }
    auto* created = new (std::nothrow) Fiber{};
    if (created == nullptr) {
        return nullptr;
    }
    created->stack = fiber::allocate_stack(stack_size);
    created->start_routine = start_routine;
    created->parameter = parameter;
    if (created->stack.base == nullptr ||
        !fiber::backend::prepare(created->context, created->stack, &fiber::run_fiber, created)) {
        fiber::release_stack(created->stack);
        delete created;
        return nullptr;
    }
    return created;
}

void SwitchToFiber(void* fiber) {
    auto* to = static_cast<Fiber*>(fiber);
    Fiber* from = fiber::current_fiber;
    if (to == nullptr) [[unlikely]] {
        fiber::fail("SwitchToFiber called with a null handle");
    }
    if (from == nullptr) [[unlikely]] {
        fiber::fail(
            "SwitchToFiber called on a thread that is not a fiber (ConvertThreadToFiber comes "
            "first)");
    }
    fiber::current_fiber = to;
    fiber::backend::switch_context(from->context, to->context);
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
    fiber::release_stack(doomed->stack);
    delete doomed;
}
