// The i386 System V backend: a hand-written switch in switch.S.
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "fiber/fiber.h"
#include "frame.h"
#include "stack.h"

// The switch takes its two pointers in eax and edx (regparm), not on the
// stack as cdecl would; and it is hidden, so that code compiled
// position-independent reaches it without the GOT register. Either lack
// makes SwitchToFiber call the switch and return after it, a return that
// the return stack buffer mispredicts on every switch (see switch.S); with
// both, the switch is SwitchToFiber's closing jump.
extern "C" {
[[gnu::regparm(2), gnu::visibility("hidden")]] void fiber_asm_switch(
    void** save_stack_pointer, void* const* load_stack_pointer);
[[gnu::visibility("hidden")]] void fiber_asm_entry();
}

namespace fiber {

struct Context {
    // Points at the SwitchFrame on top of the suspended fiber's stack. The
    // running fiber's value is stale until it next switches away.
    void* stack_pointer = nullptr;
    // Whether the fiber's floating-point control state is its own
    // (FIBER_FLAG_FLOAT_SWITCH).
    bool switches_float_state = true;
};

// Saves the running fiber's state in `from` and resumes `to`.
inline void switch_context(Context& from, Context& to) {
    fiber_asm_switch(&from.stack_pointer, &to.stack_pointer);
}

// A thread converted into a fiber: its frame is built by its first switch.
inline void prepare_thread_context(Context& context, bool switches_float_state) {
    context.switches_float_state = switches_float_state;
}

// Builds the frame that the first switch to `context` takes apart, so that
// the switch "returns" into fiber_asm_entry, which calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    // The base of a fiber's stack, from its top down:
    //
    //   top - 0x04   unused; with the next, keeps the argument's slot
    //   top - 0x08   unused  16-byte aligned
    //   top - 0x0c   null return address: the end of the call chain
    //   top - 0x28   SwitchFrame, resume address fiber_asm_entry
    //
    // The top is page-aligned. After the switch has popped the resume address,
    // esp = top - 0x0c, pointing at the null return address. fiber_asm_entry
    // pushes the argument below it, at top - 0x10, and its `call` then enters
    // the function with esp 12 bytes past a 16-byte boundary and the argument
    // on the boundary, as the ABI requires.
    struct BaseOfStack {
        SwitchFrame frame;
        void* null_return_address;
        void* unused[2];
    };
    constexpr std::size_t kArgumentBelowTop =
        sizeof(BaseOfStack) - offsetof(BaseOfStack, null_return_address) + sizeof(argument);
    static_assert(kArgumentBelowTop % 16 == 0);

    auto* base = reinterpret_cast<BaseOfStack*>(stack.top() - sizeof(BaseOfStack));
    std::uint16_t x87_control_word = 0;
    asm volatile("fnstcw %0" : "=m"(x87_control_word));

    // A new fiber starts with its creator's floating-point control state, as
    // a function called at that point would.
    *base = BaseOfStack{
        .frame =
            {
                .mxcsr = _mm_getcsr(),
                .x87_control_word = x87_control_word,
                .unused = 0,
                .edi = 0,
                .esi = reinterpret_cast<std::uint32_t>(entry),
                .ebx = reinterpret_cast<std::uint32_t>(argument),
                .ebp = 0,
                .resume_address = reinterpret_cast<void*>(&fiber_asm_entry),
            },
        .null_return_address = nullptr,
        .unused = {nullptr, nullptr},
    };
    context.stack_pointer = &base->frame;
    context.switches_float_state = switches_float_state;
    return true;
}

}  // namespace fiber
