// The 32-bit Arm (ARMv7-A, AAPCS-VFP) backend: a hand-written switch in
// switch.S.
#pragma once

#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "stack.h"

namespace fiber {

// Builds the frame that the first switch to `context` takes apart, so that
// the switch resumes fiber_asm_entry, one instruction in (switch.S says
// why), and that calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    // The frame fills the top of the stack. A call keeps its return address
    // in lr, not on the stack, so nothing lies above the frame. The top is
    // 16-byte aligned; after the switch has taken the frame apart, sp = top,
    // 8-byte aligned as the ABI requires at every call, and fiber_asm_entry
    // calls the entry function from there.
    static_assert(sizeof(SwitchFrame) % 8 == 0);
    auto* frame = reinterpret_cast<SwitchFrame*>(stack.top() - sizeof(SwitchFrame));
    std::uint32_t fpscr = 0;
    asm volatile("vmrs %0, fpscr" : "=r"(fpscr));

    // fiber_asm_entry is Thumb code, and the switch's `pop {..., pc}` takes
    // bit 0 of the resume address for the instruction set to resume in. The
    // linker sets that bit in the address of a Thumb function, but
    // fiber_asm_entry_resume is a label within one, whose address it leaves
    // as it is.
    constexpr std::uint32_t kThumbState = 1;

    // A new float fiber starts with its creator's floating-point control
    // state, as a function called at that point would; a plain one finds
    // what the fiber before it left.
    *frame = SwitchFrame{
        .d8 = 0,
        .d9 = 0,
        .d10 = 0,
        .d11 = 0,
        .d12 = 0,
        .d13 = 0,
        .d14 = 0,
        .d15 = 0,
        .fpscr = fpscr,
        .r4 = reinterpret_cast<std::uint32_t>(entry),
        .r5 = reinterpret_cast<std::uint32_t>(argument),
        .r6 = 0,
        .r7 = 0,  // the frame pointers: 0 ends frame-pointer chains
        .r8 = 0,
        .r9 = 0,
        .r10 = 0,
        .r11 = 0,
        .resume_address = reinterpret_cast<std::uint32_t>(&fiber_asm_entry_resume) | kThumbState,
    };
    context.stack_pointer = frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

}  // namespace fiber
