// The frame that the 32-bit Arm switch (ARMv7-A, AAPCS-VFP, Thumb-2) leaves
// on the stack of a suspended fiber, shared by the assembly (offsets) and
// the C++ that builds a new fiber's first frame (the structs). switch.S
// draws it.
#pragma once

// What `vpush {d8-d15}` stores.
#define FIBER_FRAME_D8 0x00
#define FIBER_FRAME_D9 0x08
#define FIBER_FRAME_D10 0x10
#define FIBER_FRAME_D11 0x18
#define FIBER_FRAME_D12 0x20
#define FIBER_FRAME_D13 0x28
#define FIBER_FRAME_D14 0x30
#define FIBER_FRAME_D15 0x38
// What `push {r2, r4-r11, lr}` stores, r2's slot holding a float fiber's
// FPSCR.
#define FIBER_FRAME_FPSCR 0x40
#define FIBER_FRAME_R4 0x44
#define FIBER_FRAME_R5 0x48
#define FIBER_FRAME_R6 0x4c
#define FIBER_FRAME_R7 0x50
#define FIBER_FRAME_R8 0x54
#define FIBER_FRAME_R9 0x58
#define FIBER_FRAME_R10 0x5c
#define FIBER_FRAME_R11 0x60
#define FIBER_FRAME_RESUME_ADDRESS 0x64
#define FIBER_FRAME_SIZE 0x68

// The size of the 16-bit udf that starts fiber_asm_resume_deleted: the
// switch to a deleted fiber resumes past it.
#define FIBER_DELETED_RESUME_OFFSET 2

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

struct SwitchFrame {
    // The callee-saved floating-point registers hold doubles; the switch
    // moves their bits, so they are kept as bits here.
    std::uint64_t d8;
    std::uint64_t d9;
    std::uint64_t d10;
    std::uint64_t d11;
    std::uint64_t d12;
    std::uint64_t d13;
    std::uint64_t d14;
    std::uint64_t d15;
    // The modes and the cumulative flags of a fiber that switches its
    // floating-point control state; a plain fiber's switches neither store
    // nor load it.
    std::uint32_t fpscr;
    std::uint32_t r4;
    std::uint32_t r5;
    std::uint32_t r6;
    std::uint32_t r7;  // Thumb code's frame pointer
    std::uint32_t r8;
    std::uint32_t r9;
    std::uint32_t r10;
    std::uint32_t r11;             // Arm code's frame pointer
    std::uint32_t resume_address;  // lr; bit 0 set for Thumb code
};

// The frame fills the top of the stack. A call keeps its return address
// in lr, not on the stack, so nothing lies above the frame. The top is
// 16-byte aligned; after the switch has taken the frame apart, sp = top,
// 8-byte aligned as the ABI requires at every call, and fiber_asm_entry
// calls the entry function from there.
struct BaseOfStack {
    SwitchFrame frame;
};

static_assert(offsetof(SwitchFrame, d8) == FIBER_FRAME_D8);
static_assert(offsetof(SwitchFrame, d9) == FIBER_FRAME_D9);
static_assert(offsetof(SwitchFrame, d10) == FIBER_FRAME_D10);
static_assert(offsetof(SwitchFrame, d11) == FIBER_FRAME_D11);
static_assert(offsetof(SwitchFrame, d12) == FIBER_FRAME_D12);
static_assert(offsetof(SwitchFrame, d13) == FIBER_FRAME_D13);
static_assert(offsetof(SwitchFrame, d14) == FIBER_FRAME_D14);
static_assert(offsetof(SwitchFrame, d15) == FIBER_FRAME_D15);
static_assert(offsetof(SwitchFrame, fpscr) == FIBER_FRAME_FPSCR);
static_assert(offsetof(SwitchFrame, r4) == FIBER_FRAME_R4);
static_assert(offsetof(SwitchFrame, r5) == FIBER_FRAME_R5);
static_assert(offsetof(SwitchFrame, r6) == FIBER_FRAME_R6);
static_assert(offsetof(SwitchFrame, r7) == FIBER_FRAME_R7);
static_assert(offsetof(SwitchFrame, r8) == FIBER_FRAME_R8);
static_assert(offsetof(SwitchFrame, r9) == FIBER_FRAME_R9);
static_assert(offsetof(SwitchFrame, r10) == FIBER_FRAME_R10);
static_assert(offsetof(SwitchFrame, r11) == FIBER_FRAME_R11);
static_assert(offsetof(SwitchFrame, resume_address) == FIBER_FRAME_RESUME_ADDRESS);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);
static_assert(sizeof(BaseOfStack) % 8 == 0);

}  // namespace fiber

#endif
