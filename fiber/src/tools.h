// Hooks that tell the tools which watch a program's memory about fiber
// stacks and switches:
//   AddressSanitizer  keeps shadow state per stack, so it must hear of each
//                     switch before it happens and after it has happened,
//                     and of each stack taken again for a new fiber;
//   Valgrind          takes a large jump of the stack pointer for stack
//                     smashing, unless the stack was registered with it.
// Each part is compiled in only where the build uses that tool; otherwise
// every hook is empty and the switch stays as it is.
#pragma once

#include <cstddef>

#include "stack.h"

#if defined(__SANITIZE_ADDRESS__)
#define FIBER_TOOLS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_TOOLS_ASAN 1
#endif
#endif

#if FIBER_TOOLS_ASAN
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define FIBER_TOOLS_VALGRIND 1
#endif

namespace fiber::tools {

// What the tools know of one fiber.
struct FiberRecord {
#if FIBER_TOOLS_ASAN
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* fake_stack = nullptr;  // the suspended fiber's frames kept off its stack
#endif
#if FIBER_TOOLS_VALGRIND
    unsigned int valgrind_stack_id = 0;
#endif
};

// A new fiber's stack.
inline void register_stack([[maybe_unused]] FiberRecord& record,
                           [[maybe_unused]] const Stack& stack) {
#if FIBER_TOOLS_ASAN
    record.stack_bottom = stack.base;
    record.stack_size = stack.size;
#endif
#if FIBER_TOOLS_VALGRIND
    record.valgrind_stack_id = VALGRIND_STACK_REGISTER(stack.base, stack.top());
#endif
}

// A stack given back by one fiber, before it is taken for the next. The
// previous fiber's frames can have left poisoned shadow on it (the redzones
// of frames it never returned from), which the new fiber's own frames would
// trip over.
inline void forget_stale_frames([[maybe_unused]] const Stack& stack) {
#if FIBER_TOOLS_ASAN
    __asan_unpoison_memory_region(stack.base, stack.size);
#endif
}

// The stack of a thread converted into a fiber, which the thread owns.
inline void register_thread_stack([[maybe_unused]] FiberRecord& record) {
#if FIBER_TOOLS_ASAN
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* bottom = nullptr;
        pthread_attr_getstack(&attributes, &bottom, &record.stack_size);
        record.stack_bottom = bottom;
        pthread_attr_destroy(&attributes);
    }
#endif
}

inline void deregister_stack([[maybe_unused]] FiberRecord& record) {
#if FIBER_TOOLS_VALGRIND
    VALGRIND_STACK_DEREGISTER(record.valgrind_stack_id);
#endif
}

// Right before the running fiber `from` switches to `to`.
inline void before_switch([[maybe_unused]] FiberRecord& from,
                          [[maybe_unused]] const FiberRecord& to) {
#if FIBER_TOOLS_ASAN
    __sanitizer_start_switch_fiber(&from.fake_stack, to.stack_bottom, to.stack_size);
#endif
}

// Right after `resumed` has been switched back to, on its own stack.
inline void after_switch([[maybe_unused]] FiberRecord& resumed) {
#if FIBER_TOOLS_ASAN
    __sanitizer_finish_switch_fiber(resumed.fake_stack, nullptr, nullptr);
#endif
}

// The first code of a new fiber, which has no earlier switch to finish.
inline void on_first_entry() {
#if FIBER_TOOLS_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

}  // namespace fiber::tools
