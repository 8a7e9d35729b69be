// The fiber layer on its own: fibers that move between threads.
#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cfenv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fiber_test.h"

namespace {

using test_support::current_exception_message;
using test_support::float_state;
using test_support::FloatState;
using test_support::kNoThreadEndOnAFiber;
using test_support::kSmallStack;
using test_support::kThreadsEndOnAFiber;
using test_support::mapping_at;
using test_support::on_fiber_thread;
using test_support::Task;

// Fibers that move between threads. Their checks read nothing thread-local
// of their own after a switch (a compiler may keep a thread-local address
// across a call): what a fiber compares with, the resuming thread writes into
// the fiber's Traveller before the switch.

// A fiber made on one thread, run and deleted on another: its stack goes to
// the cache of the thread that deleted it, which the next fiber of that size
// made there then runs on.
TEST(Migration, AStackGoesToTheCacheOfTheThreadThatDeletesTheFiber) {
    std::vector<Task> tasks;
    std::uintptr_t first_frame = 0;
    on_fiber_thread([&](void* main_fiber) {
        tasks.resize(1);
        tasks[0].main_fiber = main_fiber;
        tasks[0].body = [&first_frame](Task& self) {
            first_frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
            self.yield();
        };
        tasks[0].create(kSmallStack);
        SwitchToFiber(tasks[0].fiber);
    });
    std::uintptr_t next_frame = 0;
    on_fiber_thread([&](void* main_fiber) {
        DeleteFiber(tasks[0].fiber);
        Task next;
        next.main_fiber = main_fiber;
        next.body = [&next_frame](Task& /*self*/) {
            next_frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        };
        next.create(kSmallStack);
        SwitchToFiber(next.fiber);
        EXPECT_EQ(mapping_at(next_frame).begin, mapping_at(first_frame).begin)
            << "the next fiber of this thread runs on the stack it was given back";
        DeleteFiber(next.fiber);
    });
}

// A thread that ends inside a fiber it made leaves that fiber to be
// deleted from anywhere: nothing runs on its stack any more. Neither
// sanitizer can end a thread there yet.
TEST(Migration, AFiberThatItsThreadEndedInsideIsDeletedOnAnother) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "ThreadSanitizer aborts a pthread_exit on a fiber's stack, and "
                    "AddressSanitizer reports the thread's own end there as a stack use after "
                    "scope";
#endif
    if (!kThreadsEndOnAFiber) {
        GTEST_SKIP() << kNoThreadEndOnAFiber;
    }
    on_fiber_thread([](void* /*main_fiber*/) {
        void* ended_inside = nullptr;
        std::thread([&ended_inside] {
            ConvertThreadToFiber(nullptr);
            ended_inside = CreateFiber(
                0, [](void* /*parameter*/) { pthread_exit(nullptr); }, nullptr);
            SwitchToFiber(ended_inside);
        }).join();
        DeleteFiber(ended_inside);
        void* next = CreateFiber(
            0,
            [](void* back) {
                for (;;) {
                    SwitchToFiber(back);
                }
            },
            GetCurrentFiber());
        SwitchToFiber(next);
        DeleteFiber(next);
    });
}

