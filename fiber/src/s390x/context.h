// The IBM Z (s390x) backend: a hand-written switch in switch.S.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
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
    //   top - 0x0a0   RegisterSaveArea: back chain 0, and r6 to r15 for the
    //                 switch's lmg, r14 the resume address
    //                 fiber_asm_entry_resume, r15 this area itself
    //   top - 0x0e8   SwitchFrame; its FPC modes are loaded if the fiber has
    //                 the flag
    //
    // The switch's lmg leaves r15 pointing at the save area, which is then
    // the one that fiber_asm_entry's call provides for the entry function,
    // as the ABI has every caller provide one. The top is 16-byte aligned,
    // more than the 8 bytes the ABI wants of r15.
    struct BaseOfStack {
        SwitchFrame frame;
        RegisterSaveArea save_area;
    };
    static_assert(sizeof(BaseOfStack) % 8 == 0);

    auto* base = reinterpret_cast<BaseOfStack*>(stack.top() - sizeof(BaseOfStack));
    std::uint32_t fpc = 0;
    asm volatile("efpc %0" : "=d"(fpc));

    // A new float fiber starts with its creator's floating-point modes, as a
    // function called at that point would; a plain one finds what the fiber
    // before it left. The flags are every fiber's alike (switch.S says why).
    *base = BaseOfStack{
        .frame =
            {
                .f8 = 0,
                .f9 = 0,
                .f10 = 0,
                .f11 = 0,
                .f12 = 0,
                .f13 = 0,
                .f14 = 0,
                .f15 = 0,
                .fpc = fpc & FIBER_FPC_MODES,
                .unused = 0,
            },
        .save_area =
            {
                .back_chain = nullptr,  // the end of the back chain
                .reserved = 0,
                .r2 = 0,
                .r3 = 0,
                .r4 = 0,
                .r5 = 0,
                .r6 = reinterpret_cast<std::uint64_t>(entry),
                .r7 = reinterpret_cast<std::uint64_t>(argument),
                .r8 = 0,
                .r9 = 0,
                .r10 = 0,
                .r11 = 0,  // a frame pointer, where code keeps one: 0 ends its chain
                .r12 = 0,
                .r13 = 0,
                .resume_address = reinterpret_cast<void*>(&fiber_asm_entry_resume),
                .r15 = &base->save_area,
                .f0 = 0,
                .f2 = 0,
                .f4 = 0,
                .f6 = 0,
            },
    };
    context.stack_pointer = &base->frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

// What the saved stack pointer of every deleted fiber points at: a frame of
// the switch's shape, and above it a register save area whose r14 is the
// resume address, in fiber_asm_resume_deleted, and whose r15 is the save
// area itself, as in a new fiber's first frame. Any version of the switch
// takes the two apart and returns there. FPC modes 0 are the ABI's initial
// state (round to nearest, no exception trapped), since the failure runs
// with them.
struct DeletedFiberStack {
    std::byte room[kRoomBelowTheDeletedFrame];
    SwitchFrame frame;
    RegisterSaveArea save_area;
};

inline constinit DeletedFiberStack deleted_fiber_stack{};

// Fills in what is not zero in deleted_fiber_stack, once, before any fiber
// can be deleted.
inline void prepare_deleted_context() {
    deleted_fiber_stack.save_area.resume_address = deleted_resume_address();
    deleted_fiber_stack.save_area.r15 = &deleted_fiber_stack.save_area;
}

inline void mark_deleted(Context& context) { context.stack_pointer = &deleted_fiber_stack.frame; }

}  // namespace fiber
