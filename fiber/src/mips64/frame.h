// The frame that the MIPS64 switch (n64 ABI, 64-bit floating-point
// registers: FR=1) leaves on the stack of a suspended fiber, shared by the
// assembly (offsets) and the C++ that builds a new fiber's first frame (the
// structs). switch.S draws it.
#pragma once

#define FIBER_FRAME_RESUME_ADDRESS 0x00
#define FIBER_FRAME_S0 0x08
#define FIBER_FRAME_S1 0x10
#define FIBER_FRAME_S2 0x18
#define FIBER_FRAME_S3 0x20
#define FIBER_FRAME_S4 0x28
#define FIBER_FRAME_S5 0x30
#define FIBER_FRAME_S6 0x38
#define FIBER_FRAME_S7 0x40
#define FIBER_FRAME_S8 0x48
#define FIBER_FRAME_GP 0x50
#define FIBER_FRAME_F24 0x58
#define FIBER_FRAME_F25 0x60
#define FIBER_FRAME_F26 0x68
#define FIBER_FRAME_F27 0x70
#define FIBER_FRAME_F28 0x78
#define FIBER_FRAME_F29 0x80
#define FIBER_FRAME_F30 0x88
#define FIBER_FRAME_F31 0x90
#define FIBER_FRAME_FCSR 0x98
#define FIBER_FRAME_SIZE 0xa0

// The size of the break that starts fiber_asm_resume_deleted: the switch to
// a deleted fiber returns past it.
#define FIBER_DELETED_RESUME_OFFSET 4

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

struct SwitchFrame {
    void* resume_address;  // ra
    std::uint64_t s0;
    std::uint64_t s1;
    std::uint64_t s2;
    std::uint64_t s3;
    std::uint64_t s4;
    std::uint64_t s5;
    std::uint64_t s6;
    std::uint64_t s7;
    std::uint64_t s8;  // the frame pointer
    std::uint64_t gp;
    // The callee-saved floating-point registers hold doubles; the switch
    // moves their bits, so they are kept as bits here.
    std::uint64_t f24;
    std::uint64_t f25;
    std::uint64_t f26;
    std::uint64_t f27;
    std::uint64_t f28;
    std::uint64_t f29;
    std::uint64_t f30;
    std::uint64_t f31;
    // The modes, flags and causes of a fiber that switches its
    // floating-point control state; a plain fiber's switches neither store
    // nor load them.
    std::uint32_t fcsr;
    std::uint32_t unused;
};

// The base of a fiber's stack, from its top down:
//
//   top - 0xa0   SwitchFrame, resume address fiber_asm_entry_resume; its
//                fcsr is loaded if the fiber has the flag
//
// A call keeps its return address in ra, not on the stack, so nothing
// lies above the frame. The top is 16-byte aligned; after the switch has
// taken the frame apart, sp = top, 16-byte aligned as the ABI requires
// at every call, and fiber_asm_entry calls the entry function from there.
struct BaseOfStack {
    SwitchFrame frame;
};

static_assert(offsetof(SwitchFrame, resume_address) == FIBER_FRAME_RESUME_ADDRESS);
static_assert(offsetof(SwitchFrame, s0) == FIBER_FRAME_S0);
static_assert(offsetof(SwitchFrame, s1) == FIBER_FRAME_S1);
static_assert(offsetof(SwitchFrame, s2) == FIBER_FRAME_S2);
static_assert(offsetof(SwitchFrame, s3) == FIBER_FRAME_S3);
static_assert(offsetof(SwitchFrame, s4) == FIBER_FRAME_S4);
static_assert(offsetof(SwitchFrame, s5) == FIBER_FRAME_S5);
static_assert(offsetof(SwitchFrame, s6) == FIBER_FRAME_S6);
static_assert(offsetof(SwitchFrame, s7) == FIBER_FRAME_S7);
static_assert(offsetof(SwitchFrame, s8) == FIBER_FRAME_S8);
static_assert(offsetof(SwitchFrame, gp) == FIBER_FRAME_GP);
static_assert(offsetof(SwitchFrame, f24) == FIBER_FRAME_F24);
static_assert(offsetof(SwitchFrame, f25) == FIBER_FRAME_F25);
static_assert(offsetof(SwitchFrame, f26) == FIBER_FRAME_F26);
static_assert(offsetof(SwitchFrame, f27) == FIBER_FRAME_F27);
static_assert(offsetof(SwitchFrame, f28) == FIBER_FRAME_F28);
static_assert(offsetof(SwitchFrame, f29) == FIBER_FRAME_F29);
static_assert(offsetof(SwitchFrame, f30) == FIBER_FRAME_F30);
static_assert(offsetof(SwitchFrame, f31) == FIBER_FRAME_F31);
static_assert(offsetof(SwitchFrame, fcsr) == FIBER_FRAME_FCSR);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);
static_assert(sizeof(BaseOfStack) % 16 == 0);

}  // namespace fiber

#endif
