// The fiber layer on its own, on whichever backend the build selected.
#include "fiber/fiber.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#if FIBER_TEST_PROBES
#include "probes/probes.h"
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kDefaultStackSize = FIBER_DEFAULT_STACK_SIZE;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif

// Death tests fork; where the test runs natively, the child then runs the
// test executable anew, which is safe with threads about.
void choose_death_test_style() {
    GTEST_FLAG_SET(death_test_style, FIBER_TEST_EMULATED ? "fast" : "threadsafe");
}

// Runs `body` on a thread of its own that has been converted into a fiber,
// so that no test inherits another's conversion.
void on_fiber_thread(const std::function<void(void* main_fiber)>& body,
                     std::uint32_t flags = FIBER_FLAG_FLOAT_SWITCH) {
    std::thread thread([&body, flags] {
        void* main_fiber = ConvertThreadToFiberEx(nullptr, flags);
        ASSERT_NE(main_fiber, nullptr);
        body(main_fiber);
    });
    thread.join();
}

// A fiber that runs `body` and then hands control back to `main_fiber` for
// good, since a start routine must never return.
struct Task {
    std::function<void(Task&)> body;
    void* main_fiber = nullptr;
    void* fiber = nullptr;
    bool finished = false;

    void create(std::size_t stack_size = 0, std::uint32_t flags = FIBER_FLAG_FLOAT_SWITCH) {
        fiber = CreateFiberEx(0, stack_size, flags, &Task::run, this);
    }
    void yield() const { SwitchToFiber(main_fiber); }

    static void WINAPI run(void* parameter) {
        auto& task = *static_cast<Task*>(parameter);
        task.body(task);
        task.finished = true;
        for (;;) {
            task.yield();
        }
    }
};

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

// What a call that fails returns, and errno after it.
template <typename Result>
std::pair<Result, int> result_and_errno(Result result) {
    return {result, errno};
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

// A line of /proc/self/maps: an address range and its permissions.
struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string permissions;  // such as "rw-p"
};

std::vector<Mapping> mappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<Mapping> result;
    for (std::string line; std::getline(maps, line);) {
        Mapping mapping;
        char dash = 0;
        std::istringstream fields(line);
        fields >> std::hex >> mapping.begin >> dash >> mapping.end >> mapping.permissions;
        result.push_back(mapping);
    }
    return result;
}

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); }

// Whether mappings[at] has the shape of a fiber stack: read-write, right
// above a guard page. Other mappings come and go as the test runs, made by
// the C library or by a tool that watches the test (AddressSanitizer's fake
// stacks, Valgrind's translated code, ThreadSanitizer's shadow, some of
// which has a stack's size, and its own memory, which it maps into ranges
// that the layer has just unmapped), but none has that shape.
bool is_a_stack(const std::vector<Mapping>& mappings, std::size_t at) {
    if (at == 0 || mappings[at].permissions != "rw-p") {
        return false;
    }
    const Mapping& below = mappings[at - 1];
    return below.permissions == "---p" && below.end == mappings[at].begin &&
           below.end - below.begin == page_size();
}

// Counts the stacks of the default size.
std::size_t default_stack_count() {
    const std::vector<Mapping> all = mappings();
    std::size_t count = 0;
    for (std::size_t at = 0; at < all.size(); ++at) {
        if (is_a_stack(all, at) && all[at].end - all[at].begin == kDefaultStackSize) {
            ++count;
        }
    }
    return count;
}

// The mapping that holds `address`; empty permissions where none does.
Mapping mapping_at(std::uintptr_t address) {
    for (const Mapping& mapping : mappings()) {
        if (address >= mapping.begin && address < mapping.end) {
            return mapping;
        }
    }
    return {};
}

// Whether a stack still holds `frame`.
bool stack_is_mapped(std::uintptr_t frame) {
    const std::vector<Mapping> all = mappings();
    for (std::size_t at = 0; at < all.size(); ++at) {
        if (frame >= all[at].begin && frame < all[at].end) {
            return is_a_stack(all, at);
        }
    }
    return false;
}

// qemu-user fits a 32-bit guest into address space that it reserves for it
// beforehand, and makes the guest's /proc/self/maps up from its own: there
// an inaccessible page at the edge of what the guest has mapped goes
// missing, and neighbouring mappings of the guest may show as one. Which
// page that is depends on where qemu put the guest, which moves with the
// size of the executable: a test that reads guard pages there passes on one
// build and fails on the next, so none runs.
#define SKIP_WHERE_MAPPINGS_SHOW_MERGED()                                                   \
    if (FIBER_TEST_EMULATED && sizeof(void*) == 4) {                                        \
        GTEST_SKIP() << "qemu-user's /proc/self/maps for a 32-bit guest hides guard pages " \
                        "and merges mappings";                                              \
    }

// The caps of a thread's stack cache: at most this many stacks, and at most
// this many bytes, each stack counted at its full size.
constexpr std::size_t kCachedStacks = 16;
constexpr std::size_t kCachedBytes = 4 * kDefaultStackSize;
constexpr std::size_t kCachedDefaultStacks = kCachedBytes / kDefaultStackSize;

// Fibers that have run until they noted their frame, and wait there.
struct Suspended {
    std::vector<Task> tasks;
    std::vector<std::uintptr_t> frames;

    // One fiber for each stack size, each run in turn.
    Suspended(void* main_fiber, const std::vector<std::size_t>& stack_sizes)
        : tasks(stack_sizes.size()), frames(stack_sizes.size()) {
        for (std::size_t index = 0; index < tasks.size(); ++index) {
            tasks[index].main_fiber = main_fiber;
            tasks[index].body = [this, index](Task& task) {
                frames[index] = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
                task.yield();
            };
            tasks[index].create(stack_sizes[index]);
            EXPECT_NE(tasks[index].fiber, nullptr);
            SwitchToFiber(tasks[index].fiber);
        }
    }
    Suspended(const Suspended&) = delete;
    Suspended& operator=(const Suspended&) = delete;

    // Deletes them in the order they were made, the first made oldest in the
    // cache.
    void delete_all() {
        for (Task& task : tasks) {
            DeleteFiber(task.fiber);
        }
    }

    // For each fiber, 'k' where its stack is still mapped, '-' where not.
    [[nodiscard]] std::string kept() const {
        std::string result;
        for (const std::uintptr_t frame : frames) {
            result += stack_is_mapped(frame) ? 'k' : '-';
        }
        return result;
    }
};

