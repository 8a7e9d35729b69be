// The fiber layer on its own: fibers' records, as threads make, delete and hand them back.
#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "support/fiber_test.h"

namespace {

using test_support::kAddressSanitized;
using test_support::kMiB;
using test_support::kSmallStack;
using test_support::kThreadSanitized;
using test_support::process_memory;

// A fiber that notes its parameter, which points at the note, and hands
// control back for ever.
struct Visit {
    void* main_fiber = nullptr;
    const Visit* seen = nullptr;
};

void WINAPI note_the_visit(void* parameter) {
    auto* visit = static_cast<Visit*>(parameter);
    visit->seen = visit;
    for (;;) {
        SwitchToFiber(visit->main_fiber);
    }
}

// Threads that make, run and delete many fibers at once, then end and hand
// their records back, round after round: no handle ever belongs to two
// fibers alive at once, and each fiber runs with its own parameter.
TEST(Fiber, ThreadsMakeAndDeleteFibersAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    constexpr std::size_t kFibersPerThread = 150;
    std::mutex mutex;
    std::set<void*> alive;
    std::atomic<int> shared_handles{0};
    std::atomic<int> wrong_parameters{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int index = 0; index < kThreads; ++index) {
            threads.emplace_back([&] {
                std::vector<Visit> visits(kFibersPerThread, Visit{ConvertThreadToFiber(nullptr)});
                std::vector<void*> fibers;
                for (Visit& visit : visits) {
                    void* fiber = CreateFiberEx(0, kSmallStack, FIBER_FLAG_FLOAT_SWITCH,
                                                &note_the_visit, &visit);
                    ASSERT_NE(fiber, nullptr);
                    const std::lock_guard lock(mutex);
                    shared_handles += alive.insert(fiber).second ? 0 : 1;
                    fibers.push_back(fiber);
                }
                for (std::size_t made = 0; made < fibers.size(); ++made) {
                    SwitchToFiber(fibers[made]);
                    wrong_parameters += visits[made].seen == &visits[made] ? 0 : 1;
                }
                for (void* fiber : fibers) {
                    {
                        const std::lock_guard lock(mutex);
                        alive.erase(fiber);
                    }
                    DeleteFiber(fiber);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(shared_handles, 0);
    EXPECT_EQ(wrong_parameters, 0);
}

// What one of ThreadsThatEndGiveBackWhatTheyTook's threads does: it
// converts, runs a fiber of its own on a stack of its own, stores a value
// of fiber-local storage and ends.
void convert_run_a_fiber_and_end(std::uint32_t index) {
    Visit visit{ConvertThreadToFiber(nullptr)};
    void* fiber = CreateFiberEx(0, kSmallStack, FIBER_FLAG_FLOAT_SWITCH, &note_the_visit, &visit);
    ASSERT_NE(fiber, nullptr);
    SwitchToFiber(fiber);
    DeleteFiber(fiber);
    FlsSetValue(index, &visit);
}

// Each thread that ends hands back the records, the stacks and the block of
// values that it took: once the first threads have come and gone, a
// hundred thousand more, a few at a time, grow the process by less than
// 1 MiB.
TEST(Fiber, ThreadsThatEndGiveBackWhatTheyTook) {
    if (kAddressSanitized) {
        GTEST_SKIP() << "AddressSanitizer keeps what the threads free in its quarantine, which "
                        "grows the process by itself";
    }
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "Memcheck keeps what the threads free in its queue of freed blocks, "
                        "which grows the process by itself";
    }
#endif
    if (FIBER_TEST_EMULATED) {
        GTEST_SKIP() << "qemu-user keeps memory of every thread that has run, 280 KiB of each "
                        "on AArch64";
    }
    constexpr int kThreadsAtOnce = 2;
    // Under ThreadSanitizer a thread costs many times as much; ten thousand
    // that each kept their records would still grow the process by 20 MiB.
    constexpr int kThreads = kThreadSanitized ? 10'000 : 100'000;
    constexpr int kFirstThreads = 1'000;
    const std::uint32_t index = FlsAlloc(nullptr);
    ASSERT_NE(index, FLS_OUT_OF_INDEXES);
    const auto run_threads = [index](int count) {
        for (int started = 0; started < count; started += kThreadsAtOnce) {
            std::array<std::thread, kThreadsAtOnce> threads;
            for (std::thread& thread : threads) {
                thread = std::thread(&convert_run_a_fiber_and_end, index);
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    };
    // The first threads fill the C library's cache of thread stacks and
    // the layer's first chunks, which stay.
    run_threads(kFirstThreads);
    const std::uint64_t before = process_memory(getpid()).resident;
    run_threads(kThreads);
    const std::uint64_t after = process_memory(getpid()).resident;
    EXPECT_LT(after, before + kMiB) << "grew by " << (after - before) / 1024 << " KiB";
    FlsFree(index);
}

}  // namespace
