// The C++ runtime's exception state, kept per fiber. The runtime keeps it
// per thread (__cxa_get_globals, in the Itanium C++ ABI that libstdc++ and
// libc++abi follow): the stack of exceptions being handled, which `throw;`
// and std::current_exception() read, and the count of those being thrown,
// which std::uncaught_exceptions() reads. Without a copy per fiber, a fiber
// that switched away inside a handler would rethrow the exception of
// whichever fiber handled one since. The layer itself uses none of the C++
// runtime and links without it: it finds the runtime through a weak
// reference, which stays null in a program that has none, such as a C
// program, whose switches then do none of this.
#pragma once

#include <cstddef>
#include <cstdint>

// Declared here, not through <cxxabi.h>: that declares the function const,
// and its result is the running thread's, which a fiber that moves between
// threads changes.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name.
extern "C" [[gnu::weak]] void* __cxa_get_globals() noexcept;

namespace fiber {

// The runtime's per-thread struct, field for field. ARM's exception
// handling ABI adds the list of exceptions whose cleanups are running.
struct ExceptionState {
    void* caught_exceptions = nullptr;
    unsigned int uncaught_exceptions = 0;
#if defined(__ARM_EABI__) && !defined(__ARM_DWARF_EH__)
    void* propagating_exceptions = nullptr;
#endif
};

inline bool has_cxx_runtime() { return &__cxa_get_globals != nullptr; }

// The running thread's state in the runtime, asked of it as the thread
// converts, before its first switch: through the PLT and the runtime's own
// thread-local storage, the call would cost more than the switch.
inline constinit thread_local ExceptionState* thread_exception_state = nullptr;

inline void find_thread_exception_state() {
    if (has_cxx_runtime()) {
        thread_exception_state = static_cast<ExceptionState*>(__cxa_get_globals());
    }
}

// Copied and cleared whole, padding included, as the runtime's struct of
// the same size may be: field by field, each would take a move of its own,
// where one vector register holds it all. Part of the switch and of the
// deletion, which order them: ThreadSanitizer does not watch them, as it
// does not watch the switch's own stores and loads of the stack pointer,
// and takes a fiber that a thread suspended before fork() and the child
// resumed for a race.
[[gnu::no_sanitize_thread]] inline void copy_exception_state(ExceptionState& to,
                                                             const ExceptionState& from) {
    __builtin_memcpy(static_cast<void*>(&to), &from, sizeof to);
}

[[gnu::no_sanitize_thread]] inline void clear_exception_state(ExceptionState& state) {
    __builtin_memset(static_cast<void*>(&state), 0, sizeof state);
}

// Whether the state is empty, as it is in all but a switch inside a
// handler or an unwind: every word of it zero. The runtime writes its fields
// alone, so the padding stays as zero as its thread-local storage starts.
[[gnu::no_sanitize_thread]] inline bool holds_nothing(const ExceptionState& state) {
    static_assert(sizeof state % sizeof(std::uintptr_t) == 0);
    const auto* const bytes = reinterpret_cast<const unsigned char*>(&state);
    std::uintptr_t bits = 0;
    for (std::size_t offset = 0; offset < sizeof state; offset += sizeof bits) {
        std::uintptr_t word = 0;
        __builtin_memcpy(&word, bytes + offset, sizeof word);
        bits |= word;
    }
    return bits == 0;
}

// A running fiber's own copy is kept empty. So where neither the thread's
// state `running` nor the resumed fiber's copy holds anything, a switch
// leaves every copy as it is, and stores nothing.
inline bool nothing_to_exchange(const ExceptionState& running, const ExceptionState& resumed) {
    return holds_nothing(resumed) && holds_nothing(running);
}

// As the running fiber leaves for `resumed`, on the thread that switches:
// the thread's state `running` becomes the resumed fiber's, which it left
// there as it last switched away (none for a new fiber), and the resumed
// fiber's copy is emptied. In this order, so that a fiber that switches to
// itself keeps its state.
[[gnu::no_sanitize_thread]] inline void move_exception_state(ExceptionState& running,
                                                             ExceptionState& left,
                                                             ExceptionState& resumed) {
    copy_exception_state(left, running);
    copy_exception_state(running, resumed);
    clear_exception_state(resumed);
}

inline void exchange_exception_state(ExceptionState& running, ExceptionState& left,
                                     ExceptionState& resumed) {
    if (!nothing_to_exchange(running, resumed)) [[unlikely]] {
        move_exception_state(running, left, resumed);
    }
}

}  // namespace fiber
