// What the hand-written backends share: the four versions of a CPU's
// switch in its switch.S, one for each pair of FIBER_FLAG_FLOAT_SWITCH flags,
// the saved context, how a switch picks its version, and what a deleted
// fiber's context resumes. first_frame.h builds on it a new fiber's first
// frame and the frame of every deleted fiber.
#pragma once

#include <cstddef>

#include "exception_state.h"
#include "fiber/fiber.h"
#include "frame.h"
#include "instrumentation.h"

// The switch is hidden, so that code compiled position-independent reaches
// it without the GOT register, and on i386 it takes its two pointers in eax
// and edx (regparm), not on the stack as cdecl would. Either lack makes
// SwitchToFiber call the switch and return after it, a return that the
// return stack buffer mispredicts on every switch (see switch.S); with both,
// the switch is SwitchToFiber's closing jump.
#if defined(__i386__)
#define FIBER_SWITCH_CALL [[gnu::regparm(2), gnu::visibility("hidden")]]
#else
#define FIBER_SWITCH_CALL [[gnu::visibility("hidden")]]
#endif

extern "C" {
// LEFT_to_RESUMED: `float` where that fiber has the flag, `plain` where not.
FIBER_SWITCH_CALL void fiber_asm_switch_float_to_float(void** save_stack_pointer,
                                                       void* const* load_stack_pointer);
FIBER_SWITCH_CALL void fiber_asm_switch_float_to_plain(void** save_stack_pointer,
                                                       void* const* load_stack_pointer);
FIBER_SWITCH_CALL void fiber_asm_switch_plain_to_float(void** save_stack_pointer,
                                                       void* const* load_stack_pointer);
FIBER_SWITCH_CALL void fiber_asm_switch_plain_to_plain(void** save_stack_pointer,
                                                       void* const* load_stack_pointer);
// The resume address of a new fiber's first frame, one instruction into the
// entry code that calls the fiber's start routine; never called itself.
[[gnu::visibility("hidden")]] void fiber_asm_entry_resume();
// What a switch to a deleted fiber resumes, on any CPU (switch.S): it goes
// back to the stack of the fiber that switched and calls
// fiber_fail_on_switch_to_deleted there.
[[gnu::visibility("hidden")]] void fiber_asm_resume_deleted();
}

namespace fiber {

// The four share one type, the calling convention included.
using SwitchRoutine = decltype(&fiber_asm_switch_plain_to_plain);

// The switches away from one fiber, by the flag of the fiber resumed. A
// struct, not a std::array: GCC 12 crashes on a std::array of a regparm
// function pointer when it emits debug information.
struct SwitchesAway {
    SwitchRoutine to[2];
};

// The switch for each pair of fibers: kSwitchRoutines[left].to[resumed], by
// the flags of the fiber left and of the one resumed.
inline constexpr SwitchesAway kSwitchRoutines[2] = {
    {{&fiber_asm_switch_plain_to_plain, &fiber_asm_switch_plain_to_float}},
    {{&fiber_asm_switch_float_to_plain, &fiber_asm_switch_float_to_float}},
};

struct Context {
    // Points at the SwitchFrame on top of the suspended fiber's stack. The
    // running fiber's value is stale until it next switches away.
    void* stack_pointer = nullptr;
    // Whether the fiber's floating-point control state is its own
    // (FIBER_FLAG_FLOAT_SWITCH): stored when it leaves, loaded when it
    // resumes.
    bool switches_float_state = true;
    // This fiber's row of kSwitchRoutines (or of
    // kSwitchRoutinesKeepingExceptions), chosen by its flag when it is
    // made, so that a switch indexes it by the resumed fiber's flag alone:
    // one indexed jump, where tests of the flags would be branches. A copy
    // of the row, not a pointer to it: a switch then loads one address
    // fewer, and on i386 needs no fourth register, which SwitchToFiber would
    // have to save on its stack around its closing jump.
    SwitchesAway switches_away = kSwitchRoutines[1];
    // The C++ runtime's exception state while the fiber is suspended; empty
    // while it runs (see nothing_to_exchange).
    ExceptionState exceptions;
#if defined(__i386__)
    // The exception state of the thread that the fiber runs on, valid while
    // it runs: each switch hands it from the fiber left to the one resumed,
    // which runs on the same thread from then on. Position-independent code
    // on i386 reaches a thread-local variable only through the GOT, whose
    // register SwitchToFiber would have to set up and save on every switch.
    ExceptionState* thread_exceptions = nullptr;
#endif
};

// The switch stores the stack pointer through its first argument, and
// fiber_asm_resume_deleted passes that address on as the left fiber's
// context.
static_assert(offsetof(Context, stack_pointer) == 0);

// Saves the running fiber's state in `from` and resumes `to`.
inline void switch_context(Context& from, Context& to) {
    from.switches_away.to[to.switches_float_state](&from.stack_pointer, &to.stack_pointer);
}

// The running thread's exception state, as `left` leaves for `resumed` on
// that thread; on i386 it passes to `resumed` with the thread.
inline ExceptionState& hand_on_thread_exceptions(Context& left, Context& resumed) {
#if defined(__i386__)
    resumed.thread_exceptions = left.thread_exceptions;
    return *left.thread_exceptions;
#else
    static_cast<void>(left);
    static_cast<void>(resumed);
    return *thread_exception_state;
#endif
}

// keeping_exceptions where the thread or the resumed fiber holds an
// exception: out of line, so that the common case, which stores nothing,
// saves no registers for it.
template <SwitchRoutine plain_switch>
[[gnu::noinline]] FIBER_SWITCH_CALL void exchanging_exceptions(void** save_stack_pointer,
                                                               void* const* load_stack_pointer) {
    auto& left = *reinterpret_cast<Context*>(save_stack_pointer);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): as in keeping_exceptions.
    auto& resumed = *reinterpret_cast<Context*>(const_cast<void**>(load_stack_pointer));
    move_exception_state(hand_on_thread_exceptions(left, resumed), left.exceptions,
                         resumed.exceptions);
    plain_switch(save_stack_pointer, load_stack_pointer);
}

