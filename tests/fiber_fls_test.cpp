// The fiber layer on its own: fiber-local storage and its callbacks.
#include "fiber/fiber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fiber_test.h"

namespace {

using test_support::choose_death_test_style;
using test_support::kNoThreadEndOnAFiber;
using test_support::kSmallStack;
using test_support::kThreadsEndOnAFiber;
using test_support::on_fiber_thread;
using test_support::result_and_errno;
using test_support::Task;
using test_support::text;

std::string text_at(void* value) {
    return value == nullptr ? "(null)" : static_cast<const char*>(value);
}

// What the callbacks of note_value were called with since the last take.
std::mutex noted_mutex;
std::vector<std::string> noted_values;

void WINAPI note_value(void* value) {
    const std::lock_guard lock(noted_mutex);
    noted_values.push_back(text_at(value));
}

std::vector<std::string> take_noted_values() {
    const std::lock_guard lock(noted_mutex);
    std::vector<std::string> taken = std::exchange(noted_values, {});
    std::sort(taken.begin(), taken.end());
    return taken;
}

// An index whose callback notes each value, freed at the end of the scope.
struct NotedIndex {
    std::uint32_t index = FlsAlloc(&note_value);

    NotedIndex() { take_noted_values(); }
    NotedIndex(const NotedIndex&) = delete;
    NotedIndex& operator=(const NotedIndex&) = delete;
    ~NotedIndex() { FlsFree(index); }
};

TEST(FiberLocalStorage, EachFiberAndEachThreadHasValuesOfItsOwn) {
    const NotedIndex noted;
    ASSERT_NE(noted.index, FLS_OUT_OF_INDEXES);
    std::vector<std::string> seen;
    std::thread([&] {
        const auto note = [&seen, &noted](const char* who) {
            seen.push_back(std::string(who) + ": " + text_at(FlsGetValue(noted.index)));
        };
        note("plain thread, before any value");
        FlsSetValue(noted.index, text("thread"));
        std::thread([&] {
            note("another thread");
            FlsSetValue(noted.index, text("another"));
        }).join();
        note("plain thread");
        void* main_fiber = ConvertThreadToFiber(nullptr);
        std::array<Task, 2> tasks;
        for (std::size_t index = 0; index < tasks.size(); ++index) {
            tasks[index].main_fiber = main_fiber;
            tasks[index].body = [&, index](Task& self) {
                note("fiber, before any value");
                FlsSetValue(noted.index, text(index == 0 ? "first fiber" : "second fiber"));
                self.yield();
                note("fiber");
            };
            tasks[index].create();
            ASSERT_NE(tasks[index].fiber, nullptr);
            SwitchToFiber(tasks[index].fiber);
        }
        note("converted thread");
        for (Task& task : tasks) {
            SwitchToFiber(task.fiber);
        }
        for (Task& task : tasks) {
            DeleteFiber(task.fiber);
        }
        ConvertFiberToThread();
        note("converted back");
        FlsSetValue(noted.index, nullptr);
    }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "plain thread, before any value: (null)",
                        "another thread: (null)",
                        "plain thread: thread",
                        "fiber, before any value: (null)",
                        "fiber, before any value: (null)",
                        "converted thread: thread",
                        "fiber: first fiber",
                        "fiber: second fiber",
                        "converted back: thread",
                    }));
    EXPECT_EQ(take_noted_values(),
              (std::vector<std::string>{"another", "first fiber", "second fiber"}));
}

