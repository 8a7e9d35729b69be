// Hooks that tell the tools which watch a program's memory about fiber
// stacks and switches:
//   AddressSanitizer  keeps shadow state per stack, so it must hear of each
//                     switch before it happens and after it has happened,
//                     and of each stack taken again for a new fiber;
//   ThreadSanitizer   keeps a history of accesses per thread, and takes each
//                     fiber for a thread of its own: it must hear of each
//                     fiber made and deleted, and of each switch just before
//                     it happens, which it then takes for an order between
//                     the two fibers, as a switch is;
//   Valgrind          takes a large jump of the stack pointer for stack
//                     smashing, unless the stack was registered with it.
// The sanitizers' parts are compiled in where the build uses them; elsewhere
// a program's own sanitizer is found at run time (found_sanitizers.h).
// Valgrind runs the ordinary build, so its part is compiled in wherever
// <valgrind/valgrind.h> is found, and runs only where the program runs under
// Valgrind. Elsewhere a hook is empty, or a predictable branch, and the
// switch stays as it is.
#pragma once

#include <cstddef>

#include "stack_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define FIBER_INSTRUMENTATION_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_INSTRUMENTATION_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define FIBER_INSTRUMENTATION_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FIBER_INSTRUMENTATION_TSAN 1
#endif
#endif

#if FIBER_INSTRUMENTATION_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if FIBER_INSTRUMENTATION_ASAN
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include "found_sanitizers.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>

#include <atomic>
#define FIBER_INSTRUMENTATION_VALGRIND 1
#endif

namespace fiber::instrumentation {

// What the tools know of one fiber. Valgrind's number for the fiber's stack
// is there on every build, so that the record has one size whether or not
// the machine that built it has Valgrind.
struct FiberRecord {
    // First, so that the record's next field may take the padding after
    // Valgrind's number: the record holds this struct [[no_unique_address]].
    [[no_unique_address]] FoundRecord found;
#if FIBER_INSTRUMENTATION_ASAN
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* fake_stack = nullptr;  // the suspended fiber's frames kept off its stack
#endif
#if FIBER_INSTRUMENTATION_TSAN
    // ThreadSanitizer's state of the fiber; null once the fiber is gone, so
    // that a switch to a deleted fiber, which fails before it happens, is
    // never announced.
    void* tsan_fiber = nullptr;
#endif
    unsigned int valgrind_stack_id = 0;
};

#if FIBER_INSTRUMENTATION_VALGRIND

// Whether the program runs under Valgrind, asked of it by the first hook that
// needs to know: a client request costs a dozen instructions, where a hook
// then costs a run without Valgrind a load and a branch that always goes the
// same way. Any thread may ask; all get the same answer.
enum class Valgrind : unsigned char { kNotAsked, kAbsent, kPresent };
inline constinit std::atomic<Valgrind> valgrind{Valgrind::kNotAsked};

inline bool valgrind_may_run() {
    return valgrind.load(std::memory_order_relaxed) != Valgrind::kAbsent;
}

// The Valgrind parts of the hooks, out of line: a client request builds an
// array on the stack, for which the caller would otherwise set up a frame
// and a stack-protector canary on every call. On a CPU that Valgrind does
// not run on, a request is its default value and leaves its arguments
// unused.

[[gnu::cold, gnu::noinline]] inline void register_with_valgrind(
    FiberRecord& record, [[maybe_unused]] const Stack& stack) {
    if (valgrind.load(std::memory_order_relaxed) == Valgrind::kNotAsked) {
        valgrind.store(RUNNING_ON_VALGRIND != 0 ? Valgrind::kPresent : Valgrind::kAbsent,
                       std::memory_order_relaxed);
    }
    if (valgrind.load(std::memory_order_relaxed) == Valgrind::kPresent) {
        record.valgrind_stack_id = VALGRIND_STACK_REGISTER(stack.base, stack.top());
    }
}

[[gnu::cold, gnu::noinline]] inline void deregister_with_valgrind(
    [[maybe_unused]] const FiberRecord& record) {
    if (valgrind.load(std::memory_order_relaxed) == Valgrind::kPresent) {
        VALGRIND_STACK_DEREGISTER(record.valgrind_stack_id);
    }
}

#endif

// A new fiber's stack.
template <Found known = Found::maybe>
inline void register_stack([[maybe_unused]] FiberRecord& record,
                           [[maybe_unused]] const Stack& stack) {
#if FIBER_INSTRUMENTATION_ASAN
    record.stack_bottom = stack.base;
    record.stack_size = stack.size;
#endif
#if FIBER_INSTRUMENTATION_TSAN
    record.tsan_fiber = __tsan_create_fiber(0);
#endif
    found_hook_register_stack<known>(record.found, stack);
#if FIBER_INSTRUMENTATION_VALGRIND
    if (valgrind_may_run()) [[unlikely]] {
        register_with_valgrind(record, stack);
    }
#endif
}

// A stack given back by one fiber, before it is taken for the next. The
// previous fiber's frames can have left poisoned shadow on it (the redzones
// of frames it never returned from), which the new fiber's own frames would
// trip over.
template <Found known = Found::maybe>
inline void forget_stale_frames([[maybe_unused]] const Stack& stack) {
#if FIBER_INSTRUMENTATION_ASAN
    __asan_unpoison_memory_region(stack.base, stack.size);
#endif
    found_hook_forget_stale_frames<known>(stack);
}

// The stack of a thread converted into a fiber, which the thread owns.
inline void register_thread_stack([[maybe_unused]] FiberRecord& record) {
#if FIBER_INSTRUMENTATION_ASAN
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* bottom = nullptr;
        pthread_attr_getstack(&attributes, &bottom, &record.stack_size);
        record.stack_bottom = bottom;
        pthread_attr_destroy(&attributes);
    }
#endif
#if FIBER_INSTRUMENTATION_TSAN
    record.tsan_fiber = __tsan_get_current_fiber();
#endif
    found_hook_register_thread_stack(record.found);
}

