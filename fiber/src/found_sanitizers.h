// The sanitizers of a program that is built with them against a layer that
// is not: an installed library, say. The program's AddressSanitizer or
// ThreadSanitizer runtime is in the process all the same, and must hear of
// the fibers' stacks and switches as tools.h tells it in a layer built with
// it, or it takes every switch for a jump within one stack (false reports of
// stack-use-after-scope once a fiber throws, and "ASan is ignoring requested
// __asan_handle_no_return"). The layer finds a runtime through weak
// references to its fiber calls, which stay null in a process without it.
// Where one is found, fibers switch through switch routines that announce
// each switch (announcing_switch, in the backend's context.h), so that the
// plain switch stays as it is; the other hooks test for it, once each.
//
// A layer built with a sanitizer has tools.h's hooks instead, and none of
// these.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "stack.h"

#if !FIBER_TOOLS_ASAN && !FIBER_TOOLS_TSAN
#define FIBER_TOOLS_FIND 1

// The runtimes' own names and signatures (<sanitizer/*_interface.h>).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
[[gnu::weak]] void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom,
                                                  std::size_t size);
[[gnu::weak]] void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                                   std::size_t* size_old);
[[gnu::weak]] void __asan_unpoison_memory_region(const volatile void* address, std::size_t size);
[[gnu::weak]] void* __tsan_get_current_fiber();
[[gnu::weak]] void* __tsan_create_fiber(unsigned flags);
[[gnu::weak]] void __tsan_destroy_fiber(void* fiber);
[[gnu::weak]] void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
// NOLINTEND(bugprone-reserved-identifier)
#endif

namespace fiber::tools {

// What a runtime found in the process knows of one fiber, as tools.h's
// FiberRecord holds it for a layer built with the sanitizer.
struct FoundRecord {
#if FIBER_TOOLS_FIND
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* fake_stack = nullptr;
    // Null once the fiber is gone, and for a fiber made before the runtime
    // was found.
    void* tsan_fiber = nullptr;
#endif
};

#if FIBER_TOOLS_FIND

inline bool asan_found() { return &__sanitizer_start_switch_fiber != nullptr; }
inline bool tsan_found() { return &__tsan_switch_to_fiber != nullptr; }
inline bool sanitizer_found() { return asan_found() || tsan_found(); }

// Out of line, so that the hooks cost a program without a sanitizer a test
// and a branch alone.

[[gnu::cold, gnu::noinline]] inline void found_register_stack(FoundRecord& record,
                                                              const Stack& stack) {
    record.stack_bottom = stack.base;
    record.stack_size = stack.size;
    record.fake_stack = nullptr;
    record.tsan_fiber = tsan_found() ? __tsan_create_fiber(0) : nullptr;
}

[[gnu::cold, gnu::noinline]] inline void found_register_thread_stack(FoundRecord& record) {
    record.fake_stack = nullptr;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* bottom = nullptr;
        pthread_attr_getstack(&attributes, &bottom, &record.stack_size);
        record.stack_bottom = bottom;
        pthread_attr_destroy(&attributes);
    }
    record.tsan_fiber = tsan_found() ? __tsan_get_current_fiber() : nullptr;
}

[[gnu::cold, gnu::noinline]] inline void found_deregister_stack(FoundRecord& record) {
    if (record.tsan_fiber != nullptr) {
        __tsan_destroy_fiber(record.tsan_fiber);
        record.tsan_fiber = nullptr;
    }
}

// The switch's announcements, made by the routines that switch where a
// runtime was found.
inline void found_before_switch(FoundRecord& from, const FoundRecord& to) {
    if (asan_found()) {
        __sanitizer_start_switch_fiber(&from.fake_stack, to.stack_bottom, to.stack_size);
    }
    if (&to != &from && to.tsan_fiber != nullptr) {
        __tsan_switch_to_fiber(to.tsan_fiber, 0);
    }
}

inline void found_after_switch(const FoundRecord& resumed) {
    if (asan_found()) {
        __sanitizer_finish_switch_fiber(resumed.fake_stack, nullptr, nullptr);
    }
}

#else

inline bool sanitizer_found() { return false; }
inline void found_before_switch(FoundRecord& /*from*/, const FoundRecord& /*to*/) {}
inline void found_after_switch(const FoundRecord& /*resumed*/) {}

#endif

// The hooks of tools.h, for a runtime found in the process.

inline void found_hook_register_stack([[maybe_unused]] FoundRecord& record,
                                      [[maybe_unused]] const Stack& stack) {
#if FIBER_TOOLS_FIND
    if (sanitizer_found()) [[unlikely]] {
        found_register_stack(record, stack);
    }
#endif
}

inline void found_hook_register_thread_stack([[maybe_unused]] FoundRecord& record) {
#if FIBER_TOOLS_FIND
    if (sanitizer_found()) [[unlikely]] {
        found_register_thread_stack(record);
    }
#endif
}

inline void found_hook_deregister_thread_stack([[maybe_unused]] FoundRecord& record) {
#if FIBER_TOOLS_FIND
    record.tsan_fiber = nullptr;
#endif
}

inline void found_hook_deregister_stack([[maybe_unused]] FoundRecord& record) {
#if FIBER_TOOLS_FIND
    if (record.tsan_fiber != nullptr) [[unlikely]] {
        found_deregister_stack(record);
    }
#endif
}

inline void found_hook_forget_stale_frames([[maybe_unused]] const Stack& stack) {
#if FIBER_TOOLS_FIND
    if (&__asan_unpoison_memory_region != nullptr) [[unlikely]] {
        __asan_unpoison_memory_region(stack.base, stack.size);
    }
#endif
}

inline void found_hook_on_first_entry() {
#if FIBER_TOOLS_FIND
    if (asan_found()) {
        __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
    }
#endif
}

}  // namespace fiber::tools
