// The portable backend: the C library's getcontext, makecontext and
// swapcontext. It needs no assembly of its own, but every switch makes a
// system call to save and restore the signal mask.
#pragma once

#include <ucontext.h>

#include <cfenv>
#include <cstdint>

#include "exception_state.h"
#include "fiber/fiber.h"
#include "instrumentation.h"
#include "misuse.h"
#include "stack_memory.h"

namespace fiber {

struct Context {
    ucontext_t state{};
    FiberStartRoutine entry = nullptr;
    void* argument = nullptr;
    // swapcontext restores the floating-point environment of every fiber it
    // resumes. A fiber without the flag takes instead the one that the fiber
    // switching to it left, which that stores here before the swap. Not in a
    // thread-local variable: the fiber may resume on another thread, and
    // the compiler may keep the address it computed before the swap, from
    // the old thread's pointer (AArch64 keeps tpidr_el0 in a callee-saved
    // register).
    fenv_t inherited_float_state{};
    // Whether the fiber's floating-point environment is its own
    // (FIBER_FLAG_FLOAT_SWITCH).
    bool switches_float_state = true;
    // Set by DeleteFiber, and checked by every switch: this backend has no
    // switch of its own in assembly to resume a deleted fiber's frame.
    bool deleted = false;
    // The C++ runtime's exception state while the fiber is suspended.
    ExceptionState exceptions;
};

// What a sanitizer found in the process must hear of a switch
// (found_sanitizers.h): before it, and after it, on the stack of the fiber
// resumed. api.cpp, which knows the record that holds the context,
// defines them.
void announce_switch(Context& left, const Context& resumed);
void announce_resumed(Context& resumed);

// Saves the running fiber's state in `from` and resumes `to`. A switch to a
// deleted fiber fails once announced, as it does in the other backends.
inline void switch_context(Context& from, Context& to) {
    const bool announced = instrumentation::sanitizer_found();
    if (announced) [[unlikely]] {
        announce_switch(from, to);
    }
    if (to.deleted) [[unlikely]] {
        fiber_fail_on_switch_to_deleted(&from);
    }
    if (!to.switches_float_state) {
        fegetenv(&to.inherited_float_state);
    }
    if (has_cxx_runtime()) {
        exchange_exception_state(*thread_exception_state, from.exceptions, to.exceptions);
    }
    swapcontext(&from.state, &to.state);
    if (announced) [[unlikely]] {
        announce_resumed(from);
    }
    if (!from.switches_float_state) {
        fesetenv(&from.inherited_float_state);
    }
}

// makecontext passes only int arguments to the function it starts, so the
// Context's address travels split into two 32-bit halves.
inline void enter_context(unsigned int high, unsigned int low) {
    const std::uint64_t address = (std::uint64_t{high} << 32U) | low;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address arrives as integers.
    auto* context = reinterpret_cast<Context*>(static_cast<std::uintptr_t>(address));
    if (!context->switches_float_state) {
        fesetenv(&context->inherited_float_state);
    }
    context->entry(context->argument);
    fiber_fail_on_return_of_start_routine();
}

// A thread converted into a fiber: its state is captured by its first switch.
inline void prepare_thread_context(Context& context, bool switches_float_state) {
    find_thread_exception_state();
    context.switches_float_state = switches_float_state;
    context.deleted = false;
}

// A deleted fiber's context needs nothing beyond its mark.
inline void prepare_deleted_context() {}

// Each switch asks for itself which of the tools and the C++ runtime it
// must serve.
inline void choose_switch_routines() {}

inline void mark_deleted(Context& context) { context.deleted = true; }

// Sets up `context` so that the first switch to it calls entry(argument) on
// the stack. Returns false where the C library cannot capture a context to
// start from.
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    context.entry = entry;
    context.argument = argument;
    context.switches_float_state = switches_float_state;
    context.deleted = false;
    if (getcontext(&context.state) != 0) {
        return false;
    }
    // makecontext aligns the stack for the entry function itself.
    context.state.uc_stack.ss_sp = stack.base;
    context.state.uc_stack.ss_size = stack.size;
    context.state.uc_link = nullptr;
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&context));
    makecontext(&context.state, reinterpret_cast<void (*)()>(&enter_context), 2,
                static_cast<unsigned int>(address >> 32U), static_cast<unsigned int>(address));
    return true;
}

}  // namespace fiber
