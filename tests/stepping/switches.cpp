// The program that step_switches.py single-steps under gdb. Each version of
// the switch runs in it twice at least: into a fiber's first entry, and into
// a fiber resumed where it left off.
//
// For each pair of flags the main fiber makes two fibers, `left` with the
// first flag and `right` with the second, and starts left. Left starts
// right, right hands back to left, and left resumes right: the version for
// that pair of flags runs into right's first entry, then into right resumed.
// Right then hands back to the main fiber, which deletes both.
//
// Across their switches, both fibers keep values that the compiler holds in
// the callee-saved floating-point and vector registers, as many as POWER
// has (f14 to f31, v20 to v31), and different in each fiber. Left at zero
// in every fiber alike, those registers would let CFI that names the wrong
// slot for one of them pass the test's check of the caller's registers.
#include <array>
#include <cstdint>

#include "fiber/fiber.h"

namespace {

void* main_fiber = nullptr;

using Vector = double __attribute__((vector_size(16)));

struct Kept {
    std::array<double, 18> scalars;
    std::array<Vector, 12> vectors;
};

// Each value is worked out from the one before, so that the compiler keeps
// them all rather than work them out anew after a switch. Both functions
// are inlined, so that the values live in registers, not in a Kept in
// memory.
[[gnu::always_inline]] inline Kept kept_values(const void* fiber) {
    Kept kept{};
    auto value = static_cast<double>(reinterpret_cast<std::uintptr_t>(fiber) % 4096);
#pragma GCC unroll 18
    for (double& scalar : kept.scalars) {
        value = value * 1.25 + 1.0;
        scalar = value;
    }
#pragma GCC unroll 12
    for (Vector& vector : kept.vectors) {
        value = value * 0.75 + 2.0;
        vector = Vector{value, -value};
    }
    return kept;
}

volatile double kept_sum = 0;

[[gnu::always_inline]] inline void use(const Kept& kept) {
    double sum = 0;
#pragma GCC unroll 18
    for (const double scalar : kept.scalars) {
        sum = sum * 0.5 + scalar;
    }
    Vector total{};
#pragma GCC unroll 12
    for (const Vector& vector : kept.vectors) {
        total = total * 0.5 + vector;
    }
    kept_sum = sum + total[0] + total[1];
}

struct Pair {
    void* left = nullptr;
    void* right = nullptr;
};

// Neither fiber is resumed after its last switch; were it resumed, it would
// hand control straight back, as a start routine must never return.
[[noreturn]] void hand_back_for_ever() {
    for (;;) {
        SwitchToFiber(main_fiber);
    }
}

void WINAPI run_left(void* parameter) {
    const auto& pair = *static_cast<const Pair*>(parameter);
    const Kept kept = kept_values(pair.left);
    SwitchToFiber(pair.right);  // right's first entry
    SwitchToFiber(pair.right);  // right resumed
    use(kept);
    hand_back_for_ever();
}

void WINAPI run_right(void* parameter) {
    const auto& pair = *static_cast<const Pair*>(parameter);
    const Kept kept = kept_values(pair.right);
    SwitchToFiber(pair.left);
    use(kept);
    hand_back_for_ever();
}

}  // namespace

int main() {
    main_fiber = ConvertThreadToFiber(nullptr);
    if (main_fiber == nullptr) {
        return 1;
    }
    constexpr std::array<std::uint32_t, 2> kFlags = {FIBER_FLAG_FLOAT_SWITCH, 0};
    for (const std::uint32_t left_flags : kFlags) {
        for (const std::uint32_t right_flags : kFlags) {
            Pair pair;
            pair.left = CreateFiberEx(0, 0, left_flags, &run_left, &pair);
            pair.right = CreateFiberEx(0, 0, right_flags, &run_right, &pair);
            if (pair.left == nullptr || pair.right == nullptr) {
                return 1;
            }
            SwitchToFiber(pair.left);
            DeleteFiber(pair.left);
            DeleteFiber(pair.right);
        }
    }
    return 0;
}