// A switch that keeps the thread's exception state with the fiber that it
// belongs to, then jumps to `plain_switch`: where the thread or the resumed
// fiber holds any, through exchanging_exceptions. Either pointer points at
// the first field of its fiber's context.
template <SwitchRoutine plain_switch>
FIBER_SWITCH_CALL void keeping_exceptions(void** save_stack_pointer,
                                          void* const* load_stack_pointer) {
    auto& left = *reinterpret_cast<Context*>(save_stack_pointer);
    // Of the context that it loads, the switch writes the exception state
    // alone.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    auto& resumed = *reinterpret_cast<Context*>(const_cast<void**>(load_stack_pointer));
    if (!nothing_to_exchange(hand_on_thread_exceptions(left, resumed), resumed.exceptions))
        [[unlikely]] {
        return exchanging_exceptions<plain_switch>(save_stack_pointer, load_stack_pointer);
    }
    plain_switch(save_stack_pointer, load_stack_pointer);
}

inline constexpr SwitchesAway kSwitchRoutinesKeepingExceptions[2] = {
    {{&keeping_exceptions<&fiber_asm_switch_plain_to_plain>,
      &keeping_exceptions<&fiber_asm_switch_plain_to_float>}},
    {{&keeping_exceptions<&fiber_asm_switch_float_to_plain>,
      &keeping_exceptions<&fiber_asm_switch_float_to_float>}},
};

// What a sanitizer found in the process must hear of a switch
// (found_sanitizers.h): before it, and after it, on the stack of the fiber
// resumed. api.cpp, which knows the record that holds the context,
// defines them.
void announce_switch(Context& left, const Context& resumed);
void announce_resumed(Context& resumed);

// A switch that keeps the exception state, as keeping_exceptions does, and
// announces itself around `plain_switch`.
template <SwitchRoutine plain_switch>
FIBER_SWITCH_CALL void announcing_switch(void** save_stack_pointer,
                                         void* const* load_stack_pointer) {
    auto& left = *reinterpret_cast<Context*>(save_stack_pointer);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): as in keeping_exceptions.
    auto& resumed = *reinterpret_cast<Context*>(const_cast<void**>(load_stack_pointer));
    if (has_cxx_runtime()) {
        exchange_exception_state(hand_on_thread_exceptions(left, resumed), left.exceptions,
                                 resumed.exceptions);
    }
    announce_switch(left, resumed);
    plain_switch(save_stack_pointer, load_stack_pointer);
    announce_resumed(left);
}

inline constexpr SwitchesAway kSwitchRoutinesAnnounced[2] = {
    {{&announcing_switch<&fiber_asm_switch_plain_to_plain>,
      &announcing_switch<&fiber_asm_switch_plain_to_float>}},
    {{&announcing_switch<&fiber_asm_switch_float_to_plain>,
      &announcing_switch<&fiber_asm_switch_float_to_float>}},
};

// The process's rows: every fiber of a process with the C++ runtime hands
// the exception state on, for the fiber that it resumes may be any, and
// every fiber of a process with a sanitizer announces its switches. Chosen
// once, so that a fiber made copies its row with no test of either.
inline constinit const SwitchesAway* process_switch_routines = kSwitchRoutines;

// Before the first record is handed out, once the sanitizers have been
// looked for (instrumentation::find_sanitizers).
inline void choose_switch_routines() {
    if (instrumentation::sanitizer_found()) {
        process_switch_routines = kSwitchRoutinesAnnounced;
    } else if (has_cxx_runtime()) {
        process_switch_routines = kSwitchRoutinesKeepingExceptions;
    }
}

// Sets the flag together with the row it selects, so that the two agree.
inline void set_switches_float_state(Context& context, bool switches_float_state) {
    context.switches_float_state = switches_float_state;
    context.switches_away = process_switch_routines[switches_float_state];
}

// A thread converted into a fiber: its frame is built by its first switch.
inline void prepare_thread_context(Context& context, bool switches_float_state) {
    find_thread_exception_state();
#if defined(__i386__)
    context.thread_exceptions = thread_exception_state;
#endif
    set_switches_float_state(context, switches_float_state);
}

// The resume address of the deleted fiber's frame. fiber_asm_resume_deleted
// starts with a trap that never runs, FIBER_DELETED_RESUME_OFFSET bytes
// (frame.h), and the switch resumes just after it: unwinders look up the
// address before a resume address, as before any return address, and find
// it in the same routine.
inline void* deleted_resume_address() {
    return reinterpret_cast<std::byte*>(&fiber_asm_resume_deleted) + FIBER_DELETED_RESUME_OFFSET;
}

// Room below the deleted fiber's frame, for whatever a signal delivered
// during a switch to it pushes there, which would otherwise land on the data
// that lies below. A CPU's largest signal frames, with every vector
// register, take a few KiB; the room costs address space alone.
inline constexpr std::size_t kRoomBelowTheDeletedFrame = std::size_t{64} * 1024;

}  // namespace fiber
