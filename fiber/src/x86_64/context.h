// The x86-64 System V backend: a hand-written switch in switch.S.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "fiber/fiber.h"
#include "frame.h"
#include "stack.h"

extern "C" {
void fiber_asm_switch(void** save_stack_pointer, void* const* load_stack_pointer);
void fiber_asm_entry();
}

namespace fiber {

struct Context {
    // Points at the SwitchFrame on top of the suspended fiber's stack. The
    // running fiber's value is stale until it next switches away.
    void* stack_pointer = nullptr;
};

// Saves the running fiber's state in `from` and resumes `to`.
inline void switch_context(Context& from, Context& to) {
    fiber_asm_switch(&from.stack_pointer, &to.stack_pointer);
}

// Builds the frame that the first switch to `context` takes apart, so that
// the switch "returns" into fiber_asm_entry, which calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument) {
    // The base of a fiber's stack, from its top down:
    //
    //   top - 0x08   unused; keeps everything below 16-byte aligned
    //   top - 0x10   null return address: the end of the call chain
    //   top - 0x50   SwitchFrame, resume address fiber_asm_entry
    //
    // The top is page-aligned. After the switch has popped the resume address,
    // rsp = top - 0x10, 16-byte aligned, pointing at the null return address;
    // fiber_asm_entry's `call` then pushes 8 bytes, and the entry function
    // starts with rsp 8 bytes past a 16-byte boundary, as the ABI requires.
    struct BaseOfStack {
        SwitchFrame frame;
        void* null_return_address;
        void* unused;
    };
    static_assert(sizeof(BaseOfStack) % 16 == 0);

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
                .r12 = reinterpret_cast<std::uint64_t>(entry),
                .r13 = 0,
                .r14 = 0,
                .r15 = 0,
                .rbx = reinterpret_cast<std::uint64_t>(argument),
                .rbp = 0,
                .resume_address = reinterpret_cast<void*>(&fiber_asm_entry),
            },
        .null_return_address = nullptr,
        .unused = nullptr,
    };
    context.stack_pointer = &base->frame;
    return true;
}

}  // namespace fiber
