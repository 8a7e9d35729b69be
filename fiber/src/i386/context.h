// The i386 backend (System V i386 ABI, SSE assumed): a hand-written switch
// in switch.S, whose first frame first_frame.h builds with what follows.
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
    base.frame.esi = reinterpret_cast<std::uint32_t>(entry);
    base.frame.ebx = reinterpret_cast<std::uint32_t>(argument);
    base.frame.ebp = 0;
    base.null_return_address = nullptr;
    asm volatile("stmxcsr %0" : "=m"(base.frame.mxcsr));
    asm volatile("fnstcw %0" : "=m"(base.frame.x87_control_word));
}

inline void set_resume_address(BaseOfStack& base, void* address) {
    base.frame.resume_address = address;
}

// Every exception masked, round to nearest, extended x87 precision.
inline void write_initial_float_state(BaseOfStack& base) {
    base.frame.mxcsr = 0x1f80;
    base.frame.x87_control_word = 0x037f;
}

}  // namespace fiber
