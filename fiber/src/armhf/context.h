// The 32-bit Arm (ARMv7-A, AAPCS-VFP) backend: a hand-written switch in
// switch.S.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "stack_memory.h"

namespace fiber {

// The switch's `pop {..., pc}` takes bit 0 of a resume address for the
// instruction set to resume in, set for Thumb code, which fiber_asm_entry
// and fiber_asm_resume_deleted are.
constexpr std::uint32_t kThumbState = 1;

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

    // The linker sets the Thumb bit in the address of a Thumb function, but
    // fiber_asm_entry_resume is a label within one, whose address it leaves
    // as it is.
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

// What the saved stack pointer of every deleted fiber points at: a frame of
// the switch's shape, which any version of the switch takes apart and then
// resumes fiber_asm_resume_deleted. FPSCR 0 is the ABI's initial state
// (round to nearest, no traps, no flags raised), since the failure runs
// with it.
struct DeletedFiberStack {
    std::byte room[kRoomBelowTheDeletedFrame];
    SwitchFrame frame;
};

inline constinit DeletedFiberStack deleted_fiber_stack{};

// Fills in what is not zero in deleted_fiber_stack, once, before any fiber
// can be deleted. The resume address needs the Thumb bit. The address of
// fiber_asm_resume_deleted has it already, as a Thumb function's, and the
// offset of a halfword keeps it; it is set here all the same, so that the
// frame does not rest on that.
inline void prepare_deleted_context() {
    deleted_fiber_stack.frame.resume_address =
        reinterpret_cast<std::uint32_t>(deleted_resume_address()) | kThumbState;
}

inline void mark_deleted(Context& context) { context.stack_pointer = &deleted_fiber_stack.frame; }

}  // namespace fiber
