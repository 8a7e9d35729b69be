// The fiber layer on its own: the switch, a fiber's first frame, and the running fiber's names.
#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <unwind.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#if FIBER_TEST_PROBES
#include "probes/probes.h"
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "support/fiber_test.h"

namespace {

using test_support::count_frame;
using test_support::kDefaultStackSize;
using test_support::kMiB;
using test_support::on_fiber_thread;
using test_support::result_and_errno;
using test_support::Task;

TEST(Fiber, LocalsSurviveSwitchesOnStacksOfTheirOwn) {
    on_fiber_thread([](void* main_fiber) {
        std::string order;
        std::array<std::uintptr_t, 2> frame_addresses{};
        std::array<Task, 2> tasks;
        for (std::size_t index = 0; index < tasks.size(); ++index) {
            tasks[index].main_fiber = main_fiber;
            tasks[index].body = [&, index](Task& task) {
                std::array<int, 64> pattern{};
                for (std::size_t slot = 0; slot < pattern.size(); ++slot) {
                    pattern[slot] = static_cast<int>(slot * (index + 3));
                }
                // The frame, not a local's address: AddressSanitizer may keep
                // locals elsewhere.
                frame_addresses[index] =
                    reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
                for (int counter = 1; counter <= 3; ++counter) {
                    order += static_cast<char>('A' + index);
                    order += std::to_string(counter);
                    task.yield();
                }
                for (std::size_t slot = 0; slot < pattern.size(); ++slot) {
                    EXPECT_EQ(pattern[slot], static_cast<int>(slot * (index + 3)));
                }
            };
            tasks[index].create();
            ASSERT_NE(tasks[index].fiber, nullptr);
        }
        for (int round = 0; round < 4; ++round) {
            SwitchToFiber(tasks[0].fiber);
            SwitchToFiber(tasks[1].fiber);
        }
        EXPECT_EQ(order, "A1B1A2B2A3B3");
        EXPECT_TRUE(tasks[0].finished);
        EXPECT_TRUE(tasks[1].finished);

        // Each fiber ran near the top of a stack of its own: a whole fiber
        // stack away from the other, and off this thread's stack.
        const auto thread_stack = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const auto distance = [](std::uintptr_t a, std::uintptr_t b) {
            return a > b ? a - b : b - a;
        };
        EXPECT_GE(distance(frame_addresses[0], frame_addresses[1]), kDefaultStackSize);
        EXPECT_GE(distance(frame_addresses[0], thread_stack), kMiB);
        EXPECT_GE(distance(frame_addresses[1], thread_stack), kMiB);
        for (Task& task : tasks) {
            DeleteFiber(task.fiber);
        }
    });
}

// Switches to `fiber` from deeper down the stack than its caller.
[[gnu::noinline]] void switch_from_deeper_down(void* fiber) {
    std::array<volatile char, 512> below{};
    below[0] = 1;
    SwitchToFiber(fiber);
    below[1] = below[0];
}

// A switch to the running fiber stores its stack pointer before it loads
// one, so it resumes right where it is. A switch that loaded first would
// resume the fiber where it last switched away, deeper down its stack, in
// the return from its switch to the task: the code after that would run a
// second time.
TEST(Fiber, SwitchingToTheRunningFiberReturnsAtOnce) {
    on_fiber_thread([](void* main_fiber) {
        Task task;
        task.main_fiber = main_fiber;
        task.body = [](Task& /*self*/) {};
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        volatile int returns_from_the_task = 0;
        volatile bool switched_to_itself = false;
        switch_from_deeper_down(task.fiber);
        returns_from_the_task = returns_from_the_task + 1;
        if (!switched_to_itself) {
            switched_to_itself = true;
            SwitchToFiber(main_fiber);
        }
        EXPECT_EQ(returns_from_the_task, 1);
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

TEST(Fiber, OperationsThatCannotSucceedReturnNullWithTheReasonInErrno) {
    using NullAndErrno = std::pair<void*, int>;
    on_fiber_thread([](void* /*main_fiber*/) {
        errno = 0;
        EXPECT_EQ(result_and_errno(ConvertThreadToFiber(nullptr)), NullAndErrno(nullptr, EINVAL))
            << "the thread already is a fiber";
        EXPECT_EQ(result_and_errno(CreateFiber(SIZE_MAX, &Task::run, nullptr)),
                  NullAndErrno(nullptr, ENOMEM))
            << "no such stack";
        // Rounded up to pages without wrapping around, yet larger than any
        // 32-bit or 64-bit address space: the reason is the one mmap gives
        // (under Valgrind EINVAL, not the kernel's ENOMEM).
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        errno = 0;
        EXPECT_EQ(CreateFiber(SIZE_MAX - 2 * page, &Task::run, nullptr), nullptr);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(result_and_errno(CreateFiber(0, nullptr, nullptr)), NullAndErrno(nullptr, EINVAL))
            << "no start routine";
        EXPECT_EQ(result_and_errno(CreateFiberEx(0, 0, 0x2, &Task::run, nullptr)),
                  NullAndErrno(nullptr, EINVAL))
            << "an unknown flag";
    });
    std::thread([] {
        errno = 0;
        EXPECT_EQ(result_and_errno(ConvertFiberToThread()), std::make_pair(0, EINVAL))
            << "the thread is not a fiber";
        EXPECT_EQ(result_and_errno(ConvertThreadToFiberEx(nullptr, 0x2)),
                  NullAndErrno(nullptr, EINVAL))
            << "an unknown flag";
        EXPECT_NE(ConvertThreadToFiberEx(nullptr, 0), nullptr) << "after a failed conversion";
    }).join();
}

// The alignment that the ABI wants of the stack pointer at every call.
#if defined(__arm__) || defined(__s390x__)
constexpr std::uintptr_t kStackAlignment = 8;
#else
constexpr std::uintptr_t kStackAlignment = 16;
#endif

TEST(Fiber, StackIsAlignedAtEntry) {
    on_fiber_thread([](void* main_fiber) {
        std::string printed;
        std::uintptr_t stack_pointer = 1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& /*self*/) {
#if FIBER_TEST_PROBES
            stack_pointer = stack_pointer_before_call();
#else
            stack_pointer = 0;
#endif
#if defined(__x86_64__) || defined(__i386__)
            // Aligned SSE loads and stores of a stack array fault when the
            // stack is misaligned.
            alignas(16) std::array<float, 4> values = {1.5F, 2.5F, 3.5F, 4.5F};
            _mm_store_ps(values.data(),
                         _mm_mul_ps(_mm_load_ps(values.data()), _mm_load_ps(values.data())));
#else
            std::array<float, 4> values = {2.25F, 6.25F, 12.25F, 20.25F};
#endif
            // printf's handling of doubles is the classic victim.
            std::array<char, 64> text{};
            std::snprintf(text.data(), text.size(), "%.3f %.2f", 3.14159,
                          static_cast<double>(values[3]));
            printed = text.data();
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(stack_pointer % kStackAlignment, 0U);
        EXPECT_EQ(printed, "3.142 20.25");
        DeleteFiber(task.fiber);
    });
}

// What _Unwind_Backtrace returns for a walk that reached the end of the
// chain. libgcc's unwinder of the Arm EHABI ends every walk with
// _URC_FAILURE, at a thread's _start as at a fiber's entry: it finds nothing
// to unwind to.
#if defined(__arm__)
constexpr _Unwind_Reason_Code kEndOfTheChain = _URC_FAILURE;
#else
constexpr _Unwind_Reason_Code kEndOfTheChain = _URC_END_OF_STACK;
#endif

TEST(Fiber, BacktraceOnAFiberEndsAtItsEntry) {
    on_fiber_thread([](void* main_fiber) {
        int frames = 0;
        _Unwind_Reason_Code outcome = _URC_NO_REASON;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& /*self*/) { outcome = _Unwind_Backtrace(&count_frame, &frames); };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(outcome, kEndOfTheChain);
        EXPECT_GT(frames, 2);
        EXPECT_LT(frames, 16) << "the walk went past the fiber's entry";
        DeleteFiber(task.fiber);
    });
}

TEST(Fiber, GetCurrentFiberAndGetFiberDataNameTheRunningFiber) {
    int thread_data = 0;
    std::thread([&thread_data] {
        EXPECT_EQ(GetCurrentFiber(), nullptr) << "the thread is not a fiber";
        EXPECT_EQ(IsThreadAFiber(), 0);
        void* main_fiber = ConvertThreadToFiber(&thread_data);
        ASSERT_NE(main_fiber, nullptr);
        EXPECT_EQ(IsThreadAFiber(), 1);
        EXPECT_EQ(GetCurrentFiber(), main_fiber);
        EXPECT_EQ(GetFiberData(), &thread_data) << "kept for a converted thread too";

        void* seen_fiber = nullptr;
        void* seen_data = nullptr;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& /*self*/) {
            seen_fiber = GetCurrentFiber();
            seen_data = GetFiberData();
        };
        task.fiber = CreateFiber(0, &Task::run, &task);
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(seen_fiber, task.fiber);
        EXPECT_EQ(seen_data, &task) << "the parameter given to CreateFiber";
        EXPECT_EQ(GetCurrentFiber(), main_fiber);
        DeleteFiber(task.fiber);
    }).join();
}

TEST(Fiber, AThreadConvertsBackAndThenAgain) {
    std::thread([] {
        void* first = ConvertThreadToFiber(nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(ConvertFiberToThread(), 1);
        EXPECT_EQ(IsThreadAFiber(), 0);
        EXPECT_EQ(GetCurrentFiber(), nullptr);
        errno = 0;
        EXPECT_EQ(result_and_errno(ConvertFiberToThread()), std::make_pair(0, EINVAL))
            << "no longer a fiber";

        int data = 0;
        void* second = ConvertThreadToFiber(&data);
        ASSERT_NE(second, nullptr) << "a thread that converted back converts again";
        EXPECT_EQ(GetFiberData(), &data);
        // The fiber works as a converted thread's does.
        Task task;
        task.main_fiber = second;
        int runs = 0;
        task.body = [&runs](Task& self) {
            ++runs;
            self.yield();
            ++runs;
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(runs, 2);
        DeleteFiber(task.fiber);
        EXPECT_EQ(ConvertFiberToThread(), 1);
    }).join();
}

}  // namespace
