// The AArch64 (AAPCS64) backend: a hand-written switch in switch.S.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "stack_memory.h"

namespace fiber {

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

// Builds the frame that the first switch to `context` takes apart, so that
// the switch returns into fiber_asm_entry, one instruction in (switch.S says
// why), and that calls entry(argument).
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
        .resume_address = sign_resume_address(
            reinterpret_cast<std::uint64_t>(&fiber_asm_entry_resume), stack.top()),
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

// What the saved stack pointer of every deleted fiber points at: a frame of
// the switch's shape, which any version of the switch takes apart and then
// returns to fiber_asm_resume_deleted. FPCR 0 is the ABI's initial state
// (round to nearest, no traps), since the failure runs with it.
struct DeletedFiberStack {
    std::byte room[kRoomBelowTheDeletedFrame];
    SwitchFrame frame;
};

inline constinit DeletedFiberStack deleted_fiber_stack{};

// Fills in what is not zero in deleted_fiber_stack, once, before any fiber
// can be deleted. The switch authenticates the resume address against the
// sp it restores, just above the frame; the keys are the process's, so it
// is signed at run time.
inline void prepare_deleted_context() {
    SwitchFrame& frame = deleted_fiber_stack.frame;
    frame.resume_address =
        sign_resume_address(reinterpret_cast<std::uint64_t>(deleted_resume_address()), &frame + 1);
}

inline void mark_deleted(Context& context) { context.stack_pointer = &deleted_fiber_stack.frame; }

}  // namespace fiber
