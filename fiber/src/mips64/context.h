// The MIPS64 n64 backend: a hand-written switch in switch.S.
#pragma once

#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "stack.h"

namespace fiber {

// Builds the frame that the first switch to `context` takes apart, so that
// the switch "returns" into fiber_asm_entry, one instruction in (switch.S
// says why), and that calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    // The base of a fiber's stack, from its top down:
    //
    //   top - 0xa0   SwitchFrame, resume address fiber_asm_entry_resume; its
    //                fcsr is loaded if the fiber has the flag
    //
    // A call keeps its return address in ra, not on the stack, so nothing
    // lies above the frame. The top is 16-byte aligned; after the switch has
    // taken the frame apart, sp = top, 16-byte aligned as the ABI requires
    // at every call, and fiber_asm_entry calls the entry function from there.
    auto* frame = reinterpret_cast<SwitchFrame*>(stack.top() - sizeof(SwitchFrame));
    std::uint32_t fcsr = 0;
    asm volatile("cfc1 %0, $31" : "=r"(fcsr));
    // The code that the fiber runs may take gp as it finds it, as code
    // built without abicalls does, where gp is one value for the whole
    // program; code with abicalls computes its own.
    std::uint64_t gp = 0;
    asm volatile("move %0, $gp" : "=r"(gp));

    // A new float fiber starts with its creator's floating-point state, as a
    // thread created at that point would; a plain one finds what the fiber
    // before it left.
    *frame = SwitchFrame{
        .resume_address = reinterpret_cast<void*>(&fiber_asm_entry_resume),
        .s0 = reinterpret_cast<std::uint64_t>(entry),
        .s1 = reinterpret_cast<std::uint64_t>(argument),
        .s2 = 0,
        .s3 = 0,
        .s4 = 0,
        .s5 = 0,
        .s6 = 0,
        .s7 = 0,
        .s8 = 0,  // the frame pointer: 0 ends frame-pointer chains
        .gp = gp,
        .f24 = 0,
        .f25 = 0,
        .f26 = 0,
        .f27 = 0,
        .f28 = 0,
        .f29 = 0,
        .f30 = 0,
        .f31 = 0,
        .fcsr = fcsr,
        .unused = 0,
    };
    context.stack_pointer = frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

}  // namespace fiber
