// A new fiber's first frame and the frame of every deleted fiber, built
// alike for every CPU with a hand-written switch. The CPU's frame.h lays out
// the top of a stack that a switch resumes from (BaseOfStack), and its
// context.h defines the three functions declared here, for what that CPU
// alone knows. CMake picks the CPU's folder; this file names none.
#pragma once

#include <cstddef>

#include "asm_switch.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "stack_memory.h"

namespace fiber {

// Writes what the entry code of a new fiber reads: the start routine, its
// argument and whatever else the CPU's fiber_asm_entry takes from the
// frame. A new float fiber starts with its creator's floating-point control
// state, as a function called at that point would; a plain one finds what
// the fiber before it left, whatever its frame holds.
inline void write_first_frame(BaseOfStack& base, FiberStartRoutine entry, void* argument);

// Sets the address at which a switch to `base` resumes, in the form in which
// the CPU's switch takes it, with whatever links the frame to it.
inline void set_resume_address(BaseOfStack& base, void* address);

// Writes the deleted fiber's floating-point control state, the ABI's initial
// one, since the failure runs with it.
inline void write_initial_float_state(BaseOfStack& base);

// Builds the frame that the first switch to `context` takes apart, so that
// the switch resumes fiber_asm_entry one instruction in (README.md says
// why), which calls entry(argument). The frame ends at the top of the stack.
[[nodiscard]] inline bool prepare_context(Context& context, const Stack& stack,
                                          FiberStartRoutine entry, void* argument,
                                          bool switches_float_state) {
    auto* base = reinterpret_cast<BaseOfStack*>(stack.top() - sizeof(BaseOfStack));
    write_first_frame(*base, entry, argument);
    set_resume_address(*base, reinterpret_cast<void*>(&fiber_asm_entry_resume));
    context.stack_pointer = &base->frame;
    set_switches_float_state(context, switches_float_state);
    return true;
}

// What the saved stack pointer of every deleted fiber points at: a frame of
// the switch's shape, which any version of the switch takes apart and then
// resumes fiber_asm_resume_deleted.
struct DeletedFiberStack {
    std::byte room[kRoomBelowTheDeletedFrame];
    BaseOfStack base;
};

inline constinit DeletedFiberStack deleted_fiber_stack{};

// Fills in what is not zero in deleted_fiber_stack, once, before any fiber
// can be deleted.
inline void prepare_deleted_context() {
    write_initial_float_state(deleted_fiber_stack.base);
    set_resume_address(deleted_fiber_stack.base, deleted_resume_address());
}

inline void mark_deleted(Context& context) {
    context.stack_pointer = &deleted_fiber_stack.base.frame;
}

}  // namespace fiber