// A fiber on a record and a stack that a deleted fiber with values left
// starts with none, and so does a thread's fiber on a record that a thread
// which converted back gave up.
TEST(FiberLocalStorage, AFiberOnAReusedRecordStartsWithoutValues) {
    const NotedIndex noted;
    std::vector<std::string> seen;
    on_fiber_thread([&](void* main_fiber) {
        for (int round = 0; round < 3; ++round) {
            Task task;
            task.main_fiber = main_fiber;
            task.body = [&](Task& /*self*/) {
                seen.push_back(text_at(FlsGetValue(noted.index)));
                FlsSetValue(noted.index, text("left behind"));
            };
            task.create();
            ASSERT_NE(task.fiber, nullptr);
            SwitchToFiber(task.fiber);
            DeleteFiber(task.fiber);
        }
    });
    std::thread([&] {
        for (int round = 0; round < 3; ++round) {
            ConvertThreadToFiber(nullptr);
            seen.push_back(text_at(FlsGetValue(noted.index)));
            FlsSetValue(noted.index, text("kept by the thread"));
            ConvertFiberToThread();
            FlsSetValue(noted.index, nullptr);
        }
    }).join();
    EXPECT_EQ(seen, std::vector<std::string>(6, "(null)"));
}

// An index freed and allocated again holds null in every fiber, even where
// it held a value before.
TEST(FiberLocalStorage, AnIndexAllocatedAgainHoldsNull) {
    on_fiber_thread([](void* main_fiber) {
        const std::uint32_t first = FlsAlloc(nullptr);
        ASSERT_NE(first, FLS_OUT_OF_INDEXES);
        std::uint32_t again = FLS_OUT_OF_INDEXES;
        void* seen_by_fiber = text("not read");
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            FlsSetValue(first, text("fiber"));
            self.yield();
            seen_by_fiber = FlsGetValue(again);
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        FlsSetValue(first, text("thread"));
        ASSERT_EQ(FlsFree(first), 1);
        again = FlsAlloc(nullptr);
        EXPECT_EQ(again, first) << "the lowest free index";
        EXPECT_EQ(FlsGetValue(again), nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(seen_by_fiber, nullptr);
        DeleteFiber(task.fiber);
        FlsFree(again);
    });
}

TEST(FiberLocalStorage, FlsAllocRunsOutOfIndexes) {
    std::vector<std::uint32_t> indexes;
    for (std::uint32_t index = FlsAlloc(nullptr); index != FLS_OUT_OF_INDEXES;
         index = FlsAlloc(nullptr)) {
        indexes.push_back(index);
    }
    EXPECT_EQ(errno, EAGAIN);
    // Every index but 0 is the program's; GoogleTest takes none.
    EXPECT_EQ(indexes.size(), std::size_t{FLS_MAXIMUM_AVAILABLE} - 1);
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), 0U), 0);
    std::vector<std::uint32_t> sorted = indexes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "all distinct";
    ASSERT_FALSE(indexes.empty());
    ASSERT_EQ(FlsFree(indexes[7 % indexes.size()]), 1);
    EXPECT_EQ(FlsAlloc(nullptr), indexes[7 % indexes.size()]);
    for (const std::uint32_t index : indexes) {
        EXPECT_EQ(FlsFree(index), 1);
    }
}

TEST(FiberLocalStorage, AnIndexNotAllocatedFailsWithEinval) {
    const std::uint32_t freed = FlsAlloc(nullptr);
    ASSERT_NE(freed, FLS_OUT_OF_INDEXES);
    ASSERT_EQ(FlsFree(freed), 1);
    for (const std::uint32_t index :
         {freed, std::uint32_t{0}, std::uint32_t{FLS_MAXIMUM_AVAILABLE}, FLS_OUT_OF_INDEXES}) {
        errno = 0;
        EXPECT_EQ(result_and_errno(FlsSetValue(index, text("value"))), std::make_pair(0, EINVAL))
            << index;
        errno = 0;
        EXPECT_EQ(result_and_errno(FlsGetValue(index)), std::make_pair<void*>(nullptr, EINVAL))
            << index;
        errno = 0;
        EXPECT_EQ(result_and_errno(FlsFree(index)), std::make_pair(0, EINVAL)) << index;
    }
}

