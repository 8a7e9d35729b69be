// The fiber operations of the public header but fiber-local storage's
// (fls.cpp): their fast paths first, with no call, and their checks, which
// turn misuse into a message. The records they hand out are the registry's
// (registry.cpp), the stacks the thread's cache's (stack.cpp). The switch
// itself is the backend's, in the folder that the build picked: switch.S,
// called through asm_switch.h, or the C library's swapcontext
// (ucontext/context.h).
#include "fiber/fiber.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "context.h"
#include "fls.h"
#include "gdb_script.h"
#include "instrumentation.h"
#include "misuse.h"
#include "registry.h"
#include "stack.h"
#include "stack_memory.h"

#if FIBER_INSTRUMENTATION_TSAN
#include <dlfcn.h>
#include <gnu/lib-names.h>
#endif

namespace fiber {

// The switch's announcements to a sanitizer found in the process, made by
// the backend's switch routines for it, which know the context alone: the
// first field of its record.
void announce_switch(Context& left, const Context& resumed) {
    instrumentation::found_before_switch(
        reinterpret_cast<Fiber&>(left).instrumentation.found,
        reinterpret_cast<const Fiber&>(resumed).instrumentation.found);
}

void announce_resumed(Context& resumed) {
    instrumentation::found_after_switch(reinterpret_cast<Fiber&>(resumed).instrumentation.found);
}

// A switch to a deleted fiber fails on the stack of the fiber that made it:
// to the sanitizer, the switch announced has gone nowhere, finished and
// made again from the fiber to itself.
void announce_switch_to_itself(Context& left) {
    if (instrumentation::sanitizer_found()) {
        announce_resumed(left);
        announce_switch(left, left);
        announce_resumed(left);
    }
}

// The registry's thread-local variables (registry.h), defined in the file
// of the fast paths that use them: where the compiler reaches variables
// through the anchor of their section (Arm, AArch64, IBM Z), one address
// then serves every variable that a path touches, where a variable of
// another file takes an address of its own.
constinit thread_local Fiber* current = nullptr;
constinit thread_local Fiber* thread_record = nullptr;
constinit thread_local FreeRecords free_records;

namespace {

// Why the last CreateFiber on this thread returned null, for the message of
// a switch to that null handle.
constinit thread_local int last_creation_error = 0;

// What DeleteFiber of a fiber whose thread is gone does first: from then on
// it is a deleted fiber like any other.
void forget_its_thread(Fiber* abandoned) {
    set_run_state(abandoned, RunState::suspended);
    abandoned->left_behind = false;
}

constexpr std::size_t kStaggerStep = 64;
constexpr std::size_t kStaggerSteps = 16;

// How far below the top of its stack a fiber's first frame starts: one of
// kStaggerSteps steps, picked by the record's place in the registry. A
// switch stores into the frame of one fiber and loads from the other's,
// and x86 takes a load for dependent on a store to an address a multiple of
// 4 KiB away (4K aliasing): with every stack's top on a page boundary, a
// switch between two fibers would wait on every load. Fibers made one after
// the other take neighbouring records, and so different steps.
std::size_t stagger_of(const Fiber* record) {
    return reinterpret_cast<std::uintptr_t>(record) / sizeof(Fiber) % kStaggerSteps * kStaggerStep;
}

constexpr std::uint32_t kKnownFlags = FIBER_FLAG_FLOAT_SWITCH;

bool switches_float_state(std::uint32_t flags) { return (flags & FIBER_FLAG_FLOAT_SWITCH) != 0; }

// Where a tool must hear of a fiber's first entry before its start routine
// runs (instrumentation::hooks_first_entry), the backend's entry code calls
// this, with the record, and it calls the start routine. Elsewhere the entry
// code calls the start routine itself.
void enter_under_instrumentation(void* argument) {
    instrumentation::on_first_entry();
    auto* fiber = static_cast<Fiber*>(argument);
    fiber->start_routine(fiber->parameter);
}

// SwitchToFiber's failure on a null handle, which reads last_creation_error
// itself: on i386 the address of a thread-local variable takes the GOT
// address, which SwitchToFiber would otherwise keep in ebx, saved and
// restored around every switch.
[[gnu::cold, gnu::noinline]] FIBER_ON_ANY_STACK void fail_on_switch_to_null() {
    fail_on_null_handle(last_creation_error);
}

// DeleteFiber of a record that is not a created fiber's. A converted
// thread's record goes with its thread; that of a thread that fork() left
// behind, now.
[[gnu::noinline]] void delete_other_kind(Fiber* doomed) {
    if (doomed->kind == RecordKind::unused) {
        fail_on_delete_of_deleted();
    }
    if (run_state_of(doomed) == RunState::running) {
        fail_on_delete_of_fiber_running_elsewhere();
    }
    if (run_state_of(doomed) == RunState::abandoned) {
        if (doomed->fls_values != nullptr) {
            run_callbacks(*doomed->fls_values);
            give_back_values(std::exchange(doomed->fls_values, nullptr));
        }
        instrumentation::deregister_thread_stack(doomed->instrumentation);
        forget_its_thread(doomed);
        retire_record(doomed);
    }
}

}  // namespace

}  // namespace fiber

