// The x86-64 backend (System V AMD64 ABI): a hand-written switch in
// switch.S, whose first frame first_frame.h builds with what follows.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"
#include "first_frame.h"
#include "frame.h"

namespace fiber {

// Only what the entry code and unwinders read is written: the other slots
// keep what the stack held, which the first switch loads into registers
// that the fiber's code treats as garbage, as any function does with the
// callee-saved registers it has not yet saved.
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument) {
    base.frame.r12 = reinterpret_cast<std::uint64_t>(entry);
    base.frame.rbx = reinterpret_cast<std::uint64_t>(argument);
    base.frame.rbp = 0;
    base.null_return_address = nullptr;
    asm volatile("stmxcsr %0" : "=m"(base.float_control.mxcsr));
    asm volatile("fnstcw %0" : "=m"(base.float_control.x87_control_word));
}

inline void set_resume_address(BaseOfStack& base, void* address) {
    base.frame.resume_address = address;
}

// Every exception masked, round to nearest, extended x87 precision.
inline void write_initial_float_state(BaseOfStack& base) {
    base.float_control.mxcsr = 0x1f80;
    base.float_control.x87_control_word = 0x037f;
}

}  // namespace fiber
