// The frame that the 64-bit POWER switch (little-endian, ELFv2 ABI) leaves
// on the stack of a suspended fiber, and the two slots of its caller's frame
// that it uses, shared by the assembly (offsets) and the C++ that builds a
// new fiber's first frame (the structs). switch.S draws them.
#pragma once

// The switch's own frame, from the stack pointer it saves.
#define FIBER_FRAME_BACK_CHAIN 0x000
#define FIBER_FRAME_FPSCR 0x008
#define FIBER_FRAME_V20 0x010
#define FIBER_FRAME_V21 0x020
#define FIBER_FRAME_V22 0x030
#define FIBER_FRAME_V23 0x040
#define FIBER_FRAME_V24 0x050
#define FIBER_FRAME_V25 0x060
#define FIBER_FRAME_V26 0x070
#define FIBER_FRAME_V27 0x080
#define FIBER_FRAME_V28 0x090
#define FIBER_FRAME_V29 0x0a0
#define FIBER_FRAME_V30 0x0b0
#define FIBER_FRAME_V31 0x0c0
#define FIBER_FRAME_VRSAVE 0x0d0
#define FIBER_FRAME_R14 0x0e0
#define FIBER_FRAME_R15 0x0e8
#define FIBER_FRAME_R16 0x0f0
#define FIBER_FRAME_R17 0x0f8
#define FIBER_FRAME_R18 0x100
#define FIBER_FRAME_R19 0x108
#define FIBER_FRAME_R20 0x110
#define FIBER_FRAME_R21 0x118
#define FIBER_FRAME_R22 0x120
#define FIBER_FRAME_R23 0x128
#define FIBER_FRAME_R24 0x130
#define FIBER_FRAME_R25 0x138
#define FIBER_FRAME_R26 0x140
#define FIBER_FRAME_R27 0x148
#define FIBER_FRAME_R28 0x150
#define FIBER_FRAME_R29 0x158
#define FIBER_FRAME_R30 0x160
#define FIBER_FRAME_R31 0x168
#define FIBER_FRAME_F14 0x170
#define FIBER_FRAME_F15 0x178
#define FIBER_FRAME_F16 0x180
#define FIBER_FRAME_F17 0x188
#define FIBER_FRAME_F18 0x190
#define FIBER_FRAME_F19 0x198
#define FIBER_FRAME_F20 0x1a0
#define FIBER_FRAME_F21 0x1a8
#define FIBER_FRAME_F22 0x1b0
#define FIBER_FRAME_F23 0x1b8
#define FIBER_FRAME_F24 0x1c0
#define FIBER_FRAME_F25 0x1c8
#define FIBER_FRAME_F26 0x1d0
#define FIBER_FRAME_F27 0x1d8
#define FIBER_FRAME_F28 0x1e0
#define FIBER_FRAME_F29 0x1e8
#define FIBER_FRAME_F30 0x1f0
#define FIBER_FRAME_F31 0x1f8
#define FIBER_FRAME_SIZE 0x200

// The header of the caller's frame, as offsets from the caller's stack
// pointer (the switch's frame + FIBER_FRAME_SIZE): ELFv2 has every caller
// keep these 32 bytes at its stack pointer, and reserves the CR and LR slots
// for its callee.
#define FIBER_CALLER_BACK_CHAIN 0x00
#define FIBER_CALLER_CR 0x08
#define FIBER_CALLER_RESUME_ADDRESS 0x10
#define FIBER_CALLER_TOC 0x18
#define FIBER_CALLER_SIZE 0x20

// The size of the trap that starts fiber_asm_resume_deleted: the switch to a
// deleted fiber returns past it.
#define FIBER_DELETED_RESUME_OFFSET 4

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

// A vector register's 128 bits, as stvx stores them.
struct alignas(16) VectorBits {
    std::uint64_t doublewords[2];
};