using fiber::current;
using fiber::Fiber;

// Where a switch to a deleted fiber ends: the backend calls it on the stack
// of the fiber that switched, with that fiber's context, as it left it.
extern "C" FIBER_ON_ANY_STACK void fiber_fail_on_switch_to_deleted(void* left_context) {
    auto* left = static_cast<Fiber*>(left_context);
    // To the tools, the switch has gone nowhere: finished, and then made
    // from the fiber to itself.
    fiber::instrumentation::after_switch(left->instrumentation);
    fiber::instrumentation::before_switch(left->instrumentation, left->instrumentation);
    fiber::instrumentation::after_switch(left->instrumentation);
    // The fiber switched to, as SwitchToFiber stored it before the switch.
    const bool left_behind = current->left_behind;
    fiber::announce_switch_to_itself(left->context);
    current = left;
    if (left_behind) {
        fiber::fail_on_switch_to_left_behind();
    }
    fiber::fail_on_switch_to_deleted_fiber();
}

#if FIBER_INSTRUMENTATION_TSAN
// ThreadSanitizer's pthread_exit insists that the thread runs on the state
// that ThreadSanitizer keeps for the thread itself, and on a created fiber
// it runs on the fiber's, whose frames the unwind that ends the thread
// goes through. Linked into the program, this definition comes before
// ThreadSanitizer's: on a created fiber it passes ThreadSanitizer's by for
// the C library's own, and the thread's end hands ThreadSanitizer the
// thread's own state back (hand_instrumentation_back_at_thread_exit) before
// ThreadSanitizer's last destructor finishes the thread.
extern "C" [[noreturn]] void pthread_exit(void* value) {
    void* const library =
        current != fiber::thread_record ? dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD) : RTLD_NEXT;
    using EndThread = void (*)(void*);
    reinterpret_cast<EndThread>(dlsym(library, "pthread_exit"))(value);
    __builtin_unreachable();
}
#endif

void* ConvertThreadToFiber(void* parameter) {
    return ConvertThreadToFiberEx(parameter, FIBER_FLAG_FLOAT_SWITCH);
}

// A thread that has ended, and runs only the destructors of its
// thread-specific data, cannot convert: its record would outlive it.
void* ConvertThreadToFiberEx(void* parameter, std::uint32_t flags) {
    if (current != nullptr || (flags & ~fiber::kKnownFlags) != 0 || fiber::free_records.ended) {
        errno = EINVAL;
        return nullptr;
    }
    Fiber* const converted = fiber::take_record();
    if (converted == nullptr) {
        return nullptr;
    }
    converted->kind = fiber::RecordKind::thread;
    fiber::set_run_state(converted, fiber::RunState::running);
    converted->parameter = parameter;
    converted->thread_id = gettid();
    converted->running_fiber = &current;
    converted->fls_values = std::exchange(fiber::thread_fls_values, nullptr);
    fiber::prepare_thread_context(converted->context, fiber::switches_float_state(flags));
    fiber::instrumentation::register_thread_stack(converted->instrumentation);
    fiber::add_converted_thread(converted);
    fiber::thread_record = converted;
    current = converted;
    return converted;
}

