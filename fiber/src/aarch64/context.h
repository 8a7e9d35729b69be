// The AArch64 (AAPCS64) backend: a hand-written switch in switch.S.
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
    // Whether the fiber's floating-point control state is its own, saved in
    // its SwitchFrame (FIBER_FLAG_FLOAT_SWITCH).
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

// Signs `address` as paciasp in the switch signs a resume address: with the
// A instruction key, against `stack_pointer` as the modifier. pacia1716
// signs x17 against x16; like paciasp it is a hint, which does nothing on a
// CPU without pointer authentication.
inline std::uint64_t sign_resume_address(std::uint64_t address, const void* stack_pointer) {
    register std::uint64_t signed_address asm("x17") = address;
    register const void* modifier asm("x16") = stack_pointer;
    asm("pacia1716" : "+r"(signed_address) : "r"(modifier));
    return signed_address;
}

// A thread converted into a fiber: its frame is built by its first switch.
inline void prepare_thread_context(Context& context, bool switches_float_state) {
    set_switches_float_state(context, switches_float_state);
}

// Builds the frame that the first switch to `context` takes apart, so that
// the switch returns into fiber_asm_entry, which calls entry(argument).
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    // The frame fills the top of the stack. The top is 16-byte aligned, and
    // the switch leaves sp there, 16-byte aligned for fiber_asm_entry's call.
    static_assert(sizeof(SwitchFrame) % 16 == 0);
    auto* frame = reinterpret_cast<SwitchFrame*>(stack.top() - sizeof(SwitchFrame));
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));

    // A new float fiber starts with its creator's floating-point control
    // state, as a function called at that point would; a plain one finds
    // what the fiber before it left. The switch authenticates the resume
    // address against the sp it restores, the top of the stack.
    *frame = SwitchFrame{
        .x29 = 0,
        .x30 = sign_resume_address(reinterpret_cast<std::uint64_t>(&fiber_asm_entry), stack.top()),
        .x19 = reinterpret_cast<std::uint64_t>(entry),
        .x20 = reinterpret_cast<std::uint64_t>(argument),
        .x21 = 0,
        .x22 = 0,
        .x23 = 0,
        .x24 = 0,
        .x25 = 0,
        .x26 = 0,
        .x27 = 0,
        .x28 = 0,
        .d8 = 0,
        .d9 = 0,
        .d10 = 0,
        .d11 = 0,
        .d12 = 0,
        .d13 = 0,
        .d14 = 0,
        .d15 = 0,
        .fpcr = fpcr,
        .unused = 0,
    };
    context.stack_pointer = frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

}  // namespace fiber
