// The POWER ELFv2 backend: a hand-written switch in switch.S.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "misuse.h"
#include "stack_memory.h"

namespace fiber {

// Builds the frame that the first switch to `context` takes apart, so that
// the switch returns into fiber_asm_entry, one instruction in (switch.S says
// why), and that calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    // The base of a fiber's stack, from its top down:
    //
    //   top - 0x020   the header of fiber_asm_entry's frame: back chain 0,
    //                 LR the resume address fiber_asm_entry_resume
    //   top - 0x220   SwitchFrame, its back chain pointing at that header;
    //                 its FPSCR is loaded if the fiber has the flag
    //
    // The top is 16-byte aligned, and so is the header: after the switch has
    // taken its frame apart, r1 points at the header, as ELFv2 wants r1 at
    // every call, and fiber_asm_entry calls the entry function from there.
    struct BaseOfStack {
        SwitchFrame frame;
        CallerFrameHeader entry_frame;
    };
    static_assert(sizeof(BaseOfStack) % 16 == 0);

    auto* base = reinterpret_cast<BaseOfStack*>(stack.top() - sizeof(BaseOfStack));
    double fpscr = 0;
    std::uint32_t vrsave = 0;
    asm volatile("mffs %0" : "=d"(fpscr));
    asm volatile("mfvrsave %0" : "=r"(vrsave));

    // A new float fiber starts with its creator's floating-point state, as a
    // thread created at that point would; a plain one finds what the fiber
    // before it left.
    *base = BaseOfStack{
        .frame =
            {
                .back_chain = &base->entry_frame,
                .fpscr = std::bit_cast<std::uint64_t>(fpscr),
                .v20 = {},
                .v21 = {},
                .v22 = {},
                .v23 = {},
                .v24 = {},
                .v25 = {},
                .v26 = {},
                .v27 = {},
                .v28 = {},
                .v29 = {},
                .v30 = {},
                .v31 = {},
                .vrsave = vrsave,
                .unused = {},
                .r14 = reinterpret_cast<std::uint64_t>(entry),
                .r15 = reinterpret_cast<std::uint64_t>(argument),
                .r16 = reinterpret_cast<std::uint64_t>(&fiber_fail_on_return_of_start_routine),
                .r17 = 0,
                .r18 = 0,
                .r19 = 0,
                .r20 = 0,
                .r21 = 0,
                .r22 = 0,
                .r23 = 0,
                .r24 = 0,
                .r25 = 0,
                .r26 = 0,
                .r27 = 0,
                .r28 = 0,
                .r29 = 0,
                .r30 = 0,
                .r31 = 0,  // a frame pointer, where code keeps one: 0 ends its chain
                .f14 = 0,
                .f15 = 0,
                .f16 = 0,
                .f17 = 0,
                .f18 = 0,
                .f19 = 0,
                .f20 = 0,
                .f21 = 0,
                .f22 = 0,
                .f23 = 0,
                .f24 = 0,
                .f25 = 0,
                .f26 = 0,
                .f27 = 0,
                .f28 = 0,
                .f29 = 0,
                .f30 = 0,
                .f31 = 0,
            },
        .entry_frame =
            {
                .back_chain = nullptr,  // the end of the back chain
                .cr = 0,
                .reserved = 0,
                .resume_address = reinterpret_cast<void*>(&fiber_asm_entry_resume),
                .toc = nullptr,
            },
    };
    context.stack_pointer = &base->frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

// What the saved stack pointer of every deleted fiber points at: a frame of
// the switch's shape, and above it the header of a caller's frame, whose LR
// slot holds the resume address, in fiber_asm_resume_deleted. Any version of
// the switch takes the two apart and returns there. FPSCR 0 is the ABI's
// initial state (round to nearest, no exception enabled), since the failure
// runs with it.
struct DeletedFiberStack {
    std::byte room[kRoomBelowTheDeletedFrame];
    SwitchFrame frame;
    CallerFrameHeader caller;
};

inline constinit DeletedFiberStack deleted_fiber_stack{};

// Fills in what is not zero in deleted_fiber_stack, once, before any fiber
// can be deleted. The back chain leads to the header, as in every frame.
inline void prepare_deleted_context() {
    deleted_fiber_stack.frame.back_chain = &deleted_fiber_stack.caller;
    deleted_fiber_stack.caller.resume_address = deleted_resume_address();
}

inline void mark_deleted(Context& context) { context.stack_pointer = &deleted_fiber_stack.frame; }

}  // namespace fiber
