// The fiber operations: a record per fiber, the running fiber of each thread,
// and the checks that turn misuse into a message. The switch itself is the
// backend's: context.h and switch.S in the folder that the build picked.
#include "fiber/fiber.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "context.h"
#include "fatal.h"
#include "stack.h"
#include "tools.h"

namespace fiber {
namespace {

// What a handle points at. A created fiber's record lives near the top of
// its own stack, above its first frame, so that a fiber costs no allocation
// besides its stack, and one on a stack from the cache costs none at all.
struct Fiber {
    Context context;
    Stack stack;  // the whole stack, record included; empty for a converted thread
    FiberStartRoutine start_routine = nullptr;
    void* parameter = nullptr;
    tools::FiberRecord tools;
};

// The record's share of the top of a stack, a multiple of 16 bytes so that
// the part below stays aligned for every ABI's stack.
constexpr std::size_t kRecordSize = (sizeof(Fiber) + 15) / 16 * 16;
static_assert(alignof(Fiber) <= 16);

// The record, and the fiber's frames below it, start lower than the top by
// one of kStaggerSteps steps, a different one for each fiber a thread makes.
// Fibers made one after the other then keep their records and frames at
// different offsets in their pages: x86 takes a load for dependent on a store to an address a
// multiple of 4 KiB away (4K aliasing), and a switch, which stores into one fiber's record and
// frame and loads from the other's, would wait on every one.
constexpr std::size_t kStaggerStep = 64;
constexpr std::size_t kStaggerSteps = 16;

constexpr std::uint32_t kKnownFlags = FIBER_FLAG_FLOAT_SWITCH;

bool switches_float_state(std::uint32_t flags) { return (flags & FIBER_FLAG_FLOAT_SWITCH) != 0; }

// The fiber that runs on this thread, null until the thread is converted.
// Kept apart from everything else, so that a switch finds it with one load;
// at a fixed offset from the thread pointer, as all the layer's
// thread-local variables are (the initial-exec model, fiber/CMakeLists.txt).
thread_local Fiber* current = nullptr;

// A converted thread's own record; it lives and dies with the thread.
thread_local Fiber thread_record;

// Why the last CreateFiber on this thread returned null, for the message of
// a switch to that null handle.
thread_local int last_creation_error = 0;

// How many fibers this thread has made, which picks each one's stagger.
thread_local std::size_t fibers_made = 0;

// The first function that runs on a new fiber's stack, called by the
// backend's entry code.
void run_start_routine(void* argument) {
    tools::on_first_entry();
    auto* fiber = static_cast<Fiber*>(argument);
    fiber->start_routine(fiber->parameter);
    fail("a fiber's start routine returned; it must switch to another fiber instead");
}

void release(Fiber* fiber) {
    const Stack stack = fiber->stack;  // the record is on it
    fiber->~Fiber();
    give_back_stack(stack);
}

}  // namespace
}  // namespace fiber

using fiber::current;
using fiber::Fiber;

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
    // A stack holds the stagger and the record and, below them, at least as
    // much again.
    constexpr std::size_t kLeastSize =
        2 * (fiber::kStaggerSteps * fiber::kStaggerStep + fiber::kRecordSize);
    const std::size_t size = reserve == 0 ? 0 : std::max(reserve, kLeastSize);
    const fiber::Stack stack = fiber::take_stack(size, commit);
    if (stack.base == nullptr) {
        fiber::last_creation_error = errno;
        return nullptr;
    }
    const std::size_t stagger = fiber::fibers_made++ % fiber::kStaggerSteps * fiber::kStaggerStep;
    auto* created = new (stack.top() - stagger - fiber::kRecordSize) Fiber{
        .context = {},
        .stack = stack,
        .start_routine = start_routine,
        .parameter = parameter,
        .tools = {},
    };
    const fiber::Stack below_record{stack.base, stack.size - stagger - fiber::kRecordSize};
    if (!fiber::prepare_context(created->context, below_record, &fiber::run_start_routine, created,
                                fiber::switches_float_state(flags))) {
        fiber::last_creation_error = errno;
        fiber::release(created);
        return nullptr;
    }
    fiber::tools::register_stack(created->tools, below_record);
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
