// The MIPS64 backend (n64 ABI, 64-bit floating-point registers: FR=1): a
// hand-written switch in switch.S, whose first frame first_frame.h builds
// with what follows.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"
#include "first_frame.h"
#include "frame.h"
#include "misuse.h"

namespace fiber {

// Every other slot starts at 0; s8, the frame pointer, ends frame-pointer
// chains with it. fiber_asm_entry has no gp of its own to find the failure
// with (switch.S), so the frame brings it.
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument) {
    base = BaseOfStack{};
    base.frame.s0 = reinterpret_cast<std::uint64_t>(entry);
    base.frame.s1 = reinterpret_cast<std::uint64_t>(argument);
    base.frame.s2 = reinterpret_cast<std::uint64_t>(&fiber_fail_on_return_of_start_routine);
    asm volatile("cfc1 %0, $31" : "=r"(base.frame.fcsr));
    // The code that the fiber runs may take gp as it finds it, as code
    // built without abicalls does, where gp is one value for the whole
    // program; code with abicalls computes its own.
    asm volatile("move %0, $gp" : "=r"(base.frame.gp));
}

inline void set_resume_address(BaseOfStack& base, void* address) {
    base.frame.resume_address = address;
}

// FCSR 0, as deleted_fiber_stack holds it, is the ABI's initial state
// (round to nearest, no traps, no flags raised). Its gp is never used:
// fiber_asm_resume_deleted computes its own.
inline void write_initial_float_state(BaseOfStack& /*base*/) {}

}  // namespace fiber
