// The frame that the IBM Z switch (the 64-bit s390x ELF ABI) leaves on the
// stack of a suspended fiber, and the register save area of its caller's
// frame, in which it keeps the general registers, shared by the assembly
// (offsets) and the C++ that builds a new fiber's first frame (the
// structs). switch.S draws them.
#pragma once

// The switch's own frame, from the stack pointer it saves.
#define FIBER_FRAME_F8 0x00
#define FIBER_FRAME_F9 0x08
#define FIBER_FRAME_F10 0x10
#define FIBER_FRAME_F11 0x18
#define FIBER_FRAME_F12 0x20
#define FIBER_FRAME_F13 0x28
#define FIBER_FRAME_F14 0x30
#define FIBER_FRAME_F15 0x38
#define FIBER_FRAME_FPC 0x40
#define FIBER_FRAME_SIZE 0x48

// What a float fiber keeps of the FPC, its modes: the exception masks
// (byte 0) and the rounding modes (byte 3). The rest, the flags and the
// data-exception code, stays the thread's.
#define FIBER_FPC_MODES 0xff0000ff
#define FIBER_FPC_SHARED 0x00ffff00

// The register save area at the bottom of the caller's frame, as offsets
// from the caller's stack pointer (the switch's frame + FIBER_FRAME_SIZE):
// the ABI has every caller provide these 160 bytes to its callee, with a
// slot for each of r2 to r15 and f0, f2, f4, f6.
#define FIBER_SAVE_AREA_BACK_CHAIN 0x00
#define FIBER_SAVE_AREA_R6 0x30
#define FIBER_SAVE_AREA_R7 0x38
#define FIBER_SAVE_AREA_R8 0x40
#define FIBER_SAVE_AREA_R9 0x48
#define FIBER_SAVE_AREA_R10 0x50
#define FIBER_SAVE_AREA_R11 0x58
#define FIBER_SAVE_AREA_R12 0x60
#define FIBER_SAVE_AREA_R13 0x68
#define FIBER_SAVE_AREA_RESUME_ADDRESS 0x70
#define FIBER_SAVE_AREA_R15 0x78
#define FIBER_SAVE_AREA_SIZE 0xa0

// The size of the `j .+2` that starts fiber_asm_resume_deleted: the switch
// to a deleted fiber returns past it.
#define FIBER_DELETED_RESUME_OFFSET 4

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

struct SwitchFrame {
    // The callee-saved floating-point registers hold doubles; the switch
    // moves their bits, so they are kept as bits here.
    std::uint64_t f8;
    std::uint64_t f9;
    std::uint64_t f10;
    std::uint64_t f11;
    std::uint64_t f12;
    std::uint64_t f13;
    std::uint64_t f14;
    std::uint64_t f15;
    std::uint32_t fpc;  // a float fiber's modes: its masks and rounding modes
    std::uint32_t unused;
};

struct RegisterSaveArea {
    void* back_chain;
    std::uint64_t reserved;
    std::uint64_t r2;
    std::uint64_t r3;
    std::uint64_t r4;
    std::uint64_t r5;
    std::uint64_t r6;
    std::uint64_t r7;
    std::uint64_t r8;
    std::uint64_t r9;
    std::uint64_t r10;
    std::uint64_t r11;
    std::uint64_t r12;
    std::uint64_t r13;
    void* resume_address;  // r14
    void* r15;             // the caller's stack pointer
    std::uint64_t f0;
    std::uint64_t f2;
    std::uint64_t f4;
    std::uint64_t f6;
};

// The base of a fiber's stack, from its top down:
//
//   top - 0x0a0   RegisterSaveArea: back chain 0, and r6 to r15 for the
//                 switch's lmg, r14 the resume address
//                 fiber_asm_entry_resume, r15 this area itself
//   top - 0x0e8   SwitchFrame; its FPC modes are loaded if the fiber has
//                 the flag
//
// The switch's lmg leaves r15 pointing at the save area, which is then
// the one that fiber_asm_entry's call provides for the entry function,
// as the ABI has every caller provide one. The top is 16-byte aligned,
// more than the 8 bytes the ABI wants of r15.
struct BaseOfStack {
    SwitchFrame frame;
    RegisterSaveArea save_area;
};

static_assert(offsetof(SwitchFrame, f8) == FIBER_FRAME_F8);
static_assert(offsetof(SwitchFrame, f9) == FIBER_FRAME_F9);
static_assert(offsetof(SwitchFrame, f10) == FIBER_FRAME_F10);
static_assert(offsetof(SwitchFrame, f11) == FIBER_FRAME_F11);
static_assert(offsetof(SwitchFrame, f12) == FIBER_FRAME_F12);
static_assert(offsetof(SwitchFrame, f13) == FIBER_FRAME_F13);
static_assert(offsetof(SwitchFrame, f14) == FIBER_FRAME_F14);
static_assert(offsetof(SwitchFrame, f15) == FIBER_FRAME_F15);
static_assert(offsetof(SwitchFrame, fpc) == FIBER_FRAME_FPC);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);
static_assert(offsetof(RegisterSaveArea, back_chain) == FIBER_SAVE_AREA_BACK_CHAIN);
static_assert(offsetof(RegisterSaveArea, r6) == FIBER_SAVE_AREA_R6);
static_assert(offsetof(RegisterSaveArea, r7) == FIBER_SAVE_AREA_R7);
static_assert(offsetof(RegisterSaveArea, r8) == FIBER_SAVE_AREA_R8);
static_assert(offsetof(RegisterSaveArea, r9) == FIBER_SAVE_AREA_R9);
static_assert(offsetof(RegisterSaveArea, r10) == FIBER_SAVE_AREA_R10);
static_assert(offsetof(RegisterSaveArea, r11) == FIBER_SAVE_AREA_R11);
static_assert(offsetof(RegisterSaveArea, r12) == FIBER_SAVE_AREA_R12);
static_assert(offsetof(RegisterSaveArea, r13) == FIBER_SAVE_AREA_R13);
static_assert(offsetof(RegisterSaveArea, resume_address) == FIBER_SAVE_AREA_RESUME_ADDRESS);
static_assert(offsetof(RegisterSaveArea, r15) == FIBER_SAVE_AREA_R15);
static_assert(sizeof(RegisterSaveArea) == FIBER_SAVE_AREA_SIZE);
static_assert(sizeof(BaseOfStack) % 8 == 0);

}  // namespace fiber

#endif
