// The frame that the i386 switch (System V i386 ABI, SSE assumed) leaves on
// the stack of a suspended fiber, shared by the assembly (offsets) and the
// C++ that builds a new fiber's first frame (the structs). switch.S draws it.
#pragma once

// The first two belong to a fiber that switches its floating-point control
// state; a plain fiber's switch neither writes nor reads them.
#define FIBER_FRAME_MXCSR 0x00
#define FIBER_FRAME_X87_CW 0x04
#define FIBER_FRAME_EDI 0x08
#define FIBER_FRAME_ESI 0x0c
#define FIBER_FRAME_EBX 0x10
#define FIBER_FRAME_EBP 0x14
#define FIBER_FRAME_RESUME_ADDRESS 0x18
#define FIBER_FRAME_SIZE 0x1c

// The size of the ud2 that starts fiber_asm_resume_deleted: the switch to a
// deleted fiber resumes past it.
#define FIBER_DELETED_RESUME_OFFSET 2

#ifndef __ASSEMBLER__

#include <cstddef>
#include <cstdint>

namespace fiber {

struct SwitchFrame {
    std::uint32_t mxcsr;
    std::uint16_t x87_control_word;
    std::uint16_t unused;
    std::uint32_t edi;
    std::uint32_t esi;
    std::uint32_t ebx;
    std::uint32_t ebp;
    void* resume_address;  // eip, pushed by the call
};

// The base of a fiber's stack, from its top down:
//
//   top - 0x04   unused; with the next, keeps the argument's slot
//   top - 0x08   unused  16-byte aligned
//   top - 0x0c   null return address: the end of the call chain
//   top - 0x28   SwitchFrame, resume address fiber_asm_entry_resume
//
// The top is 16-byte aligned. After the switch has popped the resume address,
// esp = top - 0x0c, pointing at the null return address. fiber_asm_entry
// pushes the argument below it, at top - 0x10, and its `call` then enters
// the function with esp 12 bytes past a 16-byte boundary and the argument
// on the boundary, as the ABI requires.
struct BaseOfStack {
    SwitchFrame frame;
    void* null_return_address;
    void* unused[2];
};

static_assert(offsetof(SwitchFrame, mxcsr) == FIBER_FRAME_MXCSR);
static_assert(offsetof(SwitchFrame, x87_control_word) == FIBER_FRAME_X87_CW);
static_assert(offsetof(SwitchFrame, edi) == FIBER_FRAME_EDI);
static_assert(offsetof(SwitchFrame, esi) == FIBER_FRAME_ESI);
static_assert(offsetof(SwitchFrame, ebx) == FIBER_FRAME_EBX);
static_assert(offsetof(SwitchFrame, ebp) == FIBER_FRAME_EBP);
static_assert(offsetof(SwitchFrame, resume_address) == FIBER_FRAME_RESUME_ADDRESS);
static_assert(sizeof(SwitchFrame) == FIBER_FRAME_SIZE);

// How far below the top fiber_asm_entry pushes the argument: just below the
// null return address.
inline constexpr std::size_t kArgumentBelowTop =
    sizeof(BaseOfStack) - offsetof(BaseOfStack, null_return_address) + sizeof(void*);
static_assert(kArgumentBelowTop % 16 == 0);

}  // namespace fiber

#endif