struct SwitchFrame {
    void* back_chain;     // the caller's stack pointer
    std::uint64_t fpscr;  // a float fiber's only
    VectorBits v20;
    VectorBits v21;
    VectorBits v22;
    VectorBits v23;
    VectorBits v24;
    VectorBits v25;
    VectorBits v26;
    VectorBits v27;
    VectorBits v28;
    VectorBits v29;
    VectorBits v30;
    VectorBits v31;
    std::uint32_t vrsave;
    std::uint32_t unused[3];
    std::uint64_t r14;
    std::uint64_t r15;
    std::uint64_t r16;
    std::uint64_t r17;
    std::uint64_t r18;
    std::uint64_t r19;
    std::uint64_t r20;
    std::uint64_t r21;
    std::uint64_t r22;
    std::uint64_t r23;
    std::uint64_t r24;
    std::uint64_t r25;
    std::uint64_t r26;
    std::uint64_t r27;
    std::uint64_t r28;
    std::uint64_t r29;
    std::uint64_t r30;
    std::uint64_t r31;
    // The callee-saved floating-point registers hold doubles; the switch
    // moves their bits, so they are kept as bits here.
    std::uint64_t f14;
    std::uint64_t f15;
    std::uint64_t f16;
    std::uint64_t f17;
    std::uint64_t f18;
    std::uint64_t f19;
    std::uint64_t f20;
    std::uint64_t f21;
    std::uint64_t f22;
    std::uint64_t f23;
    std::uint64_t f24;
    std::uint64_t f25;
    std::uint64_t f26;
    std::uint64_t f27;
    std::uint64_t f28;
    std::uint64_t f29;
    std::uint64_t f30;
    std::uint64_t f31;
};

struct CallerFrameHeader {
    void* back_chain;
    std::uint32_t cr;  // the switch restores cr2 to cr4 from it
    std::uint32_t reserved;
    void* resume_address;  // lr
    void* toc;
};

// The base of a fiber's stack, from its top down:
//
//   top - 0x020   the header of fiber_asm_entry's frame: back chain 0,
//                 LR the resume address fiber_asm_entry_resume
//   top - 0x220   SwitchFrame, its back chain pointing at that header;
//                 its FPSCR is loaded if the fiber has the flag
//
// The top is 16-byte aligned, and so is the header: after the switch has
// taken its frame apart, r1 points at the header, as ELFv2 wants r1 at
// every call, and fiber_asm_entry calls the entry function from there.
struct BaseOfStack {
    SwitchFrame frame;
    CallerFrameHeader entry_frame;
};

