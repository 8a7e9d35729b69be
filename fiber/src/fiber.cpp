// The fiber operations: a record per fiber, the running fiber of each thread,
// and the checks that turn misuse into a message. The switch itself is the
// backend's: context.h and switch.S in the folder that the build picked.
#include "fiber/fiber.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "context.h"
#include "fatal.h"
#include "stack.h"
#include "tools.h"

namespace fiber {
namespace {

// What a handle points at.
struct Fiber {
    Context context;
    Stack stack;  // empty for a thread converted into a fiber
    FiberStartRoutine start_routine = nullptr;
    void* parameter = nullptr;
    tools::FiberRecord tools;
};

// The fiber that runs on this thread, null until the thread is converted.
// Kept apart from everything else, so that a switch finds it with one load.
thread_local Fiber* current = nullptr;

// A converted thread's own record; it lives and dies with the thread.
thread_local Fiber thread_record;

// Why the last CreateFiber on this thread returned null, for the message of
// a switch to that null handle.
thread_local int last_creation_error = 0;

// The first function that runs on a new fiber's stack, called by the
// backend's entry code.
void run_start_routine(void* argument) {
    tools::on_first_entry();
    auto* fiber = static_cast<Fiber*>(argument);
    fiber->start_routine(fiber->parameter);
    fail("a fiber's start routine returned; it must switch to another fiber instead");
}

void release(Fiber* fiber) {
    give_back_stack(fiber->stack);
    fiber->~Fiber();
    std::free(fiber);
}

}  // namespace
}  // namespace fiber

using fiber::current;
using fiber::Fiber;

namespace fiber {
namespace {

constexpr std::uint32_t kKnownFlags = FIBER_FLAG_FLOAT_SWITCH;

bool switches_float_state(std::uint32_t flags) { return (flags & FIBER_FLAG_FLOAT_SWITCH) != 0; }

}  // namespace
}  // namespace fiber

void* ConvertThreadToFiber(void* parameter) {
    return ConvertThreadToFiberEx(parameter, FIBER_FLAG_FLOAT_SWITCH);
}

// The parameter is a converted thread's fiber data, which nothing in this
// layer reads back.
void* ConvertThreadToFiberEx(void* /*parameter*/, std::uint32_t flags) {
    if (current != nullptr || (flags & ~fiber::kKnownFlags) != 0) {
        return nullptr;
    }
    fiber::prepare_thread_context(fiber::thread_record.context, fiber::switches_float_state(flags));
    fiber::tools::register_thread_stack(fiber::thread_record.tools);
    current = &fiber::thread_record;
    return current;
}

void* CreateFiber(std::size_t stack_size, FiberStartRoutine start_routine, void* parameter) {
    return CreateFiberEx(0, stack_size, FIBER_FLAG_FLOAT_SWITCH, start_routine, parameter);
}

void* CreateFiberEx(std::size_t commit, std::size_t reserve, std::uint32_t flags,
                    FiberStartRoutine start_routine, void* parameter) {
    if (start_routine == nullptr || (flags & ~fiber::kKnownFlags) != 0) {
        fiber::last_creation_error = EINVAL;
        return nullptr;
    }
    // malloc rather than new (std::nothrow): short of memory, the latter
    // throws inside and can end in std::terminate when not even the exception
    // can be allocated.
    void* memory = std::malloc(sizeof(Fiber));
    if (memory == nullptr) {
        fiber::last_creation_error = ENOMEM;
        return nullptr;
    }
    auto* created = new (memory) Fiber{};
    created->stack = fiber::take_stack(reserve, commit);
    created->start_routine = start_routine;
    created->parameter = parameter;
    if (created->stack.base == nullptr ||
        !fiber::prepare_context(created->context, created->stack, &fiber::run_start_routine,
                                created, fiber::switches_float_state(flags))) {
        fiber::last_creation_error = errno;
        fiber::release(created);
        return nullptr;
    }
    fiber::tools::register_stack(created->tools, created->stack);
    return created;
}

void SwitchToFiber(void* fiber) {
    auto* to = static_cast<Fiber*>(fiber);
    Fiber* from = current;
    if (to == nullptr) [[unlikely]] {
        return fiber::fail_on_null_handle(fiber::last_creation_error);
    }
    if (from == nullptr) [[unlikely]] {
        return fiber::fail_on_switch_outside_a_fiber();
    }
    current = to;
    fiber::tools::before_switch(from->tools, to->tools);
    fiber::switch_context(from->context, to->context);
    fiber::tools::after_switch(from->tools);
}

void DeleteFiber(void* fiber) {
    auto* doomed = static_cast<Fiber*>(fiber);
    if (doomed == nullptr) {
        fiber::fail("DeleteFiber called with a null handle");
    }
    if (doomed == current) {
        fiber::fail("DeleteFiber called on the running fiber, whose stack is in use");
    }
    if (doomed->stack.base == nullptr) {
        return;  // a converted thread's record, which goes with its thread
    }
    fiber::tools::deregister_stack(doomed->tools);
    fiber::release(doomed);
}
