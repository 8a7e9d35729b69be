// What the fiber layer's tests share: a thread of its own for each test, fibers that
// run a body, the process's mappings, and the states that a switch keeps.
#pragma once

#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace test_support {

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
inline void choose_death_test_style() {
    GTEST_FLAG_SET(death_test_style, FIBER_TEST_EMULATED ? "fast" : "threadsafe");
}

// Runs `body` on a thread of its own that has been converted into a fiber,
// so that no test inherits another's conversion.
inline void on_fiber_thread(const std::function<void(void* main_fiber)>& body,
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

// What a call that fails returns, and errno after it.
template <typename Result>
std::pair<Result, int> result_and_errno(Result result) {
    return {result, errno};
}

// A line of /proc/self/maps: an address range and its permissions.
struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string permissions;  // such as "rw-p"
};

inline std::vector<Mapping> mappings() {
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

inline std::uintptr_t page_size() { return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); }

// Whether mappings[at] has the shape of a fiber stack: read-write, right
// above a guard page. Other mappings come and go as the test runs, made by
// the C library or by a tool that watches the test (AddressSanitizer's fake
// stacks, Valgrind's translated code, ThreadSanitizer's shadow, some of
// which has a stack's size, and its own memory, which it maps into ranges
// that the layer has just unmapped), but none has that shape.
inline bool is_a_stack(const std::vector<Mapping>& mappings, std::size_t at) {
    if (at == 0 || mappings[at].permissions != "rw-p") {
        return false;
    }
    const Mapping& below = mappings[at - 1];
    return below.permissions == "---p" && below.end == mappings[at].begin &&
           below.end - below.begin == page_size();
}

// The mapping that holds `address`; empty permissions where none does.
inline Mapping mapping_at(std::uintptr_t address) {
    for (const Mapping& mapping : mappings()) {
        if (address >= mapping.begin && address < mapping.end) {
            return mapping;
        }
    }
    return {};
}

// Whether a stack still holds `frame`.
inline bool stack_is_mapped(std::uintptr_t frame) {
    const std::vector<Mapping> all = mappings();
    for (std::size_t at = 0; at < all.size(); ++at) {
        if (frame >= all[at].begin && frame < all[at].end) {
            return is_a_stack(all, at);
        }
    }
    return false;
}

// The caps of a thread's stack cache: at most this many stacks, and at most
// this many bytes, each stack counted at its full size.
constexpr std::size_t kCachedStacks = 16;
constexpr std::size_t kCachedBytes = 4 * kDefaultStackSize;
constexpr std::size_t kCachedDefaultStacks = kCachedBytes / kDefaultStackSize;

constexpr std::size_t kSmallStack = 64 * std::size_t{1024};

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

// The address space and the resident memory of a process, in bytes.
struct ProcessMemory {
    std::uint64_t address_space = 0;
    std::uint64_t resident = 0;
};

inline ProcessMemory process_memory(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t address_space_pages = 0;
    std::uint64_t resident_pages = 0;
    statm >> address_space_pages >> resident_pages;
    return {address_space_pages * page_size(), resident_pages * page_size()};
}

// What std::current_exception() holds: the message of a std::exception, or
// "none".
inline std::string current_exception_message() {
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

#if defined(__x86_64__) || defined(__i386__)

struct ControlState {
    unsigned int mxcsr_control;
    std::uint16_t x87_control_word;
    bool operator==(const ControlState&) const = default;
};

inline void PrintTo(const ControlState& state, std::ostream* out) {
    *out << std::hex << "MXCSR control 0x" << state.mxcsr_control << ", x87 control word 0x"
         << state.x87_control_word;
}

inline ControlState control_state() {
    std::uint16_t x87 = 0;
    asm volatile("fnstcw %0" : "=m"(x87));
    return {_mm_getcsr() & 0xffc0U, x87};
}

inline void set_control_state(ControlState state) {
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
inline FloatState float_state() { return control_state(); }
#else
using FloatState = int;
inline FloatState float_state() { return std::fegetround(); }
#endif

// Far more frames than any walk here has: one that has gone on longer has
// lost its way, and may never end.
constexpr int kMostFramesOfAWalk = 1000;

// Counts the frames of a walk, and stops one that has gone on far too long,
// as one past a fiber's entry may. (Any code but _URC_NO_REASON stops it;
// Arm's unwinder knows no _URC_NORMAL_STOP.)
inline _Unwind_Reason_Code count_frame(_Unwind_Context* /*context*/, void* frames) {
    int& count = *static_cast<int*>(frames);
    return ++count < kMostFramesOfAWalk ? _URC_NO_REASON : _URC_END_OF_STACK;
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

inline void WINAPI switch_back_for_ever(void* main_fiber) {
    for (;;) {
        SwitchToFiber(main_fiber);
    }
}

// Fiber-local storage holds pointers; these tests store the addresses of
// string literals, which the callbacks note by their text.
inline void* text(const char* literal) { return const_cast<char*>(literal); }

}  // namespace test_support
