// The portable backend: the C library's getcontext, makecontext and
// swapcontext. It needs no assembly of its own, but every switch makes a
// system call to save and restore the signal mask.
#pragma once

#include <ucontext.h>

#include <cstdint>

#include "stack.h"

namespace fiber {

struct UcontextBackend {
    using EntryFunction = void (*)(void* argument);

    struct Context {
        ucontext_t state;
        EntryFunction entry = nullptr;
        void* argument = nullptr;
    };

    // Returns false where the C library cannot capture a context to start
    // from.
    [[nodiscard]] static bool prepare(Context& context, const Stack& stack, EntryFunction entry,
                                      void* argument) {
        context.entry = entry;
        context.argument = argument;
        if (getcontext(&context.state) != 0) {
            return false;
        }
        // makecontext aligns the stack for the entry function itself.
        context.state.uc_stack.ss_sp = stack.base;
        context.state.uc_stack.ss_size = stack.size;
        context.state.uc_link = nullptr;
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&context));
        makecontext(&context.state, reinterpret_cast<void (*)()>(&enter), 2,
                    static_cast<unsigned int>(address >> 32U), static_cast<unsigned int>(address));
        return true;
    }

    static void switch_context(Context& from, Context& to) { swapcontext(&from.state, &to.state); }

private:
    // makecontext passes only int arguments to the function it starts, so
    // the Context's address travels split into two 32-bit halves.
    static void enter(unsigned int high, unsigned int low) {
        const std::uint64_t address = (std::uint64_t{high} << 32U) | low;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the address arrives as integers.
        auto* context = reinterpret_cast<Context*>(static_cast<std::uintptr_t>(address));
        context->entry(context->argument);
    }
};

}  // namespace fiber