TEST(Fiber, DeleteFiberReleasesTheStack) {
    SKIP_WHERE_MAPPINGS_SHOW_MERGED();
    std::vector<std::uintptr_t> frames;
    on_fiber_thread([&frames](void* main_fiber) {
        // Fibers that never ran: their stacks go, but for those that the
        // cache keeps.
        const std::size_t before = default_stack_count();
        std::vector<void*> never_run;
        for (int index = 0; index < 25; ++index) {
            never_run.push_back(CreateFiber(0, &Task::run, nullptr));
            ASSERT_NE(never_run.back(), nullptr);
        }
        EXPECT_EQ(default_stack_count(), before + never_run.size());
        for (void* fiber : never_run) {
            DeleteFiber(fiber);
        }
        EXPECT_EQ(default_stack_count(), before + kCachedDefaultStacks);

        // Fibers suspended mid-way: the stacks they ran on are gone, but for
        // the newest, as many as the byte cap lets the cache keep.
        Suspended suspended(main_fiber, std::vector<std::size_t>(25, 0));
        for (const std::uintptr_t frame : suspended.frames) {
            EXPECT_TRUE(stack_is_mapped(frame));
        }
        suspended.delete_all();
        EXPECT_EQ(suspended.kept(), std::string(25 - kCachedDefaultStacks, '-') +
                                        std::string(kCachedDefaultStacks, 'k'));
        frames = suspended.frames;
    });
    // The thread's cache has gone with it.
    ASSERT_EQ(frames.size(), 25U);
    for (const std::uintptr_t frame : frames) {
        EXPECT_FALSE(stack_is_mapped(frame));
    }
}

TEST(Fiber, StackIsReadWriteNeverExecutableAboveAGuardPage) {
    SKIP_WHERE_MAPPINGS_SHOW_MERGED();
    on_fiber_thread([](void* main_fiber) {
        Mapping stack;
        Mapping below;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& /*self*/) {
            stack = mapping_at(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
            below = mapping_at(stack.begin - 1);
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);

        const std::uintptr_t page = page_size();
        EXPECT_EQ(stack.permissions, "rw-p");
        EXPECT_EQ(stack.end - stack.begin, kDefaultStackSize);
        EXPECT_EQ(below.permissions, "---p") << "the guard page";
        EXPECT_EQ(below.end, stack.begin);
        EXPECT_EQ(below.end - below.begin, page);
        DeleteFiber(task.fiber);
    });
}

// Which of the stacks given back, in order, the cache keeps: the newest,
// within its caps, and never one larger than the byte cap. (Stacks of the
// default size: DeleteFiberReleasesTheStack.)
struct CacheCase {
    const char* name;
    std::vector<std::size_t> stack_sizes;
    std::string kept;  // 'k' for each stack still mapped, '-' for each unmapped
};

// GoogleTest prints a case by its name, not its bytes, some of them padding.
void PrintTo(const CacheCase& cache_case, std::ostream* out) { *out << cache_case.name; }

constexpr std::size_t kSmallStack = 64 * std::size_t{1024};

const CacheCase kCacheCases[] = {
    {"NoMoreThanTheCountCap", std::vector<std::size_t>(kCachedStacks + 9, kSmallStack),
     std::string(9, '-') + std::string(kCachedStacks, 'k')},
    {"AStackOfTheByteCapEvictsTheRest",
     {kSmallStack, kDefaultStackSize, kSmallStack, kCachedBytes},
     "---k"},
    {"AStackLargerThanTheByteCapEvictsNothing",
     {kSmallStack, kDefaultStackSize, kSmallStack, kCachedBytes + kSmallStack},
     "kkk-"},
};

class StackCache : public testing::TestWithParam<CacheCase> {};