// Lets a thread run a part, and then wait until the test lets it go on.
class Gate {
public:
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// When the callbacks of an index run, and for which values: each case runs
// with an index whose callback notes the values it is called with, and
// frees that index after the case; `noted` are the values noted, sorted.
struct CallbackCase {
    const char* name;
    void (*act)(std::uint32_t index);
    std::vector<std::string> noted;
};

void PrintTo(const CallbackCase& callback_case, std::ostream* out) { *out << callback_case.name; }

// Fibers of this thread that store a value each, suspended in the middle.
std::vector<Task> fibers_with_values(void* main_fiber, std::uint32_t index,
                                     const std::vector<const char*>& values) {
    std::vector<Task> tasks(values.size());
    auto value = values.begin();
    for (Task& task : tasks) {
        task.main_fiber = main_fiber;
        task.body = [index, stored = *value++](Task& self) {
            FlsSetValue(index, text(stored));
            self.yield();
        };
        task.create();
        SwitchToFiber(task.fiber);
    }
    return tasks;
}

void delete_fibers_and_values(std::uint32_t index) {
    on_fiber_thread([index](void* main_fiber) {
        std::vector<Task> tasks = fibers_with_values(main_fiber, index, {"first", "second"});
        // A value of null and an index without a callback get none.
        const std::uint32_t without_callback = FlsAlloc(nullptr);
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& /*self*/) {
            FlsSetValue(index, text("set, then cleared"));
            FlsSetValue(index, nullptr);
            FlsSetValue(without_callback, text("no callback"));
        };
        task.create();
        SwitchToFiber(task.fiber);
        DeleteFiber(task.fiber);
        for (Task& each : tasks) {
            DeleteFiber(each.fiber);
        }
        FlsFree(without_callback);
    });
}

// Made on one thread, run there and deleted on the next: the values go with
// the fiber, and its callbacks run where it is deleted.
void delete_on_another_thread(std::uint32_t index) {
    std::vector<Task> tasks;
    on_fiber_thread([&](void* main_fiber) {
        tasks = fibers_with_values(main_fiber, index, {"made elsewhere"});
    });
    std::thread([&] { DeleteFiber(tasks[0].fiber); }).join();
}

void end_a_plain_thread(std::uint32_t index) {
    std::thread([index] { FlsSetValue(index, text("plain thread")); }).join();
}

void end_a_converted_thread(std::uint32_t index) {
    std::thread([index] {
        FlsSetValue(index, text("stored before converting"));
        ConvertThreadToFiber(nullptr);
    }).join();
    std::thread([index] {
        ConvertThreadToFiber(nullptr);
        FlsSetValue(index, text("stored after converting"));
    }).join();
}

void end_a_thread_that_converted_back(std::uint32_t index) {
    std::thread([index] {
        ConvertThreadToFiber(nullptr);
        FlsSetValue(index, text("stored while a fiber"));
        ConvertFiberToThread();
    }).join();
}

// The values noted so far, sorted, left for the test to take.
std::vector<std::string> peek_noted_values() {
    const std::lock_guard lock(noted_mutex);
    std::vector<std::string> values = noted_values;
    std::sort(values.begin(), values.end());
    return values;
}

// A thread ends through pthread_exit on a fiber that it made, with a value
// in its own fiber and one in a suspended fiber: the running fiber's and
// its own values get their callbacks then, the suspended fiber's as it is
// deleted later, and the fiber it ended on, deleted on another thread,
// runs none again. A plain pthread, whose end a std::thread's would skip.
struct EndOnAFiber {
    std::uint32_t index = 0;
    std::vector<Task> suspended;
    Task ender;
};

void* convert_and_end_on_a_fiber(void* parameter) {
    auto& ending = *static_cast<EndOnAFiber*>(parameter);
    void* main_fiber = ConvertThreadToFiber(nullptr);
    FlsSetValue(ending.index, text("the thread's own"));
    ending.suspended = fibers_with_values(main_fiber, ending.index, {"suspended"});
    ending.ender.main_fiber = main_fiber;
    ending.ender.body = [&ending](Task& /*self*/) {
        FlsSetValue(ending.index, text("the fiber it ended on"));
        pthread_exit(nullptr);
    };
    ending.ender.create();
    SwitchToFiber(ending.ender.fiber);
    return nullptr;
}

