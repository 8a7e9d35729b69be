// The MIPS64 n64 backend: a hand-written switch in switch.S.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "misuse.h"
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
        .s2 = reinterpret_cast<std::uint64_t>(&fiber_fail_on_return_of_start_routine),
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

// What the saved stack pointer of every deleted fiber points at: a frame of
// the switch's shape, which any version of the switch takes apart and then
// returns to fiber_asm_resume_deleted. FCSR 0 is the ABI's initial state
// (round to nearest, no traps, no flags raised), since the failure runs
// with it. Its gp is never used: fiber_asm_resume_deleted computes its own.
struct DeletedFiberStack {
    std::byte room[kRoomBelowTheDeletedFrame];
    SwitchFrame frame;
};

inline constinit DeletedFiberStack deleted_fiber_stack{};

// Fills in what is not zero in deleted_fiber_stack, once, before any fiber
// can be deleted.
inline void prepare_deleted_context() {
    deleted_fiber_stack.frame.resume_address = deleted_resume_address();
}

inline void mark_deleted(Context& context) { context.stack_pointer = &deleted_fiber_stack.frame; }

}  // namespace fiber