void* CreateFiber(std::size_t stack_size, FiberStartRoutine start_routine, void* parameter) {
    return CreateFiberEx(0, stack_size, FIBER_FLAG_FLOAT_SWITCH, start_routine, parameter);
}

namespace fiber {
namespace {

// The size that a fiber's stack is asked for: the default for 0, and at
// least the stagger and, below it, as much again.
std::size_t stack_size_for(std::size_t reserve) {
    constexpr std::size_t kLeastSize = 2 * kStaggerSteps * kStaggerStep;
    return std::max(reserve == 0 ? std::size_t{FIBER_DEFAULT_STACK_SIZE} : reserve, kLeastSize);
}

// Makes `created`, a record just taken, the fiber of `start_routine` on
// `stack`. Where the backend cannot build its first frame, hands the record
// and the stack back and returns null.
template <instrumentation::Found known = instrumentation::Found::maybe>
[[gnu::always_inline]] inline Fiber* start_fiber(Fiber* created, Stack stack, std::uint32_t flags,
                                                 FiberStartRoutine start_routine, void* parameter) {
    created->kind = RecordKind::created;
    set_run_state(created, RunState::suspended);
    created->stack = stack;
    created->start_routine = start_routine;
    created->parameter = parameter;
    const Stack below_stagger{stack.base, stack.size - stagger_of(created)};
    const bool through_instrumentation = instrumentation::hooks_first_entry<known>();
    if (!prepare_context(created->context, below_stagger,
                         through_instrumentation ? &enter_under_instrumentation : start_routine,
                         through_instrumentation ? created : parameter,
                         switches_float_state(flags))) {
        last_creation_error = errno;
        retire_record(created);
        give_back_stack(stack);
        return nullptr;
    }
    instrumentation::register_stack<known>(created->instrumentation, created->stack);
    return created;
}

// CreateFiberEx in every case.
[[gnu::noinline]] Fiber* create_fiber(std::size_t commit, std::size_t reserve, std::uint32_t flags,
                                      FiberStartRoutine start_routine, void* parameter) {
    if (start_routine == nullptr || (flags & ~kKnownFlags) != 0) {
        last_creation_error = EINVAL;
        errno = EINVAL;
        return nullptr;
    }
    Fiber* const created = take_record();
    if (created == nullptr) {
        last_creation_error = errno;
        return nullptr;
    }
    const Stack stack = take_stack(stack_size_for(reserve), commit);
    if (stack.base == nullptr) {
        last_creation_error = errno;
        give_back_free_record(created);
        return nullptr;
    }
    return start_fiber(created, stack, flags, start_routine, parameter);
}

}  // namespace
}  // namespace fiber

// Most fibers are made with no commit, on one of this thread's free records
// and on the stack that the fiber deleted last left in the cache, in a
// process without a sanitizer: that case comes first, with no call, so that
// it saves no registers for one. Every cached stack is at least of the least
// size, so a reserve that matches the newest one's size needs none of
// stack_size_for's rounding up.
void* CreateFiberEx(std::size_t commit, std::size_t reserve, std::uint32_t flags,
                    FiberStartRoutine start_routine, void* parameter) {
    using fiber::instrumentation::Found;
    const std::size_t size = reserve == 0 ? std::size_t{FIBER_DEFAULT_STACK_SIZE} : reserve;
    if ((commit | (flags & ~fiber::kKnownFlags)) == 0 && start_routine != nullptr &&
        fiber::free_records.first != nullptr && fiber::newest_cached_stack_is(size) &&
        !fiber::instrumentation::sanitizer_found()) [[likely]] {
        return fiber::start_fiber<Found::none>(fiber::take_record(),
                                               fiber::take_stack<Found::none>(size, 0), flags,
                                               start_routine, parameter);
    }
    return fiber::create_fiber(commit, reserve, flags, start_routine, parameter);
}

