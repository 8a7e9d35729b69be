// The RISC-V 64 backend (LP64D ABI): a hand-written switch in switch.S,
// whose first frame first_frame.h builds with what follows.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"
#include "first_frame.h"
#include "frame.h"

namespace fiber {

// Every other slot starts at 0; s0, the frame pointer, ends frame-pointer
// chains with it.
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument) {
    base = BaseOfStack{};
    base.frame.s1 = reinterpret_cast<std::uint64_t>(entry);
    base.frame.s2 = reinterpret_cast<std::uint64_t>(argument);
    asm volatile("frcsr %0" : "=r"(base.frame.fcsr));
}

inline void set_resume_address(BaseOfStack& base, void* address) {
    base.frame.resume_address = address;
}

// fcsr 0, as deleted_fiber_stack holds it, is the ABI's initial state
// (round to nearest, no flags raised).
inline void write_initial_float_state(BaseOfStack& /*base*/) {}

}  // namespace fiber
