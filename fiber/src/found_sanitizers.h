// The sanitizers of a program that is built with them against a layer that
// is not: an installed library, say. The program's AddressSanitizer or
// ThreadSanitizer runtime is in the process all the same, and must hear of
// the fibers' stacks and switches as instrumentation.h tells it in a layer built with
// it, or it takes every switch for a jump within one stack (false reports of
// stack-use-after-scope once a fiber throws, and "ASan is ignoring requested
// __asan_handle_no_return"). The layer finds a runtime through weak
// references to its fiber calls, which stay null in a process without it.
// Where one is found, fibers switch through switch routines that announce
// each switch (announcing_switch, in the backend's context.h), so that the
// plain switch stays as it is; the other hooks test for it, once each,
// unless their caller has tested for it already (Found).
//
// A layer built with a sanitizer has instrumentation.h's hooks instead, and none of
// these.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdlib>

#include "misuse.h"
#include "stack_memory.h"

#if !FIBER_INSTRUMENTATION_ASAN && !FIBER_INSTRUMENTATION_TSAN
#define FIBER_INSTRUMENTATION_FIND 1

// The runtimes' own names and signatures (<sanitizer/*_interface.h>).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
[[gnu::weak]] void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom,
                                                  std::size_t size);
[[gnu::weak]] void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                                   std::size_t* size_old);
[[gnu::weak]] void __asan_unpoison_memory_region(const volatile void* address, std::size_t size);
[[gnu::weak]] void __lsan_ignore_object(const void* address);
[[gnu::weak]] void* __tsan_get_current_fiber();
[[gnu::weak]] void* __tsan_create_fiber(unsigned flags);
[[gnu::weak]] void __tsan_destroy_fiber(void* fiber);
[[gnu::weak]] void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
// NOLINTEND(bugprone-reserved-identifier)
#endif

namespace fiber::instrumentation {

// What the caller of a hook knows of a sanitizer found in the process. The
// fast paths of a fiber's life test for one once, in the condition that
// chooses them, and leave a life under one to their slow paths: they call
// the hooks with `none`, which does none of the found runtime's work and no
// test of its own.
enum class Found : bool { maybe, none };

// What a runtime found in the process knows of one fiber, as instrumentation.h's
// FiberRecord holds it for a layer built with the sanitizer.
struct FoundState {
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* fake_stack = nullptr;
    void* tsan_fiber = nullptr;  // null once the fiber is gone
};

// Where a record keeps it: a block of its own, made as the record first
// serves a fiber under a runtime found, and kept for the record's later
// fibers, as the record is. A pointer fits in the record as it is, where
// the state would make every record a cache line longer, with or without a
// sanitizer.
struct FoundRecord {
#if FIBER_INSTRUMENTATION_FIND
    FoundState* state = nullptr;
#endif
};

#if FIBER_INSTRUMENTATION_FIND

inline bool asan_found() { return &__sanitizer_start_switch_fiber != nullptr; }
inline bool tsan_found() { return &__tsan_switch_to_fiber != nullptr; }

// Whether either runtime is in the process, found once, before the first
// record is handed out (find_sanitizers): the hooks of a fiber's life then
// test a flag of the layer's own, not a reference through the GOT each.
inline constinit bool found_a_sanitizer = false;

inline void find_sanitizers() { found_a_sanitizer = asan_found() || tsan_found(); }
inline bool sanitizer_found() { return found_a_sanitizer; }

// Out of line, so that the hooks cost a program without a sanitizer a test
// and a branch alone.

// The record's state, made where it has none. Without memory for it, the
// runtime could not be told of the fiber, and would report false errors.
// LeakSanitizer reads no pointer in the registry's mappings, and is told
// that the block is held.
inline FoundState& found_state(FoundRecord& record) {
    if (record.state == nullptr) {
        record.state = static_cast<FoundState*>(std::calloc(1, sizeof(FoundState)));
        if (record.state == nullptr) {
            fail("no memory for what the sanitizer must know of a fiber");
        }
        if (&__lsan_ignore_object != nullptr) {
            __lsan_ignore_object(record.state);
        }
    }
    return *record.state;
}

[[gnu::cold, gnu::noinline]] inline void found_register_stack(FoundRecord& record,
                                                              const Stack& stack) {
    FoundState& state = found_state(record);
    state.stack_bottom = stack.base;
    state.stack_size = stack.size;
    state.fake_stack = nullptr;
    state.tsan_fiber = tsan_found() ? __tsan_create_fiber(0) : nullptr;
}

[[gnu::cold, gnu::noinline]] inline void found_register_thread_stack(FoundRecord& record) {
    FoundState& state = found_state(record);
    state.fake_stack = nullptr;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* bottom = nullptr;
        pthread_attr_getstack(&attributes, &bottom, &state.stack_size);
        state.stack_bottom = bottom;
        pthread_attr_destroy(&attributes);
    }
    state.tsan_fiber = tsan_found() ? __tsan_get_current_fiber() : nullptr;
}