// A converted thread's fiber that has gone, as the thread ended or converted
// back. Its state in ThreadSanitizer is the thread's, which goes with it.
inline void deregister_thread_stack([[maybe_unused]] FiberRecord& record) {
#if FIBER_INSTRUMENTATION_TSAN
    record.tsan_fiber = nullptr;
#endif
    found_hook_deregister_thread_stack(record.found);
}

// A fiber of a thread that fork() left behind, the own or the running one:
// ThreadSanitizer's state for it is as that thread left it, running, in a
// child that never runs the thread. No switch announces it and no deletion
// destroys it.
inline void forget_left_behind([[maybe_unused]] FiberRecord& record) {
#if FIBER_INSTRUMENTATION_TSAN
    record.tsan_fiber = nullptr;
#endif
}

// The thread has ended on `running`, a created fiber, through pthread_exit,
// whose unwind left the fiber's stack with a jump back onto the thread's
// own: the tools go back to `thread`, the thread's own fiber, which they
// finish with the thread. AddressSanitizer keeps the created fiber's fake
// stack, which holds the frames of the caller's that run meanwhile, and
// drops the shadow of the frames that the thread left as it switched to
// that fiber, which the jump skipped and the thread's last calls run over.
inline void end_thread_on_fiber([[maybe_unused]] FiberRecord& running,
                                [[maybe_unused]] const FiberRecord& thread) {
#if FIBER_INSTRUMENTATION_ASAN
    __sanitizer_start_switch_fiber(&running.fake_stack, thread.stack_bottom, thread.stack_size);
    __sanitizer_finish_switch_fiber(thread.fake_stack, nullptr, nullptr);
    __asan_unpoison_memory_region(thread.stack_bottom, thread.stack_size);
#endif
#if FIBER_INSTRUMENTATION_TSAN
    __tsan_switch_to_fiber(thread.tsan_fiber, 0);
#endif
}

template <Found known = Found::maybe>
inline void deregister_stack([[maybe_unused]] FiberRecord& record) {
#if FIBER_INSTRUMENTATION_TSAN
    if (record.tsan_fiber != nullptr) {
        __tsan_destroy_fiber(record.tsan_fiber);
    }
    record.tsan_fiber = nullptr;
#endif
    found_hook_deregister_stack<known>(record.found);
#if FIBER_INSTRUMENTATION_VALGRIND
    if (valgrind_may_run()) [[unlikely]] {
        deregister_with_valgrind(record);
    }
#endif
}

// Right before the running fiber `from` switches to `to`. ThreadSanitizer
// hears of no switch from a fiber to itself.
inline void before_switch([[maybe_unused]] FiberRecord& from,
                          [[maybe_unused]] const FiberRecord& to) {
#if FIBER_INSTRUMENTATION_ASAN
    __sanitizer_start_switch_fiber(&from.fake_stack, to.stack_bottom, to.stack_size);
#endif
#if FIBER_INSTRUMENTATION_TSAN
    if (&to != &from && to.tsan_fiber != nullptr) {
        __tsan_switch_to_fiber(to.tsan_fiber, 0);
    }
#endif
}

// Right after `resumed` has been switched back to, on its own stack.
inline void after_switch([[maybe_unused]] FiberRecord& resumed) {
#if FIBER_INSTRUMENTATION_ASAN
    __sanitizer_finish_switch_fiber(resumed.fake_stack, nullptr, nullptr);
#endif
}

// Whether a new fiber must call on_first_entry before its start routine
// runs: then it enters through a function of the layer's, elsewhere straight
// into its start routine.
template <Found known = Found::maybe>
inline bool hooks_first_entry() {
#if FIBER_INSTRUMENTATION_ASAN
    return true;
#else
    return known == Found::maybe && sanitizer_found();
#endif
}

// The first code of a new fiber, which has no earlier switch to finish.
inline void on_first_entry() {
#if FIBER_INSTRUMENTATION_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    found_hook_on_first_entry();
}

}  // namespace fiber::instrumentation
