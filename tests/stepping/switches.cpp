// The program that step_switches.py single-steps under gdb. Each version of
// the switch runs in it twice at least: into a fiber's first entry, and into
// a fiber resumed where it left off.
//
// For each pair of flags the main fiber makes two fibers, `left` with the
// first flag and `right` with the second, and starts left. Left starts
// right, right hands back to left, and left resumes right: the version for
// that pair of flags runs into right's first entry, then into right resumed.
// Right then hands back to the main fiber, which deletes both.
#include <array>
#include <cstdint>

#include "fiber/fiber.h"

namespace {

void* main_fiber = nullptr;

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
    SwitchToFiber(pair.right);  // right's first entry
    SwitchToFiber(pair.right);  // right resumed
    hand_back_for_ever();
}

void WINAPI run_right(void* parameter) {
    const auto& pair = *static_cast<const Pair*>(parameter);
    SwitchToFiber(pair.left);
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