[[gnu::cold, gnu::noinline]] inline void found_deregister_stack(FoundRecord& record) {
    if (record.state->tsan_fiber != nullptr) {
        __tsan_destroy_fiber(record.state->tsan_fiber);
        record.state->tsan_fiber = nullptr;
    }
}

// The switch's announcements, made by the routines that switch where a
// runtime was found, between records that it was told of as they were
// handed out.
inline void found_before_switch(FoundRecord& from, const FoundRecord& to) {
    FoundState& left = *from.state;
    const FoundState& resumed = *to.state;
    if (asan_found()) {
        __sanitizer_start_switch_fiber(&left.fake_stack, resumed.stack_bottom, resumed.stack_size);
    }
    if (&resumed != &left && resumed.tsan_fiber != nullptr) {
        __tsan_switch_to_fiber(resumed.tsan_fiber, 0);
    }
}

inline void found_after_switch(const FoundRecord& resumed) {
    if (asan_found()) {
        __sanitizer_finish_switch_fiber(resumed.state->fake_stack, nullptr, nullptr);
    }
}

#else

inline void find_sanitizers() {}
inline bool sanitizer_found() { return false; }
inline void found_before_switch(FoundRecord& /*from*/, const FoundRecord& /*to*/) {}
inline void found_after_switch(const FoundRecord& /*resumed*/) {}

#endif

// The hooks of instrumentation.h, for a runtime found in the process.

template <Found known>
inline void found_hook_register_stack([[maybe_unused]] FoundRecord& record,
                                      [[maybe_unused]] const Stack& stack) {
#if FIBER_INSTRUMENTATION_FIND
    if (known == Found::maybe && sanitizer_found()) [[unlikely]] {
        found_register_stack(record, stack);
    }
#endif
}

inline void found_hook_register_thread_stack([[maybe_unused]] FoundRecord& record) {
#if FIBER_INSTRUMENTATION_FIND
    if (sanitizer_found()) [[unlikely]] {
        found_register_thread_stack(record);
    }
#endif
}

// The thread's state in ThreadSanitizer goes with the thread.
inline void found_hook_deregister_thread_stack([[maybe_unused]] FoundRecord& record) {
#if FIBER_INSTRUMENTATION_FIND
    if (record.state != nullptr) [[unlikely]] {
        record.state->tsan_fiber = nullptr;
    }
#endif
}

// A record has a state only where a runtime was found.
template <Found known>
inline void found_hook_deregister_stack([[maybe_unused]] FoundRecord& record) {
#if FIBER_INSTRUMENTATION_FIND
    if (known == Found::maybe && record.state != nullptr) [[unlikely]] {
        found_deregister_stack(record);
    }
#endif
}

template <Found known>
inline void found_hook_forget_stale_frames([[maybe_unused]] const Stack& stack) {
#if FIBER_INSTRUMENTATION_FIND
    if (known == Found::maybe && sanitizer_found() && &__asan_unpoison_memory_region != nullptr)
        [[unlikely]] {
        __asan_unpoison_memory_region(stack.base, stack.size);
    }
#endif
}

inline void found_hook_on_first_entry() {
#if FIBER_INSTRUMENTATION_FIND
    if (asan_found()) {
        __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
    }
#endif
}

}  // namespace fiber::instrumentation
