// The frames that the x86-64 switch (System V AMD64 ABI) leaves on the stack
// of a suspended fiber, shared by the assembly (offsets) and the C++ that
// builds a new fiber's first frame (the structs). switch.S draws them.
#pragma once

// What every switch pushes, in the order the pops take it back.
#define FIBER_FRAME_R12 0x00
#define FIBER_FRAME_R13 0x08
#define FIBER_FRAME_R14 0x10
#define FIBER_FRAME_R15 0x18
#define FIBER_FRAME_RBX 0x20
#define FIBER_FRAME_RBP 0x28
#define FIBER_FRAME_RESUME_ADDRESS 0x30
#define FIBER_FRAME_SIZE 0x38

// What a fiber that switches its floating-point control state keeps in the
// 8 bytes below that frame, as offsets from the frame.
#define FIBER_FLOAT_MXCSR (-0x08)
#define FIBER_FLOAT_X87_CW (-0x04)
#define FIBER_FLOAT_SIZE 0x08

// The size of the ud2 that starts fiber_asm_resume_deleted: the switch to a
// deleted fiber resumes past it.
#define FIBER_DELETED_RESUME_OFFSET 2

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

struct SwitchFrame {
    std::uint64_t r12;
    std::uint64_t r13;
    std::uint64_t r14;
    std::uint64_t r15;
    std::uint64_t rbx;
    std::uint64_t rbp;
    void* resume_address;  // rip, pushed by the call
};

struct FloatControlFrame {
    std::uint32_t mxcsr;
    std::uint16_t x87_control_word;
    std::uint16_t unused;
};

// The base of a fiber's stack, from its top down:
//
//   top - 0x08   unused; keeps everything below 16-byte aligned
//   top - 0x10   null return address: the end of the call chain
//   top - 0x48   SwitchFrame, resume address fiber_asm_entry_resume
//   top - 0x50   FloatControlFrame, loaded if the fiber has the flag
//
// The top is 16-byte aligned. After the switch has popped the resume address,
// rsp = top - 0x10, 16-byte aligned, pointing at the null return address;
// fiber_asm_entry's `call` then pushes 8 bytes, and the entry function
// starts with rsp 8 bytes past a 16-byte boundary, as the ABI requires.
struct BaseOfStack {
    FloatControlFrame float_control;
    SwitchFrame frame;
    void* null_return_address;
    void* unused;
};

static_assert(offsetof(SwitchFrame, r12) == FIBER_FRAME_R12);
static_assert(offsetof(SwitchFrame, r13) == FIBER_FRAME_R13);
static_assert(offsetof(SwitchFrame, r14) == FIBER_FRAME_R14);
static_assert(offsetof(SwitchFrame, r15) == FIBER_FRAME_R15);
static_assert(offsetof(SwitchFrame, rbx) == FIBER_FRAME_RBX);
static_assert(offsetof(SwitchFrame, rbp) == FIBER_FRAME_RBP);
static_assert(offsetof(SwitchFrame, resume_address) == FIBER_FRAME_RESUME_ADDRESS);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);
static_assert(offsetof(FloatControlFrame, mxcsr) == FIBER_FLOAT_SIZE + FIBER_FLOAT_MXCSR);
static_assert(offsetof(FloatControlFrame, x87_control_word) ==
              FIBER_FLOAT_SIZE + FIBER_FLOAT_X87_CW);
static_assert(sizeof(FloatControlFrame) == FIBER_FLOAT_SIZE);
static_assert(sizeof(BaseOfStack) % 16 == 0);

}  // namespace fiber

#endif