// Aligned to a cache line, so that its few instructions lie in one line
// wherever the code before it ends: straddling two, the round trip without
// the flag measured a sixth slower (see the README).
[[gnu::aligned(64)]] void SwitchToFiber(void* fiber) {
    auto* to = static_cast<Fiber*>(fiber);
    Fiber* from = current;
    if (to == nullptr) [[unlikely]] {
        return fiber::fail_on_switch_to_null();
    }
    if (from == nullptr) [[unlikely]] {
        return fiber::fail_on_switch_outside_a_fiber();
    }
    fiber::set_run_state(from, fiber::RunState::suspended);
    fiber::set_run_state(to, fiber::RunState::running);
    current = to;
    fiber::instrumentation::before_switch(from->instrumentation, to->instrumentation);
    fiber::switch_context(from->context, to->context);
    fiber::instrumentation::after_switch(from->instrumentation);
}

namespace fiber {
namespace {

// DeleteFiber's failure on a null handle or the running fiber, in one
// test on its common path.
[[noreturn, gnu::cold, gnu::noinline]] void fail_on_delete_of_null_or_running(const Fiber* doomed) {
    if (doomed == nullptr) {
        fail_on_delete_of_null();
    }
    fail_on_delete_of_running_fiber();
}

// DeleteFiber of a record other than the running fiber's, in every case.
[[gnu::noinline]] void delete_fiber(Fiber* doomed) {
    if (doomed->kind != RecordKind::created) {
        return delete_other_kind(doomed);
    }
    if (run_state_of(doomed) == RunState::running) {
        fail_on_delete_of_fiber_running_elsewhere();
    }
    if (run_state_of(doomed) == RunState::abandoned) {
        forget_its_thread(doomed);
    }
    if (doomed->fls_values != nullptr) {
        run_callbacks_of_deleted(doomed);
    }
    instrumentation::deregister_stack(doomed->instrumentation);
    const Stack stack = doomed->stack;
    retire_record(doomed);
    give_back_stack(stack);
}

}  // namespace
}  // namespace fiber

// Every check reads the record alone, which stays mapped whatever became of
// the fiber's stack, and takes no lock: whether the fiber runs on another
// thread is its record's run state. Most fibers are deleted suspended, with
// no values of fiber-local storage, into a free list and a cache that have
// room for their record and stack, in a process without a sanitizer: that
// case comes first, with no call, so that it saves no registers for one.
void DeleteFiber(void* fiber) {
    auto* doomed = static_cast<Fiber*>(fiber);
    if (doomed == nullptr || doomed == current) [[unlikely]] {
        fiber::fail_on_delete_of_null_or_running(doomed);
    }
    if (doomed->kind != fiber::RecordKind::created ||
        fiber::run_state_of(doomed) != fiber::RunState::suspended ||
        doomed->fls_values != nullptr || fiber::free_records.room_until_surplus <= 0 ||
        !fiber::cache_has_room_for(doomed->stack) || fiber::instrumentation::sanitizer_found())
        [[unlikely]] {
        return fiber::delete_fiber(doomed);
    }
    const fiber::Stack stack = doomed->stack;
    fiber::make_unused(doomed);
    fiber::keep_free_record(doomed);
    fiber::keep_in_cache(stack);
    // Last, so that where a tool runs, its call ends DeleteFiber.
    fiber::instrumentation::deregister_stack<fiber::instrumentation::Found::none>(
        doomed->instrumentation);
}

void* GetCurrentFiber() { return current; }

void* GetFiberData() {
    const Fiber* running = current;
    if (running == nullptr) {
        fiber::fail_on_fiber_data_outside_a_fiber();
    }
    return running->parameter;
}

int IsThreadAFiber() { return current != nullptr ? 1 : 0; }

// Only the thread's own fiber converts back: a created fiber's record and
// stack are in use while it runs. The thread keeps its values.
int ConvertFiberToThread() {
    Fiber* const converted = fiber::thread_record;
    if (current == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (current != converted) {
        fiber::fail_on_conversion_back_of_another();
    }
    fiber::thread_fls_values = std::exchange(converted->fls_values, nullptr);
    fiber::remove_converted_thread(converted);
    fiber::instrumentation::deregister_thread_stack(converted->instrumentation);
    current = nullptr;
    fiber::thread_record = nullptr;
    fiber::retire_record(converted);
    return 1;
}
