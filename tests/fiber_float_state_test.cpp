// The fiber layer on its own: the floating-point state and the registers a switch keeps.
#include "fiber/fiber.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#if FIBER_TEST_PROBES
#include "probes/probes.h"
#endif

#include "support/fiber_test.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)
using test_support::control_state;
using test_support::ControlState;
using test_support::set_control_state;
#endif
using test_support::float_state;
using test_support::FloatState;
using test_support::on_fiber_thread;
using test_support::Task;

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

}  // namespace
