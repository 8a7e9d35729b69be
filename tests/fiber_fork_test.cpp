// The fiber layer on its own: fork() while other threads use the layer.
#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "support/fiber_test.h"

namespace {

using test_support::choose_death_test_style;
using test_support::switch_back_for_ever;

// fork() while other threads use the layer. In the child only the forking
// thread is left; the others' fibers are what they were at the fork.

// The fibers of two threads that a fork then leaves behind: the first runs
// its own fiber, the second a fiber it made, after it had suspended another.
struct LeftBehind {
    void* own_running = nullptr;
    void* own_suspended = nullptr;
    void* created_running = nullptr;
    void* created_suspended = nullptr;
};

LeftBehind left_behind;
std::atomic<int> threads_to_leave_behind{0};
// Where the suspended fiber switches back to, and how often it has run.
std::atomic<void*> resumer{nullptr};
std::atomic<int> suspended_fiber_runs{0};

void wait_for_ever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void WINAPI switch_back_to_the_resumer(void* /*parameter*/) {
    for (;;) {
        ++suspended_fiber_runs;
        SwitchToFiber(resumer);
    }
}

void WINAPI note_and_wait(void* /*parameter*/) {
    --threads_to_leave_behind;
    wait_for_ever();
}

// Starts the two threads, and returns once both wait for good.
void start_threads_to_leave_behind() {
    threads_to_leave_behind = 2;
    std::thread([] {
        left_behind.own_running = ConvertThreadToFiber(nullptr);
        --threads_to_leave_behind;
        wait_for_ever();
    }).detach();
    std::thread([] {
        left_behind.own_suspended = ConvertThreadToFiber(nullptr);
        resumer = left_behind.own_suspended;
        left_behind.created_suspended = CreateFiber(0, &switch_back_to_the_resumer, nullptr);
        SwitchToFiber(left_behind.created_suspended);
        left_behind.created_running = CreateFiber(0, &note_and_wait, nullptr);
        SwitchToFiber(left_behind.created_running);
    }).detach();
    while (threads_to_leave_behind != 0) {
        std::this_thread::yield();
    }
}

struct ForkCase {
    const char* name;
    // What the child does with the fibers left behind.
    void (*act)(const LeftBehind& fibers);
    int exit_status;
    const char* message;
};

void PrintTo(const ForkCase& fork_case, std::ostream* out) { *out << fork_case.name; }

constexpr const char* kLeftBehind =
    "fiber: SwitchToFiber called with a fiber of a thread that fork\\(\\) left behind";

const ForkCase kForkCases[] = {
    {"SwitchToTheRunningOwnFiberOfAThreadLeftBehind",
     [](const LeftBehind& fibers) {
         ConvertThreadToFiber(nullptr);
         SwitchToFiber(fibers.own_running);
     },
     FIBER_FATAL_EXIT_STATUS, kLeftBehind},
    {"SwitchToTheSuspendedOwnFiberOfAThreadLeftBehind",
     [](const LeftBehind& fibers) {
         ConvertThreadToFiber(nullptr);
         SwitchToFiber(fibers.own_suspended);
     },
     FIBER_FATAL_EXIT_STATUS, kLeftBehind},
    {"SwitchToAFiberRunningOnAThreadLeftBehind",
     [](const LeftBehind& fibers) {
         ConvertThreadToFiber(nullptr);
         SwitchToFiber(fibers.created_running);
     },
     FIBER_FATAL_EXIT_STATUS, kLeftBehind},
    {"ResumeAFiberThatAThreadLeftBehindHadSuspended",
     [](const LeftBehind& fibers) {
         resumer = ConvertThreadToFiber(nullptr);
         SwitchToFiber(fibers.created_suspended);
         DeleteFiber(fibers.created_suspended);
         std::fprintf(stderr, "the suspended fiber ran %d times\n", suspended_fiber_runs.load());
     },
     0, "the suspended fiber ran 2 times"},
    // Deleted, each is gone: a switch to it finds a deleted fiber, and
    // its record and stack serve new fibers.
    {"DeleteTheFibersOfAThreadLeftBehind",
     [](const LeftBehind& fibers) {
         void* self = ConvertThreadToFiber(nullptr);
         for (void* fiber : {fibers.created_running, fibers.own_running, fibers.own_suspended}) {
             DeleteFiber(fiber);
         }
         for (int life = 0; life < 100; ++life) {
             void* fiber = CreateFiber(0, &switch_back_for_ever, self);
             SwitchToFiber(fiber);
             DeleteFiber(fiber);
         }
         SwitchToFiber(fibers.created_running);
     },
     FIBER_FATAL_EXIT_STATUS, "fiber: SwitchToFiber called with a deleted fiber"},
};

class Fork : public testing::TestWithParam<ForkCase> {};

// In a death test's process, which forks the child and ends as it ends.
TEST_P(Fork, LeavesTheFibersOfTheOtherThreadsBehind) {
    choose_death_test_style();
    const ForkCase& fork_case = GetParam();
    EXPECT_EXIT(
        {
            start_threads_to_leave_behind();
            const pid_t child = fork();
            if (child == 0) {
                fork_case.act(left_behind);
                std::exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        },
        testing::ExitedWithCode(fork_case.exit_status), fork_case.message);
}

INSTANTIATE_TEST_SUITE_P(Table, Fork, testing::ValuesIn(kForkCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A few calls of every kind, in a child of fork(): whether all succeeded.
bool a_few_calls_succeed() {
    const std::uint32_t index = FlsAlloc(nullptr);
    void* self = ConvertThreadToFiber(nullptr);
    void* fiber = self == nullptr ? nullptr : CreateFiber(0, &switch_back_for_ever, self);
    if (index == FLS_OUT_OF_INDEXES || fiber == nullptr || FlsSetValue(index, self) == 0) {
        return false;
    }
    SwitchToFiber(fiber);
    DeleteFiber(fiber);
    return FlsGetValue(index) == self && ConvertFiberToThread() != 0 && FlsFree(index) != 0;
}

// The exit status of `child`, or -1 where it has not ended within `limit`.
int exit_status_within(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

struct Churn {
    const char* name;
    // One step of what another thread keeps doing while this one forks.
    void (*step)();
};

void PrintTo(const Churn& churn, std::ostream* out) { *out << churn.name; }

const Churn kChurns[] = {
    {"FlsAllocAndFlsFree", [] { FlsFree(FlsAlloc(nullptr)); }},
    {"ThreadsThatConvertAndEnd",
     [] {
         std::thread([] {
             for (int conversion = 0; conversion < 100; ++conversion) {
                 ConvertThreadToFiber(nullptr);
                 ConvertFiberToThread();
             }
             ConvertThreadToFiber(nullptr);
         }).join();
     }},
};

class ForkUnderChurn : public testing::TestWithParam<Churn> {};

// Under emulation, where each fork takes far longer, a tenth as many.
TEST_P(ForkUnderChurn, NoChildHangs) {
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "Valgrind runs one thread at a time and checks memory, not this race; "
                        "the children's calls are checked under it by the Fork cases";
    }
#endif
    const int forks = FIBER_TEST_EMULATED ? 100 : 1000;
    std::atomic<bool> stop{false};
    std::thread churn([&stop, step = GetParam().step] {
        while (!stop) {
            step();
        }
    });
    std::string failure;
    for (int made = 0; made < forks && failure.empty(); ++made) {
        const pid_t child = fork();
        if (child == 0) {
            _exit(a_few_calls_succeed() ? 0 : 1);
        }
        const int status = exit_status_within(child, std::chrono::seconds(10));
        if (status != 0) {
            failure = "child " + std::to_string(made) +
                      (status < 0 ? " hung" : " ended with " + std::to_string(status));
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ForkUnderChurn, testing::ValuesIn(kChurns),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
