// The fiber layer on its own, on whichever backend the build selected.
#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <array>
#include <cfenv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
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

TEST(Fiber, SwitchingToTheRunningFiberReturnsAtOnce) {
    on_fiber_thread([](void* main_fiber) {
        int value = 41;
        SwitchToFiber(main_fiber);
        EXPECT_EQ(++value, 42);
    });
}

TEST(Fiber, OperationsThatCannotSucceedReturnNull) {
    on_fiber_thread([](void* /*main_fiber*/) {
        EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr) << "the thread already is a fiber";
        EXPECT_EQ(CreateFiber(SIZE_MAX, &Task::run, nullptr), nullptr) << "no such stack";
        // Rounded up to pages without wrapping around, yet larger than any
        // 32-bit or 64-bit address space.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        EXPECT_EQ(CreateFiber(SIZE_MAX - 2 * page, &Task::run, nullptr), nullptr);
        EXPECT_EQ(CreateFiber(0, nullptr, nullptr), nullptr) << "no start routine";
        EXPECT_EQ(CreateFiberEx(0, 0, 0x2, &Task::run, nullptr), nullptr) << "an unknown flag";
    });
    std::thread([] {
        EXPECT_EQ(ConvertThreadToFiberEx(nullptr, 0x2), nullptr) << "an unknown flag";
        EXPECT_NE(ConvertThreadToFiberEx(nullptr, 0), nullptr) << "after a failed conversion";
    }).join();
}

// Counts this process's memory mappings.
std::size_t mapping_count() {
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) {
        ++lines;
    }
    return lines;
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

// The mapping that holds `address`; empty permissions where none does.
Mapping mapping_at(std::uintptr_t address) {
    for (const Mapping& mapping : mappings()) {
        if (address >= mapping.begin && address < mapping.end) {
            return mapping;
        }
    }
    return {};
}

bool is_mapped(std::uintptr_t address) { return !mapping_at(address).permissions.empty(); }

TEST(Fiber, DeleteFiberReleasesTheStack) {
    on_fiber_thread([](void* main_fiber) {
        // Fibers that never ran: their mappings come and go.
        const std::size_t before = mapping_count();
        std::vector<void*> never_run;
        for (int index = 0; index < 25; ++index) {
            never_run.push_back(CreateFiber(0, &Task::run, nullptr));
            ASSERT_NE(never_run.back(), nullptr);
        }
        EXPECT_GE(mapping_count(), before + never_run.size());
        for (void* fiber : never_run) {
            DeleteFiber(fiber);
        }
        EXPECT_EQ(mapping_count(), before);

        // Fibers suspended mid-way: the stacks they ran on are gone.
        std::vector<Task> suspended(25);
        std::vector<std::uintptr_t> frames(suspended.size());
        for (std::size_t index = 0; index < suspended.size(); ++index) {
            suspended[index].main_fiber = main_fiber;
            suspended[index].body = [&frames, index](Task& task) {
                frames[index] = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
                task.yield();
            };
            suspended[index].create();
            ASSERT_NE(suspended[index].fiber, nullptr);
            SwitchToFiber(suspended[index].fiber);
            EXPECT_TRUE(is_mapped(frames[index]));
        }
        for (Task& task : suspended) {
            DeleteFiber(task.fiber);
        }
        for (const std::uintptr_t frame : frames) {
            EXPECT_FALSE(is_mapped(frame));
        }
    });
}

TEST(Fiber, StackIsReadWriteNeverExecutableAboveAGuardPage) {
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

        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        EXPECT_EQ(stack.permissions, "rw-p");
        EXPECT_EQ(stack.end - stack.begin, kDefaultStackSize);
        EXPECT_EQ(below.permissions, "---p") << "the guard page";
        EXPECT_EQ(below.end, stack.begin);
        EXPECT_EQ(below.end - below.begin, page);
        DeleteFiber(task.fiber);
    });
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

