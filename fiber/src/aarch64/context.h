// The AArch64 backend (AAPCS64): a hand-written switch in switch.S, whose
// first frame first_frame.h builds with what follows.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"
#include "first_frame.h"
#include "frame.h"

namespace fiber {

// Every other slot starts at 0; x29, the frame pointer, ends frame-pointer
// chains with it.
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument) {
    base = BaseOfStack{};
    base.frame.x19 = reinterpret_cast<std::uint64_t>(entry);
    base.frame.x20 = reinterpret_cast<std::uint64_t>(argument);
    asm volatile("mrs %0, fpcr" : "=r"(base.frame.fpcr));
}

// Signs the address as paciasp in the switch signs a resume address: with
// the A instruction key, against the sp that the switch restores as the
// modifier, the top of `base`. pacia1716 signs x17 against x16; like paciasp
// it is a hint, which does nothing on a CPU without pointer authentication.
// The keys are the process's, so even the deleted fiber's frame is signed
// at run time.
inline void set_resume_address(BaseOfStack& base, void* address) {
    register void* signed_address asm("x17") = address;
    register const void* modifier asm("x16") = &base + 1;
    asm("pacia1716" : "+r"(signed_address) : "r"(modifier));
    base.frame.resume_address = reinterpret_cast<std::uint64_t>(signed_address);
}

// FPCR 0, as deleted_fiber_stack holds it, is the ABI's initial state
// (round to nearest, no traps).
inline void write_initial_float_state(BaseOfStack& /*base*/) {}

}  // namespace fiber
