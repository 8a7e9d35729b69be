// The fiber layer on its own: misuse, which ends the process with a message.
#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fiber_test.h"

namespace {

using test_support::choose_death_test_style;
using test_support::kCachedBytes;
using test_support::kMostFramesOfAWalk;
using test_support::kSmallStack;
using test_support::switch_back_for_ever;
using test_support::text;

// Misuse ends the process with a message and a status of its own, never
// with a crash.
struct Misuse {
    const char* name;
    void (*act)();
    const char* message;
};

void WINAPI return_at_once(void* /*parameter*/) {}

// A fiber that ran until it switched back, and was then deleted: its stack
// lies in the thread's cache where it is small enough.
void* deleted_fiber(std::size_t stack_size, std::uint32_t flags, void* main_fiber) {
    void* fiber = CreateFiberEx(0, stack_size, flags, &switch_back_for_ever, main_fiber);
    SwitchToFiber(fiber);
    DeleteFiber(fiber);
    return fiber;
}

void delete_twice(std::size_t stack_size) {
    DeleteFiber(deleted_fiber(stack_size, FIBER_FLAG_FLOAT_SWITCH, ConvertThreadToFiber(nullptr)));
}

// The fiber whose deletion runs a callback, and the callback's index.
std::atomic<void*> fiber_being_deleted{nullptr};
std::uint32_t fiber_being_deleted_index = FLS_OUT_OF_INDEXES;

// The fiber that another thread runs, and whether it has started.
std::atomic<void*> fiber_elsewhere{nullptr};
std::atomic<bool> fiber_elsewhere_runs{false};

void WINAPI run_for_ever(void* /*parameter*/) {
    fiber_elsewhere_runs = true;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void delete_a_fiber_running_on_another_thread() {
    ConvertThreadToFiber(nullptr);
    std::thread([] {
        ConvertThreadToFiber(nullptr);
        fiber_elsewhere = CreateFiber(0, &run_for_ever, nullptr);
        SwitchToFiber(fiber_elsewhere);
    }).detach();
    while (!fiber_elsewhere_runs) {
        std::this_thread::yield();
    }
    DeleteFiber(fiber_elsewhere);
}

// Makes the call of SwitchToFiber that resumes a deleted fiber, in a frame
// of its own that a walk from the failure must reach.
[[gnu::noinline]] void switch_from_a_frame_of_its_own(void* fiber) {
    SwitchToFiber(fiber);
    asm volatile("");  // no tail call: this frame stays on the stack
}

// What a walk from the failure looks for, and how far it has gone.
struct SwitchingFrameSearch {
    bool found = false;
    int frames = 0;
};

// Stops the walk at the frame of switch_from_a_frame_of_its_own, or where it
// has lost its way (see count_frame). The start of a frame's routine is
// known to the unwinders of both kinds, DWARF's and the Arm EHABI's (which
// has no _Unwind_FindEnclosingFunction); on Arm either address may carry
// the Thumb bit.
_Unwind_Reason_Code look_for_the_switching_frame(_Unwind_Context* context, void* search) {
    auto& state = *static_cast<SwitchingFrameSearch*>(search);
    constexpr _Unwind_Ptr kThumbBit = 1;
    const _Unwind_Ptr routine = _Unwind_GetRegionStart(context) & ~kThumbBit;
    state.found =
        routine == (reinterpret_cast<_Unwind_Ptr>(&switch_from_a_frame_of_its_own) & ~kThumbBit);
    return state.found || ++state.frames == kMostFramesOfAWalk ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Run from exit() after the failure's message: says whether a walk up from the
// failure, through the code that resumed the deleted fiber, reaches the
// caller of SwitchToFiber.
void report_the_walk_from_the_exit() {
    SwitchingFrameSearch search;
    _Unwind_Backtrace(&look_for_the_switching_frame, &search);
    std::fputs(search.found ? "the walk from the exit reaches the caller of SwitchToFiber\n"
                            : "the walk from the exit misses the caller of SwitchToFiber\n",
               stderr);
}

#if FIBER_TEST_WRAPS_EXIT

// Whether __wrap_exit is to walk.
bool walk_at_exit = false;

}  // namespace

// Debian's C libraries for RISC-V, 32-bit Arm and MIPS64 have no unwind
// information for exit(), so no walk from an exit handler gets beyond it.
// There the test is linked with --wrap=exit (tests/CMakeLists.txt): the
// layer's call of exit() comes here, and the walk starts before the C
// library's exit runs.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's names
extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (walk_at_exit) {
        report_the_walk_from_the_exit();
    }
    __real_exit(status);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

#endif

// A switch from a fiber with `left_flags` to a deleted fiber that had
// `deleted_flags`: each pair takes another version of the switch.
template <std::uint32_t left_flags, std::uint32_t deleted_flags>
void switch_to_a_deleted_fiber() {
    void* main_fiber = ConvertThreadToFiberEx(nullptr, left_flags);
    void* deleted = deleted_fiber(0, deleted_flags, main_fiber);
#if FIBER_TEST_WRAPS_EXIT
    walk_at_exit = true;
#else
    std::atexit(&report_the_walk_from_the_exit);
#endif
    switch_from_a_frame_of_its_own(deleted);
}

// The fiber of a thread that converted back and waits for ever, so that no
// other conversion takes its record.
void* fiber_of_a_thread_that_converted_back() {
    static std::atomic<void*> converted_back{nullptr};
    std::thread([] {
        void* fiber = ConvertThreadToFiber(nullptr);
        ConvertFiberToThread();
        converted_back = fiber;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
    while (converted_back == nullptr) {
        std::this_thread::yield();
    }
    return converted_back;
}

// A fiber with a value of `index`, suspended after storing it, that has no
// business running again.
void WINAPI store_a_value_and_switch_back(void* main_fiber) {
    FlsSetValue(fiber_being_deleted_index, main_fiber);
    SwitchToFiber(main_fiber);
    std::fputs("resumed the fiber being deleted\n", stderr);
    std::_Exit(1);
}

// Deletes a fiber with a value of an index whose callback is `callback`,
// which finds the fiber in fiber_being_deleted.
void delete_a_fiber_with_a_callback(FlsCallbackRoutine callback) {
    void* main_fiber = ConvertThreadToFiber(nullptr);
    fiber_being_deleted_index = FlsAlloc(callback);
    fiber_being_deleted = CreateFiber(0, &store_a_value_and_switch_back, main_fiber);
    SwitchToFiber(fiber_being_deleted);
    DeleteFiber(fiber_being_deleted);
}

void WINAPI switch_to_the_fiber_being_deleted(void* /*value*/) {
    SwitchToFiber(fiber_being_deleted);
}

// Lets another thread resume the fiber being deleted, and waits for ever.
void WINAPI wait_while_another_thread_resumes_it(void* /*value*/) {
    std::thread([] {
        ConvertThreadToFiber(nullptr);
        SwitchToFiber(fiber_being_deleted);
    }).detach();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void WINAPI throw_out_of_the_callback(void* /*value*/) {
    throw std::runtime_error("thrown out of a callback");
}

// Runs `call` where a handler would catch what a callback throws out of it,
// so that the exception gets as far as the layer.
template <typename Call>
void catch_what_a_callback_throws(Call call) {
    try {
        call();
    } catch (const std::runtime_error&) {
        std::fputs("the exception went through the layer\n", stderr);
    }
}

void throw_out_of_delete_fiber() {
    catch_what_a_callback_throws(
        [] { delete_a_fiber_with_a_callback(&throw_out_of_the_callback); });
}

void throw_out_of_fls_free() {
    const std::uint32_t index = FlsAlloc(&throw_out_of_the_callback);
    FlsSetValue(index, text("value"));
    catch_what_a_callback_throws([index] { FlsFree(index); });
}

constexpr const char* kSwitchToADeletedFiber =
    "fiber: SwitchToFiber called with a deleted fiber\n"
    "the walk from the exit reaches the caller of SwitchToFiber";

const Misuse kMisuses[] = {
    {"SwitchToNull",
     [] {
         ConvertThreadToFiber(nullptr);
         SwitchToFiber(nullptr);
     },
     "fiber: SwitchToFiber called with a null handle"},
    {"SwitchOnAPlainThread",
     [] {
         static int not_a_fiber = 0;
         SwitchToFiber(&not_a_fiber);
     },
     "fiber: SwitchToFiber called on a thread that is not a fiber"},
    {"StartRoutineReturns",
     [] {
         ConvertThreadToFiber(nullptr);
         SwitchToFiber(CreateFiber(0, &return_at_once, nullptr));
     },
     "fiber: a fiber's start routine returned"},
    {"DeleteTheRunningFiber", [] { DeleteFiber(ConvertThreadToFiber(nullptr)); },
     "fiber: DeleteFiber called on the running fiber"},
    {"DeleteNull", [] { DeleteFiber(nullptr); }, "fiber: DeleteFiber called with a null handle"},
    {"DeleteTwiceAFiberWhoseStackIsCached", [] { delete_twice(0); },
     "fiber: DeleteFiber called on a fiber that was deleted already"},
    {"DeleteTwiceAFiberWhoseStackExceedsTheCache", [] { delete_twice(kCachedBytes + kSmallStack); },
     "fiber: DeleteFiber called on a fiber that was deleted already"},
    {"DeleteAFiberRunningOnAnotherThread", &delete_a_fiber_running_on_another_thread,
     "fiber: DeleteFiber called on a fiber that is running on another thread"},
    {"SwitchFromAFloatToADeletedFloatFiber",
     &switch_to_a_deleted_fiber<FIBER_FLAG_FLOAT_SWITCH, FIBER_FLAG_FLOAT_SWITCH>,
     kSwitchToADeletedFiber},
    {"SwitchFromAFloatToADeletedPlainFiber", &switch_to_a_deleted_fiber<FIBER_FLAG_FLOAT_SWITCH, 0>,
     kSwitchToADeletedFiber},
    {"SwitchFromAPlainToADeletedFloatFiber", &switch_to_a_deleted_fiber<0, FIBER_FLAG_FLOAT_SWITCH>,
     kSwitchToADeletedFiber},
    {"SwitchFromAPlainToADeletedPlainFiber", &switch_to_a_deleted_fiber<0, 0>,
     kSwitchToADeletedFiber},
    {"SwitchToTheFiberOfAThreadThatConvertedBack",
     [] {
         ConvertThreadToFiber(nullptr);
         SwitchToFiber(fiber_of_a_thread_that_converted_back());
     },
     "fiber: SwitchToFiber called with a deleted fiber"},
    {"DeleteTheFiberOfAThreadThatConvertedBack",
     [] { DeleteFiber(fiber_of_a_thread_that_converted_back()); },
     "fiber: DeleteFiber called on a fiber that was deleted already"},
    {"ACallbackSwitchesToTheFiberBeingDeleted",
     [] { delete_a_fiber_with_a_callback(&switch_to_the_fiber_being_deleted); },
     "fiber: SwitchToFiber called with a deleted fiber"},
    {"AnotherThreadResumesTheFiberBeingDeleted",
     [] { delete_a_fiber_with_a_callback(&wait_while_another_thread_resumes_it); },
     "fiber: SwitchToFiber called with a deleted fiber"},
    {"ACallbackThrowsOutOfDeleteFiber", &throw_out_of_delete_fiber,
     "fiber: a fiber-local storage callback threw an exception"},
    {"ACallbackThrowsOutOfFlsFree", &throw_out_of_fls_free,
     "fiber: a fiber-local storage callback threw an exception"},
    {"GetFiberDataOnAPlainThread", [] { GetFiberData(); },
     "fiber: GetFiberData called on a thread that is not a fiber"},
    {"ConvertFiberToThreadOnACreatedFiber",
     [] {
         ConvertThreadToFiber(nullptr);
         SwitchToFiber(CreateFiber(
             0, [](void* /*parameter*/) { ConvertFiberToThread(); }, nullptr));
     },
     "fiber: ConvertFiberToThread called on a fiber other than the thread's own"},
    {"SwitchToTheFiberOfAThreadThatEnded",
     [] {
         // Converted first, so that this thread's record cannot be the one
         // that the other gives back.
         ConvertThreadToFiber(nullptr);
         void* ended = nullptr;
         std::thread([&ended] { ended = ConvertThreadToFiber(nullptr); }).join();
         SwitchToFiber(ended);
     },
     "fiber: SwitchToFiber called with a deleted fiber"},
};

void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

class FiberMisuseDeathTest : public testing::TestWithParam<Misuse> {};

TEST_P(FiberMisuseDeathTest, EndsTheProcessWithAMessage) {
    choose_death_test_style();
    const Misuse& misuse = GetParam();
    EXPECT_EXIT(
        {
            std::thread thread(misuse.act);
            thread.join();
        },
        testing::ExitedWithCode(FIBER_FATAL_EXIT_STATUS), misuse.message);
}

INSTANTIATE_TEST_SUITE_P(Table, FiberMisuseDeathTest, testing::ValuesIn(kMisuses),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
