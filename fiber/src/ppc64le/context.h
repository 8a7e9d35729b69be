// The 64-bit POWER backend (little-endian, ELFv2 ABI): a hand-written
// switch in switch.S, whose first frame first_frame.h builds with what
// follows.
#pragma once

#include <bit>
#include <cstdint>

#include "fiber/fiber.h"
#include "first_frame.h"
#include "frame.h"
#include "misuse.h"

namespace fiber {

// Every other slot starts at 0: r31, a frame pointer where code keeps one,
// ends its chain with it, and the entry frame's back chain ends the back
// chain. The TOC slot stays 0 too: fiber_asm_entry calls each function at
// its global entry point, through r12, from which it computes its own TOC
// pointer, so the failure's address comes in the frame (switch.S).
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument) {
    base = BaseOfStack{};
    base.frame.r14 = reinterpret_cast<std::uint64_t>(entry);
    base.frame.r15 = reinterpret_cast<std::uint64_t>(argument);
    base.frame.r16 = reinterpret_cast<std::uint64_t>(&fiber_fail_on_return_of_start_routine);
    double fpscr = 0;
    asm volatile("mffs %0" : "=d"(fpscr));
    base.frame.fpscr = std::bit_cast<std::uint64_t>(fpscr);
    asm volatile("mfvrsave %0" : "=r"(base.frame.vrsave));
}

// The switch returns through the LR slot of its caller's frame header, which
// its back chain leads to, as in every frame.
inline void set_resume_address(BaseOfStack& base, void* address) {
    base.frame.back_chain = &base.entry_frame;
    base.entry_frame.resume_address = address;
}

// FPSCR 0, as deleted_fiber_stack holds it, is the ABI's initial state
// (round to nearest, no exception enabled).
inline void write_initial_float_state(BaseOfStack& /*base*/) {}

}  // namespace fiber