// A fiber that a thread left inside a handler, resumed by another thread,
// is still inside it there, and leaves the other thread its own handler.
// The first thread waits meanwhile, so that the two states are apart.
TEST(Migration, AFiberHandlesItsExceptionOnTheThreadThatResumesIt) {
    Task task;
    std::string seen_by_the_fiber_on_the_second_thread;
    std::string seen_by_the_second_thread_in_its_handler;
    on_fiber_thread([&](void* first_main_fiber) {
        task.main_fiber = first_main_fiber;
        task.body = [&](Task& self) {
            try {
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
                self.yield();
                seen_by_the_fiber_on_the_second_thread = current_exception_message();
                self.yield();
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        on_fiber_thread([&](void* second_main_fiber) {
            task.main_fiber = second_main_fiber;
            try {
                throw std::logic_error("the second thread's");
            } catch (const std::exception&) {
                SwitchToFiber(task.fiber);
                seen_by_the_second_thread_in_its_handler = current_exception_message();
            }
            EXPECT_EQ(current_exception_message(), "none");
            SwitchToFiber(task.fiber);
            EXPECT_TRUE(task.finished);
            EXPECT_EQ(current_exception_message(), "none");
        });
        EXPECT_EQ(current_exception_message(), "none");
        DeleteFiber(task.fiber);
    });
    EXPECT_EQ(seen_by_the_fiber_on_the_second_thread, "the fiber's");
    EXPECT_EQ(seen_by_the_second_thread_in_its_handler, "the second thread's");
}

// Threads that take suspended fibers from a queue, resume each once, and put
// it back when it switches back to them.
constexpr std::size_t kPoolThreads = 4;
constexpr std::size_t kTravellers = 64;
constexpr int kHandOffs = 10'000;

// The rounding modes that mark whose floating-point control state a fiber
// runs with: each pool thread's, and each fiber's own that has the flag.
constexpr std::array<int, kPoolThreads> kRoundingModes = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD,
                                                          FE_TOWARDZERO};

struct Pool;

struct Traveller {
    Pool* pool = nullptr;
    std::size_t id = 0;
    bool keeps_float_state = false;
    void* fiber = nullptr;
    // Written by the thread that resumes the fiber, just before the switch:
    // its fiber, its kernel thread id, its control state, its mode's place in
    // kRoundingModes.
    void* resumed_by = nullptr;
    pid_t thread = 0;
    FloatState thread_state{};
    std::size_t thread_mode = 0;
    int hand_offs = 0;
    bool finished = false;
    std::string failure;  // the first check that failed
};

struct Pool {
    std::uint32_t traveller_index = FLS_OUT_OF_INDEXES;  // each fiber's Traveller
    std::uint32_t number_index = FLS_OUT_OF_INDEXES;     // its id + 1, without a callback
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Traveller*> queue;
    std::size_t travelling = kTravellers;

    // The next fiber to resume; null once every fiber has finished.
    Traveller* take() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !queue.empty() || travelling == 0; });
        if (queue.empty()) {
            return nullptr;
        }
        Traveller* next = queue.back();
        queue.pop_back();
        return next;
    }
    void give_back(Traveller* traveller) {
        const std::lock_guard lock(mutex);
        queue.insert(queue.begin(), traveller);
        changed.notify_one();
    }
    void finish_one() {
        const std::lock_guard lock(mutex);
        if (--travelling == 0) {
            changed.notify_all();
        }
    }
};

// Notes the first check that failed, with the hand-off it failed at.
void check(std::string& failure, bool passed, const char* what, int hand_off) {
    if (!passed && failure.empty()) {
        failure = std::string(what) + " after hand-off " + std::to_string(hand_off);
    }
}

// Locals that the compiler must keep in memory across a switch.
void keep_in_memory(const void* locals) { asm volatile("" : : "r"(locals) : "memory"); }

void WINAPI travel(void* parameter) {
    auto& traveller = *static_cast<Traveller*>(parameter);
    const Pool& pool = *traveller.pool;
    std::array<std::uint64_t, 32> locals{};
    for (std::size_t slot = 0; slot < locals.size(); ++slot) {
        locals[slot] = traveller.id * 1000 + slot;
    }
    keep_in_memory(locals.data());
    FlsSetValue(pool.traveller_index, &traveller);
    if (traveller.keeps_float_state) {
        std::fesetround(kRoundingModes[traveller.id % kRoundingModes.size()]);
    }
    const FloatState own_state = float_state();
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a number, not an address
    void* const number = reinterpret_cast<void*>(traveller.id + 1);
    FlsSetValue(pool.number_index, number);
    for (;;) {
        std::string& failure = traveller.failure;
        const int hand_off = traveller.hand_offs;
        check(failure, GetCurrentFiber() == traveller.fiber, "GetCurrentFiber", hand_off);
        check(failure, GetFiberData() == &traveller, "GetFiberData", hand_off);
        check(failure, gettid() == traveller.thread, "the thread that resumed it", hand_off);
        check(failure, FlsGetValue(pool.traveller_index) == &traveller, "its FLS value", hand_off);
        check(failure, FlsGetValue(pool.number_index) == number, "its FLS value without a callback",
              hand_off);
        keep_in_memory(locals.data());
        for (std::size_t slot = 0; slot < locals.size(); ++slot) {
            check(failure, locals[slot] == traveller.id * 1000 + slot, "its locals", hand_off);
        }
        // With the flag, its own state; without, the state that the thread's
        // fiber left as it switched here.
        check(failure,
              float_state() == (traveller.keeps_float_state ? own_state : traveller.thread_state),
              "its floating-point control state", hand_off);
        if (traveller.hand_offs == kHandOffs) {
            traveller.finished = true;
        } else if (!traveller.keeps_float_state) {
            // Another mode than the thread's, which the thread's fiber, with
            // the flag, must not find when it resumes.
            std::fesetround(kRoundingModes[(traveller.thread_mode + 1) % kRoundingModes.size()]);
        }
        SwitchToFiber(traveller.resumed_by);
    }
}

