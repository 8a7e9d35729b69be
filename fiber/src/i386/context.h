// The i386 System V backend: a hand-written switch in switch.S.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "stack_memory.h"

namespace fiber {

// Builds the frame that the first switch to `context` takes apart, so that
// the switch "returns" into fiber_asm_entry, one instruction in (switch.S
// says why), and that calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    // The base of a fiber's stack, from its top down:
    //
    //   top - 0x04   unused; with the next, keeps the argument's slot
    //   top - 0x08   unused  16-byte aligned
    //   top - 0x0c   null return address: the end of the call chain
    //   top - 0x28   SwitchFrame, resume address fiber_asm_entry_resume
    //
    // The top is 16-byte aligned. After the switch has popped the resume address,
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

    // Only what the entry code and unwinders read is written: the other slots
    // keep what the stack held, which the first switch loads into registers
    // that the fiber's code treats as garbage, as any function does with the
    // callee-saved registers it has not yet saved.
    auto* base = reinterpret_cast<BaseOfStack*>(stack.top() - sizeof(BaseOfStack));
    base->frame.esi = reinterpret_cast<std::uint32_t>(entry);
    base->frame.ebx = reinterpret_cast<std::uint32_t>(argument);
    base->frame.ebp = 0;
    base->frame.resume_address = reinterpret_cast<void*>(&fiber_asm_entry_resume);
    base->null_return_address = nullptr;
    // A new float fiber starts with its creator's floating-point control
    // state, as a function called at that point would; a plain one finds what
    // the fiber before it left.
    asm volatile("stmxcsr %0" : "=m"(base->frame.mxcsr));
    asm volatile("fnstcw %0" : "=m"(base->frame.x87_control_word));
    context.stack_pointer = &base->frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

// What the saved stack pointer of every deleted fiber points at: a frame of
// the switch's shape, which any version of the switch takes apart and then
// resumes fiber_asm_resume_deleted. The control words are the ABI's initial
// ones (every exception masked, round to nearest, extended x87 precision),
// since the failure runs with them.
struct DeletedFiberStack {
    std::byte room[kRoomBelowTheDeletedFrame];
    SwitchFrame frame;
};

inline constinit DeletedFiberStack deleted_fiber_stack{};

// Fills in what is not zero in deleted_fiber_stack, once, before any fiber
// can be deleted.
inline void prepare_deleted_context() {
    deleted_fiber_stack.frame.mxcsr = 0x1f80;
    deleted_fiber_stack.frame.x87_control_word = 0x037f;
    deleted_fiber_stack.frame.resume_address = deleted_resume_address();
}

inline void mark_deleted(Context& context) { context.stack_pointer = &deleted_fiber_stack.frame; }

}  // namespace fiber
