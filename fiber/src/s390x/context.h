// The IBM Z backend (the 64-bit s390x ELF ABI): a hand-written switch in
// switch.S, whose first frame first_frame.h builds with what follows.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"
#include "first_frame.h"
#include "frame.h"

namespace fiber {

// Every other slot starts at 0: r11, a frame pointer where code keeps one,
// ends its chain with it, and the save area's back chain ends the back
// chain. The FPC flags are every fiber's alike (switch.S says why), so the
// frame keeps only the creator's modes.
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument) {
    base = BaseOfStack{};
    base.save_area.r6 = reinterpret_cast<std::uint64_t>(entry);
    base.save_area.r7 = reinterpret_cast<std::uint64_t>(argument);
    std::uint32_t fpc = 0;
    asm volatile("efpc %0" : "=d"(fpc));
    base.frame.fpc = fpc & FIBER_FPC_MODES;
}

// The switch's lmg takes the resume address as r14 and the stack pointer
// as r15 from the save area above its frame, which r15 then points at.
inline void set_resume_address(BaseOfStack& base, void* address) {
    base.save_area.resume_address = address;
    base.save_area.r15 = &base.save_area;
}

// FPC modes 0, as deleted_fiber_stack holds them, are the ABI's initial
// state (round to nearest, no exception trapped).
inline void write_initial_float_state(BaseOfStack& /*base*/) {}

}  // namespace fiber