TEST_P(StackCache, KeepsTheNewestStacksWithinItsCaps) {
    SKIP_WHERE_MAPPINGS_SHOW_MERGED();
    const CacheCase& cache_case = GetParam();
    on_fiber_thread([&cache_case](void* main_fiber) {
        Suspended suspended(main_fiber, cache_case.stack_sizes);
        suspended.delete_all();
        EXPECT_EQ(suspended.kept(), cache_case.kept);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, StackCache, testing::ValuesIn(kCacheCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A fiber gets the newest stack given back before of the size it asks for,
// after the rounding to pages, and a mapping of its own where there is none:
// always of the size it asked for, read and write, above its guard page.
struct ReuseCase {
    const char* name;
    std::vector<std::size_t> given_back;  // stack sizes, given back in this order
    std::size_t size;                     // asked for next
    int reused;                           // which of given_back it gets; -1 for none
};

void PrintTo(const ReuseCase& reuse, std::ostream* out) { *out << reuse.name; }

const ReuseCase kReuseCases[] = {
    {"TheDefaultSize", {0}, kDefaultStackSize, 0},
    // The same number of pages for pages of 4, 16 or 64 KiB.
    {"TheSamePages", {100000}, 102400, 0},
    {"NotASmallerStack", {kMiB}, kDefaultStackSize, -1},
    {"NotALargerStack", {kDefaultStackSize}, kMiB, -1},
    {"TheNewestOfTheSize", {kMiB, kMiB}, kMiB, 1},
    {"AnOlderOneBelowTheNewestOfAnotherSize", {kMiB, kDefaultStackSize}, kMiB, 0},
};

class StackReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(StackReuse, GivesTheSizeAskedForAboveTheGuardPage) {
    SKIP_WHERE_MAPPINGS_SHOW_MERGED();
    const ReuseCase& reuse = GetParam();
    on_fiber_thread([&reuse](void* main_fiber) {
        Suspended first(main_fiber, reuse.given_back);
        std::vector<Mapping> given_back;
        for (const std::uintptr_t frame : first.frames) {
            given_back.push_back(mapping_at(frame));
        }
        first.delete_all();

        Suspended second(main_fiber, {reuse.size});
        const Mapping stack = mapping_at(second.frames[0]);
        const Mapping below = mapping_at(stack.begin - 1);
        const std::uintptr_t page = page_size();
        const auto same = std::find_if(
            given_back.begin(), given_back.end(),
            [&](const Mapping& old) { return old.begin == stack.begin && old.end == stack.end; });
        EXPECT_EQ(same == given_back.end() ? -1 : same - given_back.begin(), reuse.reused);
        EXPECT_EQ(stack.permissions, "rw-p");
        EXPECT_EQ(stack.end - stack.begin, (reuse.size + page - 1) / page * page);
        EXPECT_EQ(below.permissions, "---p") << "the guard page";
        EXPECT_EQ(below.end - below.begin, page);
        second.delete_all();
    });
}

INSTANTIATE_TEST_SUITE_P(Table, StackReuse, testing::ValuesIn(kReuseCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Leaves a frame with a buffer on the stack, suspended for good.
[[gnu::noinline]] void yield_with_a_buffer(Task& task) {
    std::array<volatile char, 64> buffer{};
    buffer[0] = 1;
    task.yield();
}

[[gnu::noinline]] int sum_of(const volatile char* bytes, std::size_t count) {
    int sum = 0;
    for (std::size_t index = 0; index < count; ++index) {
        sum += bytes[index];
    }
    return sum;
}

// Fills a buffer that spans where the frames of a fiber before lay, and has
// it read by watched code. Unwatched itself, as the C library is: its frames
// leave AddressSanitizer's shadow of the stack as they find it.
[[gnu::noinline, gnu::no_sanitize_address]] int fill_a_large_buffer() {
    std::array<volatile char, 8192> buffer;
    for (volatile char& byte : buffer) {
        byte = 1;
    }
    return sum_of(buffer.data(), buffer.size());
}

// A fiber deleted while suspended never leaves its frames; the tools that
// track a stack's frames (AddressSanitizer's redzones) must not see them in
// the next fiber's.
TEST(Fiber, AReusedStackHoldsNoneOfTheFramesLeftOnIt) {
    on_fiber_thread([](void* main_fiber) {
        Task earlier;
        earlier.main_fiber = main_fiber;
        earlier.body = [](Task& self) { yield_with_a_buffer(self); };
        earlier.create();
        ASSERT_NE(earlier.fiber, nullptr);
        SwitchToFiber(earlier.fiber);
        DeleteFiber(earlier.fiber);

        int sum = 0;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&sum](Task& /*self*/) { sum = fill_a_large_buffer(); };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(sum, 8192);
        DeleteFiber(task.fiber);
    });
}

// For each page of [begin, end), whether it is resident: 'r' or '-'.
std::string residency(std::uintptr_t begin, std::uintptr_t end) {
    const std::uintptr_t page = page_size();
    std::vector<unsigned char> pages((end - begin) / page);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address from /proc/self/maps
    if (mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
    }
    std::string result;
    for (const unsigned char flags : pages) {
        result += (flags & 1U) != 0 ? 'r' : '-';
    }
    return result;
}

// vm.overcommit_memory: 0 for the kernel's heuristic, 1 where it charges any
// commit, 2 where it charges every writable private mapping.
int overcommit_policy() {
    std::ifstream policy("/proc/sys/vm/overcommit_memory");
    int value = -1;
    policy >> value;
    return value;
}

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps:
// two-letter names, each with a space before it, such as " rd wr mr mw me ac".
std::string vm_flags_at(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    bool holds_address = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
            holds_address = address >= begin && address < end;
        } else if (holds_address && line.starts_with("VmFlags:")) {
            return line.substr(std::string("VmFlags:").size());
        }
    }
    return {};
}

// Whether the kernel charges the mapping that holds `address` against its
// commit limit ("ac", VM_ACCOUNT).
bool is_charged(std::uintptr_t address) {
    return (vm_flags_at(address) + " ").find(" ac ") != std::string::npos;
}

// The read-write ranges that mappings made since `before` cover, adjacent
// mappings joined: the kernel keeps a stack's charged top apart from the rest.
std::vector<Mapping> new_read_write_ranges(const std::vector<Mapping>& before) {
    std::vector<Mapping> ranges;
    for (const Mapping& mapping : mappings()) {
        const bool is_new = std::none_of(before.begin(), before.end(), [&](const Mapping& old) {
            return old.begin == mapping.begin && old.end == mapping.end;
        });
        if (!is_new || mapping.permissions != "rw-p") {
            continue;
        }
        if (!ranges.empty() && ranges.back().end == mapping.begin) {
            ranges.back().end = mapping.end;
        } else {
            ranges.push_back(mapping);
        }
    }
    return ranges;
}

// The top `commit` bytes of a new fiber's stack are charged against the
// kernel's commit limit and resident before the fiber runs, the rest neither,
// on a stack mapped anew and on one given back by a fiber before.
class StackCommit : public testing::TestWithParam<bool> {};

TEST_P(StackCommit, ChargesTheTopAndMakesItResidentBeforeTheFiberRuns) {
    if (FIBER_TEST_EMULATED) {
        GTEST_SKIP() << "qemu-user takes MADV_POPULATE_WRITE for a hint and ignores it";
    }
    const bool on_a_reused_stack = GetParam();
    on_fiber_thread([on_a_reused_stack](void* main_fiber) {
        // Smaller than a huge page, which would make more of it resident.
        constexpr std::size_t kStackSize = kMiB;
        constexpr std::size_t kCommit = kStackSize / 4;
        const std::uintptr_t page = page_size();
        Mapping stack;
        if (on_a_reused_stack) {
            // Made with no commit, so none of it charged.
            Suspended earlier(main_fiber, {kStackSize});
            stack = mapping_at(earlier.frames[0]);
            earlier.delete_all();
            EXPECT_NE(residency(stack.end - kCommit, stack.end), std::string(kCommit / page, 'r'))
                << "the earlier fiber touched it all";
        }
        const std::vector<Mapping> before = mappings();
        Task task;
        task.main_fiber = main_fiber;
        std::uintptr_t frame = 0;
        task.body = [&frame](Task& /*self*/) {
            frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        };
        task.fiber = CreateFiberEx(kCommit, kStackSize, FIBER_FLAG_FLOAT_SWITCH, &Task::run, &task);
        ASSERT_NE(task.fiber, nullptr);
        if (!on_a_reused_stack) {
            for (const Mapping& range : new_read_write_ranges(before)) {
                if (range.end - range.begin == kStackSize) {
                    stack = range;
                }
            }
            ASSERT_EQ(stack.permissions, "rw-p") << "no new stack mapped";
        }
        EXPECT_EQ(residency(stack.end - kCommit, stack.end), std::string(kCommit / page, 'r'));
        EXPECT_EQ(residency(stack.end - kCommit - page, stack.end - kCommit), "-")
            << "more than the commit";
        EXPECT_TRUE(is_charged(stack.end - kCommit)) << vm_flags_at(stack.end - kCommit);
        if (overcommit_policy() != 2) {
            EXPECT_FALSE(is_charged(stack.end - kCommit - page))
                << "more than the commit: " << vm_flags_at(stack.end - kCommit - page);
        }
        SwitchToFiber(task.fiber);
        EXPECT_TRUE(frame >= stack.begin && frame < stack.end) << "the fiber ran elsewhere";
        DeleteFiber(task.fiber);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, StackCommit, testing::Bool(), [](const auto& param_info) {
    return std::string(param_info.param ? "OnAReusedStack" : "OnAFreshStack");
});

// The address space and the resident memory of a process, in bytes.
struct ProcessMemory {
    std::uint64_t address_space = 0;
    std::uint64_t resident = 0;
};

ProcessMemory process_memory(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t address_space_pages = 0;
    std::uint64_t resident_pages = 0;
    statm >> address_space_pages >> resident_pages;
    return {address_space_pages * page_size(), resident_pages * page_size()};
}

// How much the resident memory of a child of create_in_bounded_child may grow
// before it is killed.
constexpr std::uint64_t kChildGrowth = 256 * std::uint64_t{kMiB};

// What CreateFiberEx(commit, 0, ...) comes to in a child process, after
// `prepare` where it is given: "a fiber", "null: " and the text of errno, or
// why the child was killed. The child's address space is bounded just above
// the commit, it is the OOM killer's first choice, and it is killed once its
// resident memory grows by kChildGrowth: a layer that made a commit resident
// that the system cannot back costs the machine no more than that.
std::string create_in_bounded_child(std::uint64_t commit, void (*prepare)()) {
    const ProcessMemory parent = process_memory(getpid());
    const pid_t child = fork();
    if (child == 0) {
        const int adjustment = open("/proc/self/oom_score_adj", O_WRONLY);
        if (adjustment < 0 || write(adjustment, "1000", 4) != 4) {
            _exit(126);
        }
        rlimit address_space{};
        const auto bound = static_cast<rlim_t>(parent.address_space + commit + 64 * kMiB);
        if (getrlimit(RLIMIT_AS, &address_space) != 0) {
            _exit(126);
        }
        address_space.rlim_max = std::min(address_space.rlim_max, bound);
        address_space.rlim_cur = address_space.rlim_max;
        if (setrlimit(RLIMIT_AS, &address_space) != 0) {
            _exit(126);
        }
        if (prepare != nullptr) {
            prepare();
        }
        errno = 0;
        const void* fiber = CreateFiberEx(static_cast<std::size_t>(commit), 0,
                                          FIBER_FLAG_FLOAT_SWITCH, &Task::run, nullptr);
        _exit(fiber != nullptr ? 255 : errno);
    }
    if (child < 0) {
        return "no child: fork failed";
    }
    std::string killed_because;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (killed_because.empty()) {
            if (process_memory(child).resident > parent.resident + kChildGrowth) {
                killed_because = "its resident memory grew by more than " +
                                 std::to_string(kChildGrowth / kMiB) + " MiB";
            } else if (std::chrono::steady_clock::now() > deadline) {
                killed_because = "it ran for more than a minute";
            }
            if (!killed_because.empty()) {
                kill(child, SIGKILL);
            }
        }
        usleep(1000);
    }
    if (!killed_because.empty()) {
        return "killed: " + killed_because;
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    const int code = WEXITSTATUS(status);
    if (code == 255) {
        return "a fiber";
    }
    if (code == 126) {
        return "no child: its bounds could not be set";
    }
    return std::string("null: ") + std::strerror(code);
}

const std::string kNullWithoutMemory = std::string("null: ") + std::strerror(ENOMEM);

// RAM and swap together, in bytes, from /proc/meminfo.
std::uint64_t memory_and_swap() {
    std::ifstream meminfo("/proc/meminfo");
    std::uint64_t bytes = 0;
    for (std::string line; std::getline(meminfo, line);) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kib = 0;
        if (fields >> name >> kib && (name == "MemTotal:" || name == "SwapTotal:")) {
            bytes += kib * 1024;
        }
    }
    return bytes;
}

// A commit beyond what the kernel can ever back is refused, as Windows'
// commit charge refuses one, rather than made resident until the OOM killer
// ends the process.
TEST(Fiber, ACommitLargerThanMemoryAndSwapReturnsNull) {
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "Memcheck marks each page of a mapping in its shadow memory, which for "
                        "one larger than RAM takes longer than the rest of the suite";
    }
#endif
    if (overcommit_policy() == 1) {
        GTEST_SKIP() << "vm.overcommit_memory is 1: the kernel accepts any commit";
    }
    const std::uint64_t memory = memory_and_swap();
    ASSERT_GT(memory, 0U) << "no MemTotal in /proc/meminfo";
    const std::uint64_t commit = memory + 1024 * std::uint64_t{kMiB};
    if (commit > std::numeric_limits<std::size_t>::max() / 2) {
        GTEST_SKIP() << "RAM and swap (" << memory / kMiB
                     << " MiB) are more than this process's address space could commit";
    }
    EXPECT_EQ(create_in_bounded_child(commit, nullptr), kNullWithoutMemory);
}

#ifdef MADV_POPULATE_WRITE

// Has every madvise(..., MADV_POPULATE_WRITE) of this process fail with
// ENOMEM, as the kernel's does where it finds no memory for a page. The
// filter leaves the calling convention unchecked: the process makes no
// system call of another.
void fail_populate_write() {
    // The advice's 32 bits in its 64-bit argument: first on a little-endian
    // CPU, last on a big-endian one.
    constexpr std::uint32_t kAdviceLowHalf =
        offsetof(seccomp_data, args) + 2 * sizeof(__u64) +
        (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(__u32) : 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kAdviceLowHalf),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_WRITE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(126);
    }
}

// Where the kernel cannot make the commit resident, CreateFiberEx returns
// null, rather than writing to each page, which would meet the OOM killer.
TEST(Fiber, ACommitThatCannotBeMadeResidentReturnsNull) {
    if (FIBER_TEST_EMULATED) {
        GTEST_SKIP() << "qemu-user neither passes a seccomp filter on nor populates memory";
    }
    EXPECT_EQ(create_in_bounded_child(64 * std::uint64_t{1024}, &fail_populate_write),
              kNullWithoutMemory);
}

#endif

// Deletes a fiber as its thread ends, after the thread's stack cache has been
// emptied: made before the thread first gave back a stack, it is destroyed
// after the cache's own closer.
struct FiberDeletedAtThreadEnd {
    void* fiber = nullptr;

    FiberDeletedAtThreadEnd() = default;
    FiberDeletedAtThreadEnd(const FiberDeletedAtThreadEnd&) = delete;
    FiberDeletedAtThreadEnd& operator=(const FiberDeletedAtThreadEnd&) = delete;
    ~FiberDeletedAtThreadEnd() {
        if (fiber != nullptr) {
            DeleteFiber(fiber);
        }
    }
};

thread_local FiberDeletedAtThreadEnd fiber_deleted_at_thread_end;

TEST(Fiber, AStackGivenBackAsTheThreadEndsIsUnmapped) {
    SKIP_WHERE_MAPPINGS_SHOW_MERGED();
    std::vector<std::uintptr_t> frames;
    on_fiber_thread([&frames](void* main_fiber) {
        fiber_deleted_at_thread_end.fiber = nullptr;
        Suspended suspended(main_fiber, {0, 0});
        DeleteFiber(suspended.tasks[1].fiber);
        EXPECT_EQ(suspended.kept(), "kk") << "the second stack is cached";
        // Never resumed, the fiber no longer needs its Task.
        fiber_deleted_at_thread_end.fiber = suspended.tasks[0].fiber;
        frames = suspended.frames;
    });
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_FALSE(stack_is_mapped(frames[0])) << "given back after the cache was emptied";
    EXPECT_FALSE(stack_is_mapped(frames[1])) << "emptied from the cache";
}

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

TEST(Fiber, ExceptionsUnwindWithinAFiber) {
    on_fiber_thread([](void* main_fiber) {
        std::string caught;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            try {
                self.yield();  // thrown after a round trip through the switch
                throw std::runtime_error("thrown on the fiber");
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(caught, "thrown on the fiber");
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// What std::current_exception() holds: the message of a std::exception, or
// "none".
std::string current_exception_message() {
    const std::exception_ptr current = std::current_exception();
    if (current == nullptr) {
        return "none";
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The fiber switches away inside its handler; the main fiber handles an
// exception of its own meanwhile, and switches back inside that handler.
TEST(Fiber, TheExceptionsBeingHandledAreTheFibersOwn) {
    on_fiber_thread([](void* main_fiber) {
        std::string seen_at_fiber_start;
        std::string rethrown;
        std::string seen_by_main_in_its_handler;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            seen_at_fiber_start = current_exception_message();
            try {
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
                self.yield();
                try {
                    throw;
                } catch (const std::exception& error) {
                    rethrown = error.what();
                }
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        std::string seen_by_main_outside_handlers;
        try {
            throw std::logic_error("the main fiber's");
        } catch (const std::exception&) {
            SwitchToFiber(task.fiber);
        }
        seen_by_main_outside_handlers = current_exception_message();
        try {
            throw std::logic_error("the main fiber's second");
        } catch (const std::exception&) {
            SwitchToFiber(task.fiber);
            seen_by_main_in_its_handler = current_exception_message();
        }
        EXPECT_EQ(seen_at_fiber_start, "none");
        EXPECT_EQ(rethrown, "the fiber's");
        EXPECT_EQ(seen_by_main_outside_handlers, "none");
        EXPECT_EQ(seen_by_main_in_its_handler, "the main fiber's second");
        EXPECT_EQ(current_exception_message(), "none");
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// Switches to `to` from a destructor, that is while an exception unwinds
// the frame, and notes std::uncaught_exceptions() once switched back to.
struct SwitchesAsItUnwinds {
    void* to;
    int& seen_after_switch;
    SwitchesAsItUnwinds(void* fiber, int& seen) : to(fiber), seen_after_switch(seen) {}
    SwitchesAsItUnwinds(const SwitchesAsItUnwinds&) = delete;
    SwitchesAsItUnwinds& operator=(const SwitchesAsItUnwinds&) = delete;
    ~SwitchesAsItUnwinds() {
        SwitchToFiber(to);
        seen_after_switch = std::uncaught_exceptions();
    }
};

// Each fiber unwinds an exception of its own, the fiber's begun first, and
// each switches to the other in the middle of its unwinding.
TEST(Fiber, UncaughtExceptionsCountsTheFibersOwn) {
    on_fiber_thread([](void* main_fiber) {
        int seen_by_fiber_at_start = -1;
        int seen_by_fiber_after_switch = -1;
        int seen_by_main_after_switch = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            seen_by_fiber_at_start = std::uncaught_exceptions();
            try {
                const SwitchesAsItUnwinds unwinding{self.main_fiber, seen_by_fiber_after_switch};
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        const int seen_by_main_while_the_fiber_unwinds = std::uncaught_exceptions();
        try {
            const SwitchesAsItUnwinds unwinding{task.fiber, seen_by_main_after_switch};
            throw std::logic_error("the main fiber's");
        } catch (const std::exception&) {
        }
        EXPECT_EQ(seen_by_fiber_at_start, 0);
        EXPECT_EQ(seen_by_main_while_the_fiber_unwinds, 0);
        EXPECT_EQ(seen_by_fiber_after_switch, 1);
        EXPECT_EQ(seen_by_main_after_switch, 1);
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// Each fiber handles an exception across a switch and then leaves its
// handler, which destroys the exception: from then on, neither finds it,
// across later switches between the two, nor in its count.
TEST(Fiber, AnExceptionHandledAcrossASwitchIsGoneOnceItsHandlerEnds) {
    on_fiber_thread([](void* main_fiber) {
        std::string seen_by_fiber_after_handler;
        int counted_by_fiber_after_handler = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            try {
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
                self.yield();
            }
            self.yield();
            seen_by_fiber_after_handler = current_exception_message();
            counted_by_fiber_after_handler = std::uncaught_exceptions();
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        try {
            throw std::logic_error("the main fiber's");
        } catch (const std::exception&) {
            SwitchToFiber(task.fiber);
        }
        SwitchToFiber(task.fiber);
        EXPECT_EQ(seen_by_fiber_after_handler, "none");
        EXPECT_EQ(counted_by_fiber_after_handler, 0);
        EXPECT_EQ(current_exception_message(), "none");
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// A switch to the running fiber itself, inside a handler and while
// unwinding, keeps what the fiber handles and counts.
TEST(Fiber, ASwitchToItselfKeepsTheFibersExceptions) {
    on_fiber_thread([](void* main_fiber) {
        std::string handled;
        int counted_while_unwinding = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            try {
                const SwitchesAsItUnwinds unwinding{self.fiber, counted_while_unwinding};
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
                SwitchToFiber(self.fiber);
                handled = current_exception_message();
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(handled, "the fiber's");
        EXPECT_EQ(counted_while_unwinding, 1);
        EXPECT_EQ(current_exception_message(), "none");
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// A fiber deleted inside its handler leaves its record to the next fiber,
// which must not find that exception. The deleted fiber's exception object
// is never freed, as the frames that would free it never run again: a leak
// that LeakSanitizer is told of.
TEST(Fiber, AFiberOnTheRecordOfOneDeletedInAHandlerHandlesNothing) {
    on_fiber_thread([](void* main_fiber) {
        Task deleted_in_handler;
        deleted_in_handler.main_fiber = main_fiber;
        deleted_in_handler.body = [](Task& self) {
            try {
                throw std::runtime_error("the deleted fiber's");
            } catch ([[maybe_unused]] const std::exception& error) {
#if defined(__SANITIZE_ADDRESS__)
                __lsan_ignore_object(&error);
#endif
                for (;;) {
                    self.yield();
                }
            }
        };
        deleted_in_handler.create();
        ASSERT_NE(deleted_in_handler.fiber, nullptr);
        SwitchToFiber(deleted_in_handler.fiber);
        DeleteFiber(deleted_in_handler.fiber);
        std::string seen_by_next;
        Task next;
        next.main_fiber = main_fiber;
        next.body = [&](Task& /*self*/) { seen_by_next = current_exception_message(); };
        next.create();
        ASSERT_EQ(next.fiber, deleted_in_handler.fiber) << "the record is taken again";
        SwitchToFiber(next.fiber);
        EXPECT_EQ(seen_by_next, "none");
        DeleteFiber(next.fiber);
    });
}

void WINAPI throw_out_of_the_start_routine(void* /*parameter*/) {
    throw std::runtime_error("out of the start routine");
}

TEST(FiberDeathTest, AnExceptionThatLeavesTheStartRoutineTerminates) {
    choose_death_test_style();
    EXPECT_DEATH(on_fiber_thread([](void* /*main_fiber*/) {
                     SwitchToFiber(CreateFiber(0, &throw_out_of_the_start_routine, nullptr));
                 }),
                 "terminate called after throwing an instance of 'std::runtime_error'");
}

// Each fiber sets a control state of its own, the main one before the first
// switch and the other as it starts, and reads it back after a round trip
// through the switch. Returns what the main fiber and the other one saw.
template <typename State>
std::pair<State, State> states_seen_after_switches(void* main_fiber, State (*read)(),
                                                   void (*write)(State), State main_state,
                                                   State fiber_state) {
    const State original = read();
    State seen_by_fiber{};
    Task task;
    task.main_fiber = main_fiber;
    task.body = [&](Task& self) {
        write(fiber_state);
        self.yield();
        seen_by_fiber = read();
    };
    task.create();
    if (task.fiber == nullptr) {
        ADD_FAILURE() << "CreateFiber failed";
        return {};
    }
    write(main_state);
    SwitchToFiber(task.fiber);
    const State seen_by_main = read();
    SwitchToFiber(task.fiber);
    write(original);
    DeleteFiber(task.fiber);
    return {seen_by_main, seen_by_fiber};
}

#if defined(__x86_64__) || defined(__i386__)

struct ControlState {
    unsigned int mxcsr_control;
    std::uint16_t x87_control_word;
    bool operator==(const ControlState&) const = default;
};

void PrintTo(const ControlState& state, std::ostream* out) {
    *out << std::hex << "MXCSR control 0x" << state.mxcsr_control << ", x87 control word 0x"
         << state.x87_control_word;
}

ControlState control_state() {
    std::uint16_t x87 = 0;
    asm volatile("fnstcw %0" : "=m"(x87));
    return {_mm_getcsr() & 0xffc0U, x87};
}

void set_control_state(ControlState state) {
    _mm_setcsr(state.mxcsr_control);
    asm volatile("fldcw %0" : : "m"(state.x87_control_word));
}

#endif

// What each fiber finds after a switch, with and without the flag: a fiber
// that has it finds its own state, one that lacks it whatever the fiber
// before it left. The rounding mode, set on every floating-point unit,
// marks the state; on x86 both units' control words are read back, so that
// a switch that loads or keeps only one of them shows.
#if defined(__x86_64__) || defined(__i386__)
using FloatState = ControlState;
FloatState float_state() { return control_state(); }
#else
using FloatState = int;
FloatState float_state() { return std::fegetround(); }
#endif

struct FloatSwitchCase {
    const char* name;
    std::uint32_t main_flags;
    std::uint32_t fiber_flags;
};

void PrintTo(const FloatSwitchCase& flags, std::ostream* out) { *out << flags.name; }

class FloatSwitchFlag : public testing::TestWithParam<FloatSwitchCase> {};

TEST_P(FloatSwitchFlag, DecidesWhetherAFiberKeepsItsOwnState) {
    const FloatSwitchCase& flags = GetParam();
    const bool main_keeps = flags.main_flags != 0;
    const bool fiber_keeps = flags.fiber_flags != 0;
    on_fiber_thread(
        [&](void* main_fiber) {
            const int original_rounding = std::fegetround();
            FloatState at_start{};
            FloatState set_by_fiber{};
            FloatState after_switches{};
            Task task;
            task.main_fiber = main_fiber;
            task.body = [&](Task& self) {
                at_start = float_state();
                std::fesetround(FE_UPWARD);
                set_by_fiber = float_state();
                self.yield();
                after_switches = float_state();
            };
            std::fesetround(FE_DOWNWARD);
            const FloatState at_creation = float_state();
            task.create(0, flags.fiber_flags);
            ASSERT_NE(task.fiber, nullptr);

            std::fesetround(FE_TOWARDZERO);
            const FloatState set_by_main = float_state();
            EXPECT_NE(set_by_main, at_creation) << "fesetround changes nothing here";
            SwitchToFiber(task.fiber);
            const FloatState seen_by_main = float_state();
            SwitchToFiber(task.fiber);
            std::fesetround(original_rounding);
            DeleteFiber(task.fiber);

            EXPECT_EQ(at_start, fiber_keeps ? at_creation : set_by_main)
                << (fiber_keeps ? "its creator's state" : "the state its creator left");
            EXPECT_EQ(seen_by_main, main_keeps ? set_by_main : set_by_fiber);
            EXPECT_EQ(after_switches, fiber_keeps ? set_by_fiber : seen_by_main);
        },
        flags.main_flags);
}

constexpr FloatSwitchCase kFloatSwitchCases[] = {
    {"BothKeepTheirOwn", FIBER_FLAG_FLOAT_SWITCH, FIBER_FLAG_FLOAT_SWITCH},
    {"OnlyTheMainFiberKeepsItsOwn", FIBER_FLAG_FLOAT_SWITCH, 0},
    {"OnlyTheOtherFiberKeepsItsOwn", 0, FIBER_FLAG_FLOAT_SWITCH},
    {"NeitherKeepsItsOwn", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, FloatSwitchFlag, testing::ValuesIn(kFloatSwitchCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

#if FIBER_TEST_PROBES

// Distinct values for each seed and each register.
std::vector<std::uintptr_t> register_pattern(std::uintptr_t seed) {
    std::vector<std::uintptr_t> values(kCalleeSavedRegisters);
    for (std::size_t index = 0; index < values.size(); ++index) {
        values[index] = seed * (index + 1) ^ (std::uintptr_t{0x5A} << (index % 8 * 4));
    }
    return values;
}

// Plants register_pattern(seed) in the callee-saved registers and switches to
// `fiber`; once resumed, expects to find them there still. It checks at once:
// compiled code that runs after a switch that lost a register may crash.
void expect_registers_survive_a_switch_to(void* fiber, std::uintptr_t seed, const char* who) {
    const std::vector<std::uintptr_t> planted = register_pattern(seed);
    std::vector<std::uintptr_t> found(kCalleeSavedRegisters);
    probe_callee_saved(&SwitchToFiber, fiber, planted.data(), found.data());
    EXPECT_EQ(found, planted) << who;
}

// Each fiber plants values of its own in its callee-saved registers and
// switches, to itself and to the other fiber, which has planted different
// values by the time control comes back. Over the table, every version of
// the switch resumes the other fiber in its probe once, which shows a
// restore that is missing or takes the wrong slot; a switch to itself shows
// the wrong slot alone, as its registers still hold what it saved.
TEST_P(FloatSwitchFlag, LeavesEachFiberItsCalleeSavedRegisters) {
    const FloatSwitchCase& flags = GetParam();
    on_fiber_thread(
        [&](void* main_fiber) {
            Task task;
            task.main_fiber = main_fiber;
            task.body = [](Task& self) {
                expect_registers_survive_a_switch_to(self.fiber, 0x02040608,
                                                     "the other fiber, switching to itself");
                expect_registers_survive_a_switch_to(self.main_fiber, 0x10203041,
                                                     "the other fiber, resumed by the main one");
            };
            task.create(0, flags.fiber_flags);
            ASSERT_NE(task.fiber, nullptr);
            expect_registers_survive_a_switch_to(main_fiber, 0x0a0b0c0d,
                                                 "the main fiber, switching to itself");
            expect_registers_survive_a_switch_to(task.fiber, 0x01010101,
                                                 "the main fiber, resumed by the other");
            SwitchToFiber(task.fiber);
            EXPECT_TRUE(task.finished);
            DeleteFiber(task.fiber);
        },
        flags.main_flags);
}

#endif

#if defined(__riscv) || defined(__arm__) || defined(__mips__) || defined(__powerpc64__) || \
    defined(__s390x__)

// The accrued exception flags sit in one register with the rounding mode
// (fcsr on RISC-V, FPSCR on 32-bit Arm and POWER, FCSR on MIPS, the FPC on
// IBM Z). Where a float fiber's switch moves the register whole, each fiber
// keeps its own: no fiber sees the flags another raised, nor loses its own
// to another's feclearexcept, and a new fiber starts with its creator's.
// IBM Z's switch leaves them the thread's (its switch.S says why): each
// fiber sees the flags that the fiber before it left. Each flag raised here
// comes alone: 32-bit Arm's feraiseexcept raises a flag by arithmetic, and
// an overflow or underflow raises inexact with it.
#if defined(__s390x__)
constexpr bool kEachFiberKeepsItsFlags = false;
#else
constexpr bool kEachFiberKeepsItsFlags = true;
#endif

TEST(Fiber, ExceptionFlagsInTheControlRegister) {
    on_fiber_thread([](void* main_fiber) {
        int flags_at_start = -1;
        int flags_after_switches = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            flags_at_start = std::fetestexcept(FE_ALL_EXCEPT);
            std::feclearexcept(FE_ALL_EXCEPT);
            std::feraiseexcept(FE_INVALID);
            self.yield();
            flags_after_switches = std::fetestexcept(FE_ALL_EXCEPT);
        };
        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(FE_INEXACT);
        task.create();
        ASSERT_NE(task.fiber, nullptr);

        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(FE_DIVBYZERO);
        SwitchToFiber(task.fiber);
        const int main_flags = std::fetestexcept(FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(FE_INEXACT);
        SwitchToFiber(task.fiber);
        std::feclearexcept(FE_ALL_EXCEPT);

        if (kEachFiberKeepsItsFlags) {
            EXPECT_EQ(flags_at_start, FE_INEXACT) << "a fiber starts with its creator's flags";
            EXPECT_EQ(main_flags, FE_DIVBYZERO);
            EXPECT_EQ(flags_after_switches, FE_INVALID);
        } else {
            EXPECT_EQ(flags_at_start, FE_DIVBYZERO) << "the flags the main fiber left";
            EXPECT_EQ(main_flags, FE_INVALID) << "the flags the other fiber left";
            EXPECT_EQ(flags_after_switches, FE_INEXACT) << "the flags the main fiber left";
        }
        DeleteFiber(task.fiber);
    });
}

#endif

#if defined(__x86_64__) || defined(__i386__)

TEST(Fiber, MxcsrAndX87ControlWordAreRestoredSeparately) {
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "Valgrind's CPU has neither flush-to-zero nor x87 precision control";
    }
#endif
    on_fiber_thread([](void* main_fiber) {
        const ControlState original = control_state();
        // Flush-to-zero only in MXCSR, single precision only in the x87 word.
        const ControlState main_state{original.mxcsr_control | 0x8000U, original.x87_control_word};
        const ControlState fiber_state{
            original.mxcsr_control,
            static_cast<std::uint16_t>(original.x87_control_word & ~0x0300U)};

        const auto [seen_by_main, seen_by_fiber] = states_seen_after_switches(
            main_fiber, &control_state, &set_control_state, main_state, fiber_state);
        EXPECT_EQ(seen_by_main, main_state);
        EXPECT_EQ(seen_by_fiber, fiber_state);
    });
}

#endif

#if defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP)) || \
    (defined(__mips__) && defined(__mips_hard_float))

// The modes of the floating-point control register beyond the rounding mode,
// which FloatSwitchFlag shows: flush-to-zero on the main fiber and, where
// the CPU has it, default NaN on the other, bits that a switch keeping only
// the rounding mode would lose. AArch64's FPCR and 32-bit Arm's FPSCR have
// both at the same places; MIPS's FCSR has flush-to-zero (FS) there. The
// register is read without the flags that sit beside the modes, which any
// arithmetic may raise meanwhile, and on MIPS without the condition codes,
// which any comparison sets. Soft-float Arm has no such register.
#if defined(__aarch64__)
using ModeRegister = std::uint64_t;
#define READ_MODE_REGISTER "mrs %0, fpcr"
#define WRITE_MODE_REGISTER "msr fpcr, %0"
constexpr ModeRegister kModes = ~ModeRegister{0};
constexpr ModeRegister kMainFiberModes = ModeRegister{1} << 24U;   // FZ
constexpr ModeRegister kOtherFiberModes = ModeRegister{1} << 25U;  // DN
#elif defined(__arm__)
using ModeRegister = std::uint32_t;
#define READ_MODE_REGISTER "vmrs %0, fpscr"
#define WRITE_MODE_REGISTER "vmsr fpscr, %0"
constexpr ModeRegister kModes = 0x07ff9f00U;
constexpr ModeRegister kMainFiberModes = ModeRegister{1} << 24U;   // FZ
constexpr ModeRegister kOtherFiberModes = ModeRegister{1} << 25U;  // DN
#elif defined(__mips__)
using ModeRegister = std::uint32_t;
#define READ_MODE_REGISTER "cfc1 %0, $31"
#define WRITE_MODE_REGISTER "ctc1 %0, $31"
constexpr ModeRegister kModes = 0x01000f83U;
constexpr ModeRegister kMainFiberModes = ModeRegister{1} << 24U;  // FS
constexpr ModeRegister kOtherFiberModes = 0;
#endif

ModeRegister mode_register() {
    ModeRegister value = 0;
    asm volatile(READ_MODE_REGISTER : "=r"(value));
    return value & kModes;
}

void set_mode_register(ModeRegister value) { asm volatile(WRITE_MODE_REGISTER : : "r"(value)); }

TEST(Fiber, ModesBeyondTheRoundingModeBelongToEachFiber) {
    on_fiber_thread([](void* main_fiber) {
        const ModeRegister original = mode_register();
        const ModeRegister main_state = original | kMainFiberModes;
        const ModeRegister fiber_state = (original & ~kMainFiberModes) | kOtherFiberModes;

        const auto [seen_by_main, seen_by_fiber] = states_seen_after_switches(
            main_fiber, &mode_register, &set_mode_register, main_state, fiber_state);
        EXPECT_EQ(seen_by_main, main_state);
        EXPECT_EQ(seen_by_fiber, fiber_state);
    });
}

#endif

#if defined(__powerpc64__)

// The modes in FPSCR: the decimal rounding mode (DRN, in the upper word),
// the enable bits, the non-IEEE mode (NI) and the rounding mode (RN). The
// rest are flags and the class of the last result, which any arithmetic
// changes.
constexpr std::uint64_t kFpscrModes = 0x0000'0007'0000'00ffU;

std::uint64_t fpscr_modes() {
    double fpscr = 0;
    asm volatile("mffs %0" : "=d"(fpscr));
    return std::bit_cast<std::uint64_t>(fpscr) & kFpscrModes;
}

void set_fpscr_modes(std::uint64_t modes) {
    double fpscr = 0;
    asm volatile("mffs %0" : "=d"(fpscr));
    const std::uint64_t bits = (std::bit_cast<std::uint64_t>(fpscr) & ~kFpscrModes) | modes;
    asm volatile("mtfsf 0xff, %0, 1, 0" : : "d"(std::bit_cast<double>(bits)));
}

TEST(Fiber, FpscrBeyondTheRoundingModeBelongsToEachFiber) {
    on_fiber_thread([](void* main_fiber) {
        // Non-IEEE mode on the main fiber, a decimal rounding mode (round
        // half up, 4) on the other: bits that a switch keeping only RN would
        // lose, one in each word of FPSCR.
        constexpr std::uint64_t kNonIeee = 0x4;
        constexpr std::uint64_t kDecimalRoundHalfUp = std::uint64_t{4} << 32U;
        const std::uint64_t original = fpscr_modes();
        const std::uint64_t main_state = original | kNonIeee;
        const std::uint64_t fiber_state =
            (original & ~(std::uint64_t{7} << 32U)) | kDecimalRoundHalfUp;

        const auto [seen_by_main, seen_by_fiber] = states_seen_after_switches(
            main_fiber, &fpscr_modes, &set_fpscr_modes, main_state, fiber_state);
        EXPECT_EQ(seen_by_main, main_state);
        EXPECT_EQ(seen_by_fiber, fiber_state);
    });
}

#elif defined(__s390x__)

// The modes in the FPC: the IEEE exception masks (byte 0) and the decimal
// and binary rounding modes (byte 3). Bytes 1 and 2 hold the flags and the
// data-exception code.
constexpr std::uint32_t kFpcModes = 0xff0000ffU;

std::uint32_t fpc() {
    std::uint32_t value = 0;
    asm volatile("efpc %0" : "=d"(value));
    return value;
}

std::uint32_t fpc_modes() { return fpc() & kFpcModes; }

void set_fpc_modes(std::uint32_t modes) {
    const std::uint32_t value = (fpc() & ~kFpcModes) | modes;
    asm volatile("sfpc %0" : : "d"(value));
}

TEST(Fiber, FpcBeyondTheRoundingModeBelongsToEachFiber) {
    on_fiber_thread([](void* main_fiber) {
        // The division-by-zero trap on the main fiber (nothing divides by
        // zero here), a decimal rounding mode (round half up, 4) on the
        // other: bits that a switch keeping only the binary rounding mode
        // would lose.
        constexpr std::uint32_t kDivisionByZeroMask = 0x40000000U;
        constexpr std::uint32_t kDecimalRoundHalfUp = std::uint32_t{4} << 4U;
        const std::uint32_t original = fpc_modes();
        const std::uint32_t main_state = original | kDivisionByZeroMask;
        const std::uint32_t fiber_state = (original & ~0x70U) | kDecimalRoundHalfUp;

        const auto [seen_by_main, seen_by_fiber] = states_seen_after_switches(
            main_fiber, &fpc_modes, &set_fpc_modes, main_state, fiber_state);
        EXPECT_EQ(seen_by_main, main_state);
        EXPECT_EQ(seen_by_fiber, fiber_state);
    });
}

#endif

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

// Recurses until `depth` bytes of stack lie between `top` and this frame.
[[gnu::noinline]] int recurse(const char* top, std::size_t depth) {
    std::array<volatile char, 512> frame{};
    frame[0] = 1;
    const auto* here = static_cast<const char*>(__builtin_frame_address(0));
    if (static_cast<std::size_t>(top - here) >= depth) {
        return frame[0];
    }
    return recurse(top, depth) + frame[0];
}

TEST(Fiber, DeepRecursionFitsTheDefaultStack) {
    on_fiber_thread([](void* main_fiber) {
        int levels = 0;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& /*self*/) {
            const auto* top = static_cast<const char*>(__builtin_frame_address(0));
            levels = recurse(top, kDefaultStackSize - 2 * kMiB);
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_TRUE(task.finished);
        EXPECT_GT(levels, 1000);
        DeleteFiber(task.fiber);
    });
}

// Where the fiber that overflows expects its guard page.
std::uintptr_t guard_page_begin = 0;
std::uintptr_t guard_page_end = 0;

void on_segmentation_fault(int /*signal*/, siginfo_t* info, void* /*context*/) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const bool in_guard_page = address >= guard_page_begin && address < guard_page_end;
    _exit(in_guard_page ? 42 : 43);
}

// The top of the stack that holds `frame`: the first page boundary above.
const char* stack_top_above(const void* frame) {
    const std::uintptr_t page = page_size();
    const auto address = reinterpret_cast<std::uintptr_t>(frame);
    return static_cast<const char*>(frame) + (page - address % page) % page;
}

// The thread's own fiber, and the top of the stack that the fiber before the
// one that overflows ran on; null where there was none.
void* overflow_main_fiber = nullptr;
const char* earlier_stack_top = nullptr;

void WINAPI note_the_stack_top(void* /*parameter*/) {
    earlier_stack_top = stack_top_above(__builtin_frame_address(0));
    SwitchToFiber(overflow_main_fiber);
}

void WINAPI overflow_the_stack(void* /*parameter*/) {
    const char* top = stack_top_above(__builtin_frame_address(0));
    if (earlier_stack_top != nullptr && top != earlier_stack_top) {
        _exit(44);  // not on the stack given back
    }
    guard_page_end = reinterpret_cast<std::uintptr_t>(top) - kDefaultStackSize;
    guard_page_begin = guard_page_end - page_size();
    recurse(top, SIZE_MAX);
}

// Overflows the stack of a fiber, on a stack that an earlier fiber ran on and
// gave back where `on_a_reused_stack`.
void overflow_on_a_fiber(bool on_a_reused_stack) {
    // The handler needs a stack of its own: the fiber's is used up.
    // (The fields' order in stack_t differs between architectures.)
    static std::array<char, std::size_t{64} * 1024> signal_stack;
    stack_t alternate{};
    alternate.ss_sp = signal_stack.data();
    alternate.ss_size = signal_stack.size();
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = &on_segmentation_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);

    overflow_main_fiber = ConvertThreadToFiber(nullptr);
    if (on_a_reused_stack) {
        void* earlier = CreateFiber(0, &note_the_stack_top, nullptr);
        SwitchToFiber(earlier);
        DeleteFiber(earlier);
    }
    SwitchToFiber(CreateFiber(0, &overflow_the_stack, nullptr));
}

TEST(FiberDeathTest, StackOverflowHitsTheGuardPage) {
    choose_death_test_style();
    EXPECT_EXIT(overflow_on_a_fiber(false), testing::ExitedWithCode(42), "");
}

TEST(FiberDeathTest, StackOverflowOfAReusedStackHitsTheGuardPage) {
    choose_death_test_style();
    EXPECT_EXIT(overflow_on_a_fiber(true), testing::ExitedWithCode(42), "");
}

// Far more frames than any walk here has: one that has gone on longer has
// lost its way, and may never end.
constexpr int kMostFramesOfAWalk = 1000;

// Counts the frames of a walk, and stops one that has gone on far too long,
// as one past a fiber's entry may. (Any code but _URC_NO_REASON stops it;
// Arm's unwinder knows no _URC_NORMAL_STOP.)
_Unwind_Reason_Code count_frame(_Unwind_Context* /*context*/, void* frames) {
    int& count = *static_cast<int*>(frames);
    return ++count < kMostFramesOfAWalk ? _URC_NO_REASON : _URC_END_OF_STACK;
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

// Fiber-local storage holds pointers; these tests store the addresses of
// string literals, which the callbacks note by their text.
void* text(const char* literal) { return const_cast<char*>(literal); }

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

// Whether pthread_exit can end a thread on a created fiber's stack: its
// forced unwind must find the end of the stack at the fiber's entry. The
// entry of the 32-bit Arm switch refuses to be unwound instead, so that the
// EHABI unwinder reports it in a backtrace (switch.S), and glibc's
// pthread_exit takes that for a failure and aborts.
#if defined(__arm__) && FIBER_TEST_PROBES
constexpr bool kThreadsEndOnAFiber = false;
#else
constexpr bool kThreadsEndOnAFiber = true;
#endif
constexpr const char* kNoThreadEndOnAFiber =
    "the 32-bit Arm switch's entry refuses the unwind of pthread_exit, which aborts";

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

// Misuse ends the process with a message and a status of its own, never
// with a crash.
struct Misuse {
    const char* name;
    void (*act)();
    const char* message;
};

void WINAPI return_at_once(void* /*parameter*/) {}

void WINAPI switch_back_for_ever(void* main_fiber) {
    for (;;) {
        SwitchToFiber(main_fiber);
    }
}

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