#if FIBER_TEST_PROBES

// Distinct values for each side and each register.
std::vector<std::uintptr_t> register_pattern(std::uintptr_t seed) {
    std::vector<std::uintptr_t> values(kCalleeSavedRegisters);
    for (std::size_t index = 0; index < values.size(); ++index) {
        values[index] = seed * (index + 1) ^ (std::uintptr_t{0x5A} << (index % 8 * 4));
    }
    return values;
}

TEST(Fiber, CalleeSavedRegistersSurviveASwitch) {
    on_fiber_thread([](void* main_fiber) {
        const std::vector<std::uintptr_t> planted_by_main = register_pattern(0x01010101);
        const std::vector<std::uintptr_t> planted_by_fiber = register_pattern(0x10203041);
        std::vector<std::uintptr_t> found_by_main(kCalleeSavedRegisters);
        std::vector<std::uintptr_t> found_by_fiber(kCalleeSavedRegisters);

        // Each side plants its values and switches away; the other side has
        // planted different values by the time control comes back.
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            probe_callee_saved(&SwitchToFiber, self.main_fiber, planted_by_fiber.data(),
                               found_by_fiber.data());
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        probe_callee_saved(&SwitchToFiber, task.fiber, planted_by_main.data(),
                           found_by_main.data());
        SwitchToFiber(task.fiber);

        EXPECT_EQ(found_by_main, planted_by_main);
        EXPECT_EQ(found_by_fiber, planted_by_fiber);
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

#endif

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

TEST(Fiber, FloatingPointControlStateBelongsToEachFiber) {
    on_fiber_thread([](void* main_fiber) {
        const int original_rounding = std::fegetround();
        int rounding_at_start = -1;
        int rounding_after_switches = -1;

        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            rounding_at_start = std::fegetround();
            std::fesetround(FE_UPWARD);
            self.yield();
            rounding_after_switches = std::fegetround();
        };
        std::fesetround(FE_DOWNWARD);
        task.create();
        ASSERT_NE(task.fiber, nullptr);

        std::fesetround(FE_TOWARDZERO);
        SwitchToFiber(task.fiber);
        const int main_rounding = std::fegetround();
        SwitchToFiber(task.fiber);
        std::fesetround(original_rounding);

        EXPECT_EQ(rounding_at_start, FE_DOWNWARD) << "a fiber starts with its creator's state";
        EXPECT_EQ(main_rounding, FE_TOWARDZERO);
        EXPECT_EQ(rounding_after_switches, FE_UPWARD);
        DeleteFiber(task.fiber);
    });
}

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

#if defined(__riscv)

// fcsr holds the accrued exception flags beside the rounding mode, and each
// fiber keeps its own: no fiber sees the flags another raised, nor loses its
// own to another's feclearexcept. A new fiber starts with its creator's.
TEST(Fiber, ExceptionFlagsBelongToEachFiber) {
    on_fiber_thread([](void* main_fiber) {
        int flags_at_start = -1;
        int flags_after_switches = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            flags_at_start = std::fetestexcept(FE_ALL_EXCEPT);
            std::feclearexcept(FE_ALL_EXCEPT);
            std::feraiseexcept(FE_OVERFLOW);
            self.yield();
            flags_after_switches = std::fetestexcept(FE_ALL_EXCEPT);
        };
        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(FE_INEXACT);
        task.create();
        ASSERT_NE(task.fiber, nullptr);

        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(FE_UNDERFLOW);
        SwitchToFiber(task.fiber);
        const int main_flags = std::fetestexcept(FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
        SwitchToFiber(task.fiber);

        EXPECT_EQ(flags_at_start, FE_INEXACT) << "a fiber starts with its creator's flags";
        EXPECT_EQ(main_flags, FE_UNDERFLOW);
        EXPECT_EQ(flags_after_switches, FE_OVERFLOW);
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

#if defined(__aarch64__)

std::uint64_t fpcr() {
    std::uint64_t value = 0;
    asm volatile("mrs %0, fpcr" : "=r"(value));
    return value;
}

void set_fpcr(std::uint64_t value) { asm volatile("msr fpcr, %0" : : "r"(value)); }

TEST(Fiber, FpcrBeyondTheRoundingModeBelongsToEachFiber) {
    on_fiber_thread([](void* main_fiber) {
        // Flush-to-zero on the main fiber, default NaN on the other: bits
        // that a switch keeping only the rounding mode would lose.
        constexpr std::uint64_t kFlushToZero = std::uint64_t{1} << 24U;
        constexpr std::uint64_t kDefaultNan = std::uint64_t{1} << 25U;
        const std::uint64_t original = fpcr();
        const std::uint64_t main_state = original | kFlushToZero;
        const std::uint64_t fiber_state = original | kDefaultNan;

        const auto [seen_by_main, seen_by_fiber] =
            states_seen_after_switches(main_fiber, &fpcr, &set_fpcr, main_state, fiber_state);
        EXPECT_EQ(seen_by_main, main_state);
        EXPECT_EQ(seen_by_fiber, fiber_state);
    });
}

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
        EXPECT_EQ(stack_pointer % 16, 0U);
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

void WINAPI overflow_the_stack(void* /*parameter*/) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The stack's top is the first page boundary above this frame.
    const auto* frame = static_cast<const char*>(__builtin_frame_address(0));
    const char* top = frame + (page - reinterpret_cast<std::uintptr_t>(frame) % page) % page;
    guard_page_end = reinterpret_cast<std::uintptr_t>(top) - kDefaultStackSize;
    guard_page_begin = guard_page_end - page;
    recurse(top, SIZE_MAX);
}

void overflow_on_a_fiber() {
    // The handler needs a stack of its own: the fiber's is used up.
    static std::array<char, std::size_t{64} * 1024> signal_stack;
    const stack_t alternate{
        .ss_sp = signal_stack.data(), .ss_flags = 0, .ss_size = signal_stack.size()};
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = &on_segmentation_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);

    ConvertThreadToFiber(nullptr);
    SwitchToFiber(CreateFiber(0, &overflow_the_stack, nullptr));
}

TEST(FiberDeathTest, StackOverflowHitsTheGuardPage) {
    choose_death_test_style();
    EXPECT_EXIT(overflow_on_a_fiber(), testing::ExitedWithCode(42), "");
}

// Counts the frames of a walk, and stops one that has gone on far too long,
// as one past a fiber's entry may never end.
_Unwind_Reason_Code count_frame(_Unwind_Context* /*context*/, void* frames) {
    int& count = *static_cast<int*>(frames);
    return ++count < 1000 ? _URC_NO_REASON : _URC_NORMAL_STOP;
}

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
        EXPECT_EQ(outcome, _URC_END_OF_STACK);
        EXPECT_GT(frames, 2);
        EXPECT_LT(frames, 16) << "the walk went past the fiber's entry";
        DeleteFiber(task.fiber);
    });
}

// Misuse ends the process with a message and a status of its own, never
// with a crash.
struct Misuse {
    const char* name;
    void (*act)();
    const char* message;
};

void WINAPI return_at_once(void* /*parameter*/) {}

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
};

class FiberMisuseDeathTest : public testing::TestWithParam<Misuse> {};

TEST_P(FiberMisuseDeathTest, EndsTheProcessWithAMessage) {
    choose_death_test_style();
    const Misuse& misuse = GetParam();
    EXPECT_EXIT(
        {
            std::thread thread(misuse.act);
            thread.join();
        },
        testing::ExitedWithCode(kFiberFatalExitStatus), misuse.message);
}

INSTANTIATE_TEST_SUITE_P(Table, FiberMisuseDeathTest, testing::ValuesIn(kMisuses),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