// One pool thread: its fiber keeps a control state and an FLS value of its
// own, which it checks each time a fiber switches back to it.
void run_pool_thread(Pool& pool, std::size_t mode, std::string& failure,
                     std::array<int, kPoolThreads>& markers) {
    void* self = ConvertThreadToFiber(nullptr);
    const int original_rounding = std::fegetround();
    std::fesetround(kRoundingModes[mode]);
    const FloatState own_state = float_state();
    FlsSetValue(pool.traveller_index, &markers[mode]);
    const pid_t thread = gettid();
    int resumed = 0;
    while (Traveller* traveller = pool.take()) {
        traveller->resumed_by = self;
        traveller->thread = thread;
        traveller->thread_state = own_state;
        traveller->thread_mode = mode;
        ++traveller->hand_offs;
        SwitchToFiber(traveller->fiber);
        ++resumed;
        check(failure, GetCurrentFiber() == self, "the pool thread's GetCurrentFiber", resumed);
        check(failure, FlsGetValue(pool.traveller_index) == &markers[mode],
              "the pool thread's FLS value", resumed);
        check(failure, float_state() == own_state, "the pool thread's control state", resumed);
        if (traveller->finished) {
            DeleteFiber(traveller->fiber);
            pool.finish_one();
        } else {
            pool.give_back(traveller);
        }
    }
    std::fesetround(original_rounding);
}

// What the callback of the pool's FLS index was called with.
std::mutex gone_mutex;
std::vector<void*> values_of_the_pool_gone;

void WINAPI note_pool_value(void* value) {
    const std::lock_guard lock(gone_mutex);
    values_of_the_pool_gone.push_back(value);
}

// Each fiber checks, after each of its hand-offs: that GetCurrentFiber and
// GetFiberData name it, that it runs on the thread that resumed it, its FLS
// values, its locals, and its floating-point control state: its own where
// it has FIBER_FLAG_FLOAT_SWITCH (every other fiber has), and where not,
// the one that the resuming thread's fiber, which has the flag, left. Each
// pool thread checks its own as fibers switch back. The fibers are made on a
// thread that is not a fiber, and deleted on the pool thread that they
// finish on, which runs their FLS callbacks; the pool threads' own run as
// they end.
TEST(Migration, FourThreadsPassSixtyFourFibersAmongThemselves) {
    Pool pool;
    pool.traveller_index = FlsAlloc(&note_pool_value);
    pool.number_index = FlsAlloc(nullptr);
    ASSERT_NE(pool.traveller_index, FLS_OUT_OF_INDEXES);
    ASSERT_NE(pool.number_index, FLS_OUT_OF_INDEXES);
    values_of_the_pool_gone.clear();
    std::vector<Traveller> travellers(kTravellers);
    for (std::size_t id = 0; id < travellers.size(); ++id) {
        Traveller& traveller = travellers[id];
        traveller.pool = &pool;
        traveller.id = id;
        traveller.keeps_float_state = id % 2 == 0;
        traveller.fiber = CreateFiberEx(0, 4 * kSmallStack,
                                        traveller.keeps_float_state ? FIBER_FLAG_FLOAT_SWITCH : 0,
                                        &travel, &traveller);
        ASSERT_NE(traveller.fiber, nullptr);
        pool.queue.push_back(&traveller);
    }
    std::array<std::string, kPoolThreads> thread_failures;
    std::array<int, kPoolThreads> markers{};
    std::vector<std::thread> threads;
    for (std::size_t mode = 0; mode < kPoolThreads; ++mode) {
        threads.emplace_back(
            [&, mode] { run_pool_thread(pool, mode, thread_failures[mode], markers); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Traveller& traveller : travellers) {
        EXPECT_EQ(traveller.failure, "") << "fiber " << traveller.id;
        EXPECT_TRUE(traveller.finished) << "fiber " << traveller.id;
    }
    for (std::size_t mode = 0; mode < kPoolThreads; ++mode) {
        EXPECT_EQ(thread_failures[mode], "") << "pool thread " << mode;
    }
    std::set<void*> expected_gone;
    for (Traveller& traveller : travellers) {
        expected_gone.insert(&traveller);
    }
    for (int& marker : markers) {
        expected_gone.insert(&marker);
    }
    EXPECT_EQ(std::set<void*>(values_of_the_pool_gone.begin(), values_of_the_pool_gone.end()),
              expected_gone);
    EXPECT_EQ(values_of_the_pool_gone.size(), kTravellers + kPoolThreads) << "once each";
    FlsFree(pool.traveller_index);
    FlsFree(pool.number_index);
}

}  // namespace
