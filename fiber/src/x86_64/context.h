// The x86-64 System V backend: a hand-written switch in switch.S.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"
#include "frame.h"
#include "stack.h"

extern "C" {
void fiber_asm_switch_float_to_float(void** save_stack_pointer, void* const* load_stack_pointer);
void fiber_asm_switch_float_to_plain(void** save_stack_pointer, void* const* load_stack_pointer);
void fiber_asm_switch_plain_to_float(void** save_stack_pointer, void* const* load_stack_pointer);
void fiber_asm_switch_plain_to_plain(void** save_stack_pointer, void* const* load_stack_pointer);
void fiber_asm_entry();
}

namespace fiber {

using SwitchRoutine = void (*)(void** save_stack_pointer, void* const* load_stack_pointer);

// The switch for each pair of fibers, by the flags of the one left and the
// one resumed: one indexed jump, where tests of the flags would be branches.
inline constexpr SwitchRoutine kSwitchRoutines[2][2] = {
    {&fiber_asm_switch_plain_to_plain, &fiber_asm_switch_plain_to_float},
    {&fiber_asm_switch_float_to_plain, &fiber_asm_switch_float_to_float},
};

struct Context {
    // Points at the SwitchFrame on top of the suspended fiber's stack. The
    // running fiber's value is stale until it next switches away.
    void* stack_pointer = nullptr;
    // Whether the fiber's floating-point control state is its own, saved
    // below its SwitchFrame (FIBER_FLAG_FLOAT_SWITCH).
    bool switches_float_state = true;
    // The row of kSwitchRoutines for switches away from this fiber, chosen
    // by its flag when it is made, so that a switch indexes the row by the
    // resumed fiber's flag alone and computes neither the table's address
    // nor an index from two flags.
    const SwitchRoutine* switches_away = kSwitchRoutines[1];
};

// Saves the running fiber's state in `from` and resumes `to`.
inline void switch_context(Context& from, Context& to) {
    from.switches_away[to.switches_float_state](&from.stack_pointer, &to.stack_pointer);
}

// Sets the flag together with the row it selects, so that the two agree.
inline void set_switches_float_state(Context& context, bool switches_float_state) {
    context.switches_float_state = switches_float_state;
    context.switches_away = kSwitchRoutines[switches_float_state];
}

// A thread converted into a fiber: its frame is built by its first switch.
inline void prepare_thread_context(Context& context, bool switches_float_state) {
    set_switches_float_state(context, switches_float_state);
}

// Builds the frame that the first switch to `context` takes apart, so that
// the switch "returns" into fiber_asm_entry, which calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    // The base of a fiber's stack, from its top down:
    //
    //   top - 0x08   unused; keeps everything below 16-byte aligned
    //   top - 0x10   null return address: the end of the call chain
    //   top - 0x48   SwitchFrame, resume address fiber_asm_entry
    //   top - 0x50   FloatControlFrame, loaded if the fiber has the flag
    //
    // The top is 16-byte aligned. After the switch has popped the resume address,
    // rsp = top - 0x10, 16-byte aligned, pointing at the null return address;
    // fiber_asm_entry's `call` then pushes 8 bytes, and the entry function
    // starts with rsp 8 bytes past a 16-byte boundary, as the ABI requires.
    struct BaseOfStack {
        FloatControlFrame float_control;
        SwitchFrame frame;
        void* null_return_address;
        void* unused;
    };
    static_assert(sizeof(BaseOfStack) % 16 == 0);

    auto* base = reinterpret_cast<BaseOfStack*>(stack.top() - sizeof(BaseOfStack));
    *base = BaseOfStack{
        .float_control =
            {
                .mxcsr = 0,
                .x87_control_word = 0,
                .unused = 0,
            },
        .frame =
            {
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
    // A new float fiber starts with its creator's floating-point control
    // state, as a function called at that point would; a plain one finds what
    // the fiber before it left.
    asm volatile("stmxcsr %0" : "=m"(base->float_control.mxcsr));
    asm volatile("fnstcw %0" : "=m"(base->float_control.x87_control_word));
    context.stack_pointer = &base->frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

}  // namespace fiber
