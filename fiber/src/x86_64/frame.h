// The frame that the x86-64 switch leaves on the stack of a suspended fiber,
// shared by the assembly (offsets) and the C++ that builds a new fiber's first
// frame (the struct). switch.S draws it.
#pragma once

#define FIBER_FRAME_MXCSR 0x00
#define FIBER_FRAME_X87_CW 0x04
#define FIBER_FRAME_R12 0x08
#define FIBER_FRAME_R13 0x10
#define FIBER_FRAME_R14 0x18
#define FIBER_FRAME_R15 0x20
#define FIBER_FRAME_RBX 0x28
#define FIBER_FRAME_RBP 0x30
#define FIBER_FRAME_RIP 0x38
#define FIBER_FRAME_SIZE 0x40

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

struct SwitchFrame {
    std::uint32_t mxcsr;
    std::uint16_t x87_control_word;
    std::uint16_t unused;
    std::uint64_t r12;
    std::uint64_t r13;
    std::uint64_t r14;
    std::uint64_t r15;
    std::uint64_t rbx;
    std::uint64_t rbp;
    void* resume_address;
};

static_assert(offsetof(SwitchFrame, mxcsr) == FIBER_FRAME_MXCSR);
static_assert(offsetof(SwitchFrame, x87_control_word) == FIBER_FRAME_X87_CW);
static_assert(offsetof(SwitchFrame, r12) == FIBER_FRAME_R12);
static_assert(offsetof(SwitchFrame, r13) == FIBER_FRAME_R13);
static_assert(offsetof(SwitchFrame, r14) == FIBER_FRAME_R14);
static_assert(offsetof(SwitchFrame, r15) == FIBER_FRAME_R15);
static_assert(offsetof(SwitchFrame, rbx) == FIBER_FRAME_RBX);
static_assert(offsetof(SwitchFrame, rbp) == FIBER_FRAME_RBP);
static_assert(offsetof(SwitchFrame, resume_address) == FIBER_FRAME_RIP);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);

}  // namespace fiber

#endif
