// The frame that the AArch64 switch (AAPCS64) leaves on the stack of a
// suspended fiber, shared by the assembly (offsets) and the C++ that builds
// a new fiber's first frame (the structs). switch.S draws it.
#pragma once

#define FIBER_FRAME_X29 0x00
#define FIBER_FRAME_RESUME_ADDRESS 0x08
#define FIBER_FRAME_X19 0x10
#define FIBER_FRAME_X20 0x18
#define FIBER_FRAME_X21 0x20
#define FIBER_FRAME_X22 0x28
#define FIBER_FRAME_X23 0x30
#define FIBER_FRAME_X24 0x38
#define FIBER_FRAME_X25 0x40
#define FIBER_FRAME_X26 0x48
#define FIBER_FRAME_X27 0x50
#define FIBER_FRAME_X28 0x58
#define FIBER_FRAME_D8 0x60
#define FIBER_FRAME_D9 0x68
#define FIBER_FRAME_D10 0x70
#define FIBER_FRAME_D11 0x78
#define FIBER_FRAME_D12 0x80
#define FIBER_FRAME_D13 0x88
#define FIBER_FRAME_D14 0x90
#define FIBER_FRAME_D15 0x98
#define FIBER_FRAME_FPCR 0xa0
#define FIBER_FRAME_SIZE 0xb0

// The size of the udf that starts fiber_asm_resume_deleted: the switch to a
// deleted fiber returns past it.
#define FIBER_DELETED_RESUME_OFFSET 4

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

struct SwitchFrame {
    std::uint64_t x29;
    std::uint64_t resume_address;  // x30, signed
    std::uint64_t x19;
    std::uint64_t x20;
    std::uint64_t x21;
    std::uint64_t x22;
    std::uint64_t x23;
    std::uint64_t x24;
    std::uint64_t x25;
    std::uint64_t x26;
    std::uint64_t x27;
    std::uint64_t x28;
    std::uint64_t d8;
    std::uint64_t d9;
    std::uint64_t d10;
    std::uint64_t d11;
    std::uint64_t d12;
    std::uint64_t d13;
    std::uint64_t d14;
    std::uint64_t d15;
    std::uint64_t fpcr;  // a float fiber's only
    std::uint64_t unused;
};

// The frame fills the top of the stack. The top is 16-byte aligned, and
// the switch leaves sp there, 16-byte aligned for fiber_asm_entry's call.
struct BaseOfStack {
    SwitchFrame frame;
};

static_assert(offsetof(SwitchFrame, x29) == FIBER_FRAME_X29);
static_assert(offsetof(SwitchFrame, resume_address) == FIBER_FRAME_RESUME_ADDRESS);
static_assert(offsetof(SwitchFrame, x19) == FIBER_FRAME_X19);
static_assert(offsetof(SwitchFrame, x20) == FIBER_FRAME_X20);
static_assert(offsetof(SwitchFrame, x21) == FIBER_FRAME_X21);
static_assert(offsetof(SwitchFrame, x22) == FIBER_FRAME_X22);
static_assert(offsetof(SwitchFrame, x23) == FIBER_FRAME_X23);
static_assert(offsetof(SwitchFrame, x24) == FIBER_FRAME_X24);
static_assert(offsetof(SwitchFrame, x25) == FIBER_FRAME_X25);
static_assert(offsetof(SwitchFrame, x26) == FIBER_FRAME_X26);
static_assert(offsetof(SwitchFrame, x27) == FIBER_FRAME_X27);
static_assert(offsetof(SwitchFrame, x28) == FIBER_FRAME_X28);
static_assert(offsetof(SwitchFrame, d8) == FIBER_FRAME_D8);
static_assert(offsetof(SwitchFrame, d9) == FIBER_FRAME_D9);
static_assert(offsetof(SwitchFrame, d10) == FIBER_FRAME_D10);
static_assert(offsetof(SwitchFrame, d11) == FIBER_FRAME_D11);
static_assert(offsetof(SwitchFrame, d12) == FIBER_FRAME_D12);
static_assert(offsetof(SwitchFrame, d13) == FIBER_FRAME_D13);
static_assert(offsetof(SwitchFrame, d14) == FIBER_FRAME_D14);
static_assert(offsetof(SwitchFrame, d15) == FIBER_FRAME_D15);
static_assert(offsetof(SwitchFrame, fpcr) == FIBER_FRAME_FPCR);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);
static_assert(sizeof(BaseOfStack) % 16 == 0);

}  // namespace fiber

#endif
