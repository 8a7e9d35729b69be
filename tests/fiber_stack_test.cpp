// The fiber layer on its own: stacks, their guard pages and commit, and the stack cache.
#include "fiber/fiber.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "support/fiber_test.h"

namespace {

using test_support::choose_death_test_style;
using test_support::is_a_stack;
using test_support::kCachedBytes;
using test_support::kCachedDefaultStacks;
using test_support::kCachedStacks;
using test_support::kDefaultStackSize;
using test_support::kMiB;
using test_support::kSmallStack;
using test_support::Mapping;
using test_support::mapping_at;
using test_support::mappings;
using test_support::on_fiber_thread;
using test_support::page_size;
using test_support::process_memory;
using test_support::ProcessMemory;
using test_support::stack_is_mapped;
using test_support::Suspended;
using test_support::Task;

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

}  // namespace