void end_a_thread_on_a_fiber_it_made(std::uint32_t index) {
    EndOnAFiber ending;
    ending.index = index;
    pthread_t thread{};
    ASSERT_EQ(pthread_create(&thread, nullptr, &convert_and_end_on_a_fiber, &ending), 0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(peek_noted_values(),
              (std::vector<std::string>{"the fiber it ended on", "the thread's own"}));
    DeleteFiber(ending.suspended[0].fiber);
    DeleteFiber(ending.ender.fiber);
}

// Suspended fibers of a thread that waits, a plain thread that waits, and a
// fiber of a thread that has ended: FlsFree reaches the values of each, and
// neither their deletion nor their threads' end runs a callback again.
void free_the_index(std::uint32_t index) {
    Gate stored;
    Gate freed;
    std::vector<Task> tasks;
    std::thread fiber_thread([&] {
        void* main_fiber = ConvertThreadToFiber(nullptr);
        tasks = fibers_with_values(main_fiber, index, {"suspended fiber", "another fiber"});
        stored.open();
        freed.wait();
        for (Task& task : tasks) {
            DeleteFiber(task.fiber);
        }
    });
    stored.wait();
    Gate plain_stored;
    std::thread plain([&] {
        FlsSetValue(index, text("waiting plain thread"));
        plain_stored.open();
        freed.wait();
    });
    plain_stored.wait();
    std::vector<Task> orphans;
    std::thread([&] {
        void* main_fiber = ConvertThreadToFiber(nullptr);
        FlsSetValue(index, text("ended thread's fiber"));
        orphans = fibers_with_values(main_fiber, index, {"orphaned fiber"});
    }).join();

    FlsFree(index);
    EXPECT_EQ(peek_noted_values(),
              (std::vector<std::string>{"another fiber", "ended thread's fiber", "orphaned fiber",
                                        "suspended fiber", "waiting plain thread"}));
    freed.open();
    fiber_thread.join();
    plain.join();
    DeleteFiber(orphans[0].fiber);
}

// A callback that stores a value anew as its thread ends is called again
// for that value.
std::uint32_t restored_index = FLS_OUT_OF_INDEXES;

void WINAPI note_and_store_again(void* value) {
    note_value(value);
    if (text_at(value) == "first value") {
        FlsSetValue(restored_index, text("stored by the callback"));
    }
}

void store_anew_in_a_callback(std::uint32_t /*index*/) {
    restored_index = FlsAlloc(&note_and_store_again);
    std::thread([] { FlsSetValue(restored_index, text("first value")); }).join();
    FlsFree(restored_index);
}

// A callback that FlsFree runs may call FlsFree and FlsAlloc itself.
std::uint32_t index_freed_by_a_callback = FLS_OUT_OF_INDEXES;

void WINAPI note_and_free_another(void* value) {
    note_value(value);
    FlsFree(index_freed_by_a_callback);
    FlsFree(FlsAlloc(nullptr));
}

void free_indexes_in_a_callback(std::uint32_t /*index*/) {
    const std::uint32_t outer = FlsAlloc(&note_and_free_another);
    index_freed_by_a_callback = FlsAlloc(&note_value);
    on_fiber_thread([outer](void* main_fiber) {
        Task task;
        task.main_fiber = main_fiber;
        task.body = [outer](Task& self) {
            FlsSetValue(outer, text("outer"));
            FlsSetValue(index_freed_by_a_callback, text("inner"));
            self.yield();
        };
        task.create();
        SwitchToFiber(task.fiber);
        FlsFree(outer);
        DeleteFiber(task.fiber);
    });
}

const CallbackCase kCallbackCases[] = {
    {"DeleteFiberRunsThemForTheValuesOfTheFiber", &delete_fibers_and_values, {"first", "second"}},
    {"DeleteFiberOnAnotherThread", &delete_on_another_thread, {"made elsewhere"}},
    {"APlainThreadsEnd", &end_a_plain_thread, {"plain thread"}},
    {"AConvertedThreadsEnd",
     &end_a_converted_thread,
     {"stored after converting", "stored before converting"}},
    {"TheEndOfAThreadThatConvertedBack",
     &end_a_thread_that_converted_back,
     {"stored while a fiber"}},
    {"AThreadsEndOnAFiberItMade",
     &end_a_thread_on_a_fiber_it_made,
     {"suspended", "the fiber it ended on", "the thread's own"}},
    {"FlsFreeReachesEveryFiberAndThread",
     &free_the_index,
     {"another fiber", "ended thread's fiber", "orphaned fiber", "suspended fiber",
      "waiting plain thread"}},
    {"AValueStoredAnewByACallback",
     &store_anew_in_a_callback,
     {"first value", "stored by the callback"}},
    {"ACallbackThatFreesIndexes", &free_indexes_in_a_callback, {"inner", "outer"}},
};

class FlsCallback : public testing::TestWithParam<CallbackCase> {};

TEST_P(FlsCallback, RunsOnceForEachValue) {
    const CallbackCase& callback_case = GetParam();
    if (callback_case.act == &end_a_thread_on_a_fiber_it_made && !kThreadsEndOnAFiber) {
        GTEST_SKIP() << kNoThreadEndOnAFiber;
    }
    {
        const NotedIndex noted;
        ASSERT_NE(noted.index, FLS_OUT_OF_INDEXES);
        callback_case.act(noted.index);
    }
    EXPECT_EQ(take_noted_values(), callback_case.noted);
}

INSTANTIATE_TEST_SUITE_P(Table, FlsCallback, testing::ValuesIn(kCallbackCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// How the process ends, and the callbacks that say their values as it does.
struct ProcessEnd {
    const char* name;
    void (*act)();
    int signal;  // that kills the process; 0 where it exits with status 0
    const char* said;
};

void PrintTo(const ProcessEnd& process_end, std::ostream* out) { *out << process_end.name; }

std::uint32_t said_index = FLS_OUT_OF_INDEXES;

void WINAPI say_value(void* value) {
    const std::string line = "callback: " + text_at(value) + "\n";
    EXPECT_EQ(write(STDERR_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Ends the process with `end` on a fiber that this thread made, once the
// thread's own fiber and a suspended fiber each hold a value.
template <void (*end)()>
void end_on_a_created_fiber() {
    void* main_fiber = ConvertThreadToFiber(nullptr);
    FlsSetValue(said_index, text("the thread's own"));
    // Never deleted, as the process ends first.
    static std::vector<Task> suspended = fibers_with_values(main_fiber, said_index, {"suspended"});
    static Task ender;
    ender.main_fiber = main_fiber;
    ender.body = [](Task& /*self*/) {
        FlsSetValue(said_index, text("the running fiber's"));
        end();
    };
    ender.create();
    SwitchToFiber(ender.fiber);
}

void exit_with_0() { std::exit(0); }
void exit_at_once() { _exit(0); }

const ProcessEnd kProcessEnds[] = {
    {"ExitOnACreatedFiber", &end_on_a_created_fiber<&exit_with_0>, 0,
     "callback: the running fiber's\ncallback: the thread's own\n"},
    {"ExitOnTheThreadsOwnFiber",
     [] {
         void* main_fiber = ConvertThreadToFiber(nullptr);
         FlsSetValue(said_index, text("the thread's own"));
         static std::vector<Task> suspended =
             fibers_with_values(main_fiber, said_index, {"suspended"});
         std::exit(0);
     },
     0, "callback: the thread's own\n"},
    {"ExitOnAPlainThread",
     [] {
         FlsSetValue(said_index, text("the plain thread's"));
         std::exit(0);
     },
     0, "callback: the plain thread's\n"},
    {"UnderscoreExitRunsNone", &end_on_a_created_fiber<&exit_at_once>, 0, ""},
    {"AbortRunsNone", &end_on_a_created_fiber<&std::abort>, SIGABRT, ""},
};

class FlsAtTheProcessEndDeathTest : public testing::TestWithParam<ProcessEnd> {};

// At exit, the calling thread's running fiber's values and its own get
// their callbacks, after the program's destructors; at _exit and abort,
// none.
TEST_P(FlsAtTheProcessEndDeathTest, RunsTheCallbacksOfTheCallingThread) {
    choose_death_test_style();
    const ProcessEnd& process_end = GetParam();
    const auto said =
        process_end.said[0] == '\0'
            ? testing::Matcher<const std::string&>(testing::Not(testing::HasSubstr("callback")))
            : testing::Matcher<const std::string&>(testing::HasSubstr(process_end.said));
    const auto act = [&process_end] {
        said_index = FlsAlloc(&say_value);
        std::thread(process_end.act).join();
    };
    if (process_end.signal == 0) {
        EXPECT_EXIT(act(), testing::ExitedWithCode(0), said);
    } else {
        EXPECT_EXIT(act(), testing::KilledBySignal(process_end.signal), said);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FlsAtTheProcessEndDeathTest, testing::ValuesIn(kProcessEnds),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Threads delete their fibers, each with a value, while another thread
// frees the index: every value gets its callback exactly once, from one
// side or the other.
std::atomic<std::uintptr_t> sum_of_values_gone{0};
std::atomic<int> values_gone{0};

void WINAPI count_value_gone(void* value) {
    sum_of_values_gone += reinterpret_cast<std::uintptr_t>(value);
    ++values_gone;
}

struct ValueToStore {
    void* main_fiber = nullptr;
    std::uint32_t index = 0;
    std::uintptr_t value = 0;
};

void WINAPI store_and_switch_back(void* parameter) {
    const auto& stored = *static_cast<const ValueToStore*>(parameter);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a number to count, not an address
    FlsSetValue(stored.index, reinterpret_cast<void*>(stored.value));
    for (;;) {
        SwitchToFiber(stored.main_fiber);
    }
}

TEST(FiberLocalStorage, FlsFreeAndDeleteFiberAtOnceRunEachCallbackOnce) {
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kFibersPerThread = 100;
    constexpr std::size_t kValues = kThreads * kFibersPerThread;
    for (int round = 0; round < 10; ++round) {
        sum_of_values_gone = 0;
        values_gone = 0;
        const std::uint32_t index = FlsAlloc(&count_value_gone);
        ASSERT_NE(index, FLS_OUT_OF_INDEXES);
        std::atomic<std::size_t> ready{0};
        Gate go;
        std::vector<std::thread> threads;
        for (std::size_t thread = 0; thread < kThreads; ++thread) {
            threads.emplace_back([&, thread] {
                void* main_fiber = ConvertThreadToFiber(nullptr);
                std::vector<ValueToStore> values(kFibersPerThread);
                std::vector<void*> fibers;
                for (std::size_t made = 0; made < kFibersPerThread; ++made) {
                    values[made] = {main_fiber, index, thread * kFibersPerThread + made + 1};
                    fibers.push_back(
                        CreateFiberEx(0, kSmallStack, 0, &store_and_switch_back, &values[made]));
                    SwitchToFiber(fibers.back());
                }
                ++ready;
                go.wait();
                for (void* fiber : fibers) {
                    DeleteFiber(fiber);
                }
            });
        }
        while (ready < kThreads) {
            std::this_thread::yield();
        }
        go.open();
        EXPECT_EQ(FlsFree(index), 1);
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(values_gone, kValues);
        EXPECT_EQ(sum_of_values_gone, kValues * (kValues + 1) / 2);
    }
}

}  // namespace