static_assert(offsetof(SwitchFrame, back_chain) == FIBER_FRAME_BACK_CHAIN);
static_assert(offsetof(SwitchFrame, fpscr) == FIBER_FRAME_FPSCR);
static_assert(offsetof(SwitchFrame, v20) == FIBER_FRAME_V20);
static_assert(offsetof(SwitchFrame, v21) == FIBER_FRAME_V21);
static_assert(offsetof(SwitchFrame, v22) == FIBER_FRAME_V22);
static_assert(offsetof(SwitchFrame, v23) == FIBER_FRAME_V23);
static_assert(offsetof(SwitchFrame, v24) == FIBER_FRAME_V24);
static_assert(offsetof(SwitchFrame, v25) == FIBER_FRAME_V25);
static_assert(offsetof(SwitchFrame, v26) == FIBER_FRAME_V26);
static_assert(offsetof(SwitchFrame, v27) == FIBER_FRAME_V27);
static_assert(offsetof(SwitchFrame, v28) == FIBER_FRAME_V28);
static_assert(offsetof(SwitchFrame, v29) == FIBER_FRAME_V29);
static_assert(offsetof(SwitchFrame, v30) == FIBER_FRAME_V30);
static_assert(offsetof(SwitchFrame, v31) == FIBER_FRAME_V31);
static_assert(offsetof(SwitchFrame, vrsave) == FIBER_FRAME_VRSAVE);
static_assert(offsetof(SwitchFrame, r14) == FIBER_FRAME_R14);
static_assert(offsetof(SwitchFrame, r15) == FIBER_FRAME_R15);
static_assert(offsetof(SwitchFrame, r16) == FIBER_FRAME_R16);
static_assert(offsetof(SwitchFrame, r17) == FIBER_FRAME_R17);
static_assert(offsetof(SwitchFrame, r18) == FIBER_FRAME_R18);
static_assert(offsetof(SwitchFrame, r19) == FIBER_FRAME_R19);
static_assert(offsetof(SwitchFrame, r20) == FIBER_FRAME_R20);
static_assert(offsetof(SwitchFrame, r21) == FIBER_FRAME_R21);
static_assert(offsetof(SwitchFrame, r22) == FIBER_FRAME_R22);
static_assert(offsetof(SwitchFrame, r23) == FIBER_FRAME_R23);
static_assert(offsetof(SwitchFrame, r24) == FIBER_FRAME_R24);
static_assert(offsetof(SwitchFrame, r25) == FIBER_FRAME_R25);
static_assert(offsetof(SwitchFrame, r26) == FIBER_FRAME_R26);
static_assert(offsetof(SwitchFrame, r27) == FIBER_FRAME_R27);
static_assert(offsetof(SwitchFrame, r28) == FIBER_FRAME_R28);
static_assert(offsetof(SwitchFrame, r29) == FIBER_FRAME_R29);
static_assert(offsetof(SwitchFrame, r30) == FIBER_FRAME_R30);
static_assert(offsetof(SwitchFrame, r31) == FIBER_FRAME_R31);
static_assert(offsetof(SwitchFrame, f14) == FIBER_FRAME_F14);
static_assert(offsetof(SwitchFrame, f15) == FIBER_FRAME_F15);
static_assert(offsetof(SwitchFrame, f16) == FIBER_FRAME_F16);
static_assert(offsetof(SwitchFrame, f17) == FIBER_FRAME_F17);
static_assert(offsetof(SwitchFrame, f18) == FIBER_FRAME_F18);
static_assert(offsetof(SwitchFrame, f19) == FIBER_FRAME_F19);
static_assert(offsetof(SwitchFrame, f20) == FIBER_FRAME_F20);
static_assert(offsetof(SwitchFrame, f21) == FIBER_FRAME_F21);
static_assert(offsetof(SwitchFrame, f22) == FIBER_FRAME_F22);
static_assert(offsetof(SwitchFrame, f23) == FIBER_FRAME_F23);
static_assert(offsetof(SwitchFrame, f24) == FIBER_FRAME_F24);
static_assert(offsetof(SwitchFrame, f25) == FIBER_FRAME_F25);
static_assert(offsetof(SwitchFrame, f26) == FIBER_FRAME_F26);
static_assert(offsetof(SwitchFrame, f27) == FIBER_FRAME_F27);
static_assert(offsetof(SwitchFrame, f28) == FIBER_FRAME_F28);
static_assert(offsetof(SwitchFrame, f29) == FIBER_FRAME_F29);
static_assert(offsetof(SwitchFrame, f30) == FIBER_FRAME_F30);
static_assert(offsetof(SwitchFrame, f31) == FIBER_FRAME_F31);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);
static_assert(offsetof(CallerFrameHeader, back_chain) == FIBER_CALLER_BACK_CHAIN);
static_assert(offsetof(CallerFrameHeader, cr) == FIBER_CALLER_CR);
static_assert(offsetof(CallerFrameHeader, resume_address) == FIBER_CALLER_RESUME_ADDRESS);
static_assert(offsetof(CallerFrameHeader, toc) == FIBER_CALLER_TOC);
static_assert(sizeof(CallerFrameHeader) == FIBER_CALLER_SIZE);
static_assert(sizeof(BaseOfStack) % 16 == 0);

}  // namespace fiber

#endif
