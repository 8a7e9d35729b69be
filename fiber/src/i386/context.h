// The i386 System V backend: a hand-written switch in switch.S.
#pragma once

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
[[gnu::regparm(2), gnu::visibility("hidden")]] void fiber_asm_switch_float_to_float(
    void** save_stack_pointer, void* const* load_stack_pointer);
[[gnu::regparm(2), gnu::visibility("hidden")]] void fiber_asm_switch_float_to_plain(
    void** save_stack_pointer, void* const* load_stack_pointer);
[[gnu::regparm(2), gnu::visibility("hidden")]] void fiber_asm_switch_plain_to_float(
    void** save_stack_pointer, void* const* load_stack_pointer);
[[gnu::regparm(2), gnu::visibility("hidden")]] void fiber_asm_switch_plain_to_plain(
    void** save_stack_pointer, void* const* load_stack_pointer);
[[gnu::visibility("hidden")]] void fiber_asm_entry();
}

namespace fiber {

// The four share one type, regparm(2) included. No std::array of it: GCC 12
// crashes on one when it emits debug information.
using SwitchRoutine = decltype(&fiber_asm_switch_plain_to_plain);

// The switches that leave a fiber, indexed by the flag of the fiber resumed.
struct SwitchesAway {
    SwitchRoutine to[2];
};

// The switch for each pair of fibers: kSwitchRoutines[left][resumed], by the
// flags of the one left and the one resumed.
inline constexpr SwitchesAway kSwitchRoutines[2] = {
    {{&fiber_asm_switch_plain_to_plain, &fiber_asm_switch_plain_to_float}},
    {{&fiber_asm_switch_float_to_plain, &fiber_asm_switch_float_to_float}},
};

struct Context {
    // Points at the SwitchFrame on top of the suspended fiber's stack. The
    // running fiber's value is stale until it next switches away.
    void* stack_pointer = nullptr;
    // Whether the fiber's floating-point control state is its own, saved in
    // its SwitchFrame (FIBER_FLAG_FLOAT_SWITCH).
    bool switches_float_state = true;
    // This fiber's row of kSwitchRoutines. A copy, not the table itself: code
    // compiled position-independent reaches the table only through the GOT
    // register, and the two pointers and the routine already take the three
    // registers free at a call, so SwitchToFiber would have to save and
    // restore one on its stack around its closing jump.
    SwitchesAway switches_away = kSwitchRoutines[1];
};

// Saves the running fiber's state in `from` and resumes `to`: one indexed
// jump, where tests of the flags would be branches.
inline void switch_context(Context& from, Context& to) {
    from.switches_away.to[to.switches_float_state](&from.stack_pointer, &to.stack_pointer);
}

// A thread converted into a fiber: its frame is built by its first switch.
inline void prepare_thread_context(Context& context, bool switches_float_state) {
    context.switches_float_state = switches_float_state;
    context.switches_away = kSwitchRoutines[switches_float_state];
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

    auto* base = reinterpret_cast<BaseOfStack*>(stack.top() - sizeof(BaseOfStack));
    *base = BaseOfStack{
        .frame =
            {
                .mxcsr = 0,
                .x87_control_word = 0,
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
    // A new float fiber starts with its creator's floating-point control
    // state, as a function called at that point would; a plain one finds what
    // the fiber before it left.
    asm volatile("stmxcsr %0" : "=m"(base->frame.mxcsr));
    asm volatile("fnstcw %0" : "=m"(base->frame.x87_control_word));
    context.stack_pointer = &base->frame;
    prepare_thread_context(context, switches_float_state);
    return true;
}

}  // namespace fiber
