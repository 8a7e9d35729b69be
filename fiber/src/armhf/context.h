// The 32-bit Arm backend (ARMv7-A, AAPCS-VFP, Thumb-2): a hand-written
// switch in switch.S, whose first frame first_frame.h builds with what
// follows.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"
#include "first_frame.h"
#include "frame.h"

namespace fiber {

// Every other slot starts at 0; r7 and r11, the frame pointers of Thumb and
// Arm code, end frame-pointer chains with it.
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument) {
    base = BaseOfStack{};
    base.frame.r4 = reinterpret_cast<std::uint32_t>(entry);
    base.frame.r5 = reinterpret_cast<std::uint32_t>(argument);
    asm volatile("vmrs %0, fpscr" : "=r"(base.frame.fpscr));
}

// The bit of a resume address that the switch's `pop {..., pc}` takes for
// the instruction set to resume in.
constexpr std::uint32_t kThumbState = 1;

inline void set_resume_address(BaseOfStack& base, void* address) {
    // Both resume addresses lie in Thumb code. The linker sets the bit in
    // the address of a Thumb function, and the offset of a halfword into
    // fiber_asm_resume_deleted keeps it, but fiber_asm_entry_resume is a
    // label within one, whose address it leaves as it is: so the bit is set
    // here, and no frame rests on the linker for it.
    base.frame.resume_address = reinterpret_cast<std::uint32_t>(address) | kThumbState;
}

// FPSCR 0, as deleted_fiber_stack holds it, is the ABI's initial state
// (round to nearest, no traps, no flags raised).
inline void write_initial_float_state(BaseOfStack& /*base*/) {}

}  // namespace fiber
