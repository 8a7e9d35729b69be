// The frame that the RISC-V 64 switch (LP64D ABI) leaves on the stack of a
// suspended fiber, shared by the assembly (offsets) and the C++ that builds
// a new fiber's first frame (the structs). switch.S draws it.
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
#define FIBER_FRAME_S9 0x50
#define FIBER_FRAME_S10 0x58
#define FIBER_FRAME_S11 0x60
#define FIBER_FRAME_FS0 0x68
#define FIBER_FRAME_FS1 0x70
#define FIBER_FRAME_FS2 0x78
#define FIBER_FRAME_FS3 0x80
#define FIBER_FRAME_FS4 0x88
#define FIBER_FRAME_FS5 0x90
#define FIBER_FRAME_FS6 0x98
#define FIBER_FRAME_FS7 0xa0
#define FIBER_FRAME_FS8 0xa8
#define FIBER_FRAME_FS9 0xb0
#define FIBER_FRAME_FS10 0xb8
#define FIBER_FRAME_FS11 0xc0
#define FIBER_FRAME_FCSR 0xc8
#define FIBER_FRAME_SIZE 0xd0

// The size of the unimp that starts fiber_asm_resume_deleted, compressed:
// the switch to a deleted fiber returns past it.
#define FIBER_DELETED_RESUME_OFFSET 2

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
    std::uint64_t s8;
    std::uint64_t s9;
    std::uint64_t s10;
    std::uint64_t s11;
    // The callee-saved floating-point registers hold doubles under LP64D;
    // the switch moves their bits, so they are kept as bits here.
    std::uint64_t fs0;
    std::uint64_t fs1;
    std::uint64_t fs2;
    std::uint64_t fs3;
    std::uint64_t fs4;
    std::uint64_t fs5;
    std::uint64_t fs6;
    std::uint64_t fs7;
    std::uint64_t fs8;
    std::uint64_t fs9;
    std::uint64_t fs10;
    std::uint64_t fs11;
    // The rounding mode and the accrued exception flags, of a fiber that
    // switches its floating-point control state; a plain fiber's switches
    // neither store nor load them.
    std::uint32_t fcsr;
    std::uint32_t unused;
};

// The base of a fiber's stack, from its top down:
//
//   top - 0xd0   SwitchFrame, resume address fiber_asm_entry_resume; its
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
static_assert(offsetof(SwitchFrame, s9) == FIBER_FRAME_S9);
static_assert(offsetof(SwitchFrame, s10) == FIBER_FRAME_S10);
static_assert(offsetof(SwitchFrame, s11) == FIBER_FRAME_S11);
static_assert(offsetof(SwitchFrame, fs0) == FIBER_FRAME_FS0);
static_assert(offsetof(SwitchFrame, fs1) == FIBER_FRAME_FS1);
static_assert(offsetof(SwitchFrame, fs2) == FIBER_FRAME_FS2);
static_assert(offsetof(SwitchFrame, fs3) == FIBER_FRAME_FS3);
static_assert(offsetof(SwitchFrame, fs4) == FIBER_FRAME_FS4);
static_assert(offsetof(SwitchFrame, fs5) == FIBER_FRAME_FS5);
static_assert(offsetof(SwitchFrame, fs6) == FIBER_FRAME_FS6);
static_assert(offsetof(SwitchFrame, fs7) == FIBER_FRAME_FS7);
static_assert(offsetof(SwitchFrame, fs8) == FIBER_FRAME_FS8);
static_assert(offsetof(SwitchFrame, fs9) == FIBER_FRAME_FS9);
static_assert(offsetof(SwitchFrame, fs10) == FIBER_FRAME_FS10);
static_assert(offsetof(SwitchFrame, fs11) == FIBER_FRAME_FS11);
static_assert(offsetof(SwitchFrame, fcsr) == FIBER_FRAME_FCSR);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);
static_assert(sizeof(BaseOfStack) % 16 == 0);

}  // namespace fiber

#endif
