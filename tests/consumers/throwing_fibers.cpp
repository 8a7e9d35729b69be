// C++ fibers that throw, built with the program's own sanitizer against a
// layer built without it. Each fiber throws from deep frames with locals,
// switches away inside its handler, rethrows there, and moves to a second
// thread and back; the main fibers check what each rethrew. Then fibers
// live one after the other on the stack that the last left in the cache,
// the common life that the layer makes on its fast paths elsewhere.
#include <fiber/fiber.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr int kFibers = 4;
constexpr int kRounds = 20;
constexpr int kLives = 100;

struct Worker {
    void* home = nullptr;  // the main fiber it switches back to, on either thread
    void* fiber = nullptr;
    int index = 0;
    int rethrown = 0;  // the rethrows that found the fiber's own exception
};

// Frames with locals that go out of scope as the exception unwinds them.
[[gnu::noinline]] void throw_from_depth(int depth, int index) {
    std::array<char, 64> scratch{};
    std::snprintf(scratch.data(), scratch.size(), "fiber %d", index);
    if (depth == 0) {
        throw std::runtime_error(scratch.data());
    }
    throw_from_depth(depth - 1, index);
}

void WINAPI work(void* parameter) {
    auto& worker = *static_cast<Worker*>(parameter);
    const std::string own = "fiber " + std::to_string(worker.index);
    for (;;) {
        try {
            throw_from_depth(8, worker.index);
        } catch (const std::exception&) {
            SwitchToFiber(worker.home);
            try {
                throw;
            } catch (const std::exception& error) {
                worker.rethrown += own == error.what() ? 1 : 0;
            }
        }
        SwitchToFiber(worker.home);
    }
}

// Frames with locals, from deep in which the fiber switches away for good.
[[gnu::noinline]] void leave_from_depth(int depth, void* home) {
    std::array<char, 64> scratch{};
    std::snprintf(scratch.data(), scratch.size(), "depth %d", depth);
    if (depth == 0) {
        SwitchToFiber(home);
    } else {
        leave_from_depth(depth - 1, home);
    }
}

// A life that throws and then leaves its frames on the stack as it is
// deleted, suspended: the next fiber on the stack runs over them.
void WINAPI live_once(void* home) {
    try {
        throw_from_depth(8, 0);
    } catch (const std::exception&) {
    }
    leave_from_depth(8, home);
}

bool lives_on_a_cached_stack() {
    void* home = ConvertThreadToFiber(nullptr);
    for (int life = 0; life < kLives; ++life) {
        void* fiber = CreateFiber(0, &live_once, home);
        if (fiber == nullptr) {
            return false;
        }
        SwitchToFiber(fiber);
        DeleteFiber(fiber);
    }
    return ConvertFiberToThread() != 0;
}

// Each fiber twice a round: into its handler, and through its rethrow.
void run_rounds(std::array<Worker, kFibers>& workers, int rounds) {
    void* home = ConvertThreadToFiber(nullptr);
    for (int round = 0; round < rounds; ++round) {
        for (Worker& worker : workers) {
            worker.home = home;
            SwitchToFiber(worker.fiber);
            SwitchToFiber(worker.fiber);
        }
    }
    ConvertFiberToThread();
}

}  // namespace

int main() {
    std::array<Worker, kFibers> workers;
    for (int index = 0; index < kFibers; ++index) {
        workers[index].index = index;
        workers[index].fiber = CreateFiber(0, &work, &workers[index]);
        if (workers[index].fiber == nullptr) {
            std::fputs("throwing fibers: no fibers\n", stderr);
            return 1;
        }
    }
    run_rounds(workers, kRounds / 2);
    std::thread second([&workers] { run_rounds(workers, kRounds / 2); });
    second.join();
    for (const Worker& worker : workers) {
        if (worker.rethrown != kRounds) {
            std::fprintf(stderr, "throwing fibers: fiber %d rethrew its own %d times of %d\n",
                         worker.index, worker.rethrown, kRounds);
            return 1;
        }
        DeleteFiber(worker.fiber);
    }
    if (!lives_on_a_cached_stack()) {
        std::fputs("throwing fibers: no fiber on a cached stack\n", stderr);
        return 1;
    }
    std::printf("throwing fibers: %d fibers rethrew their own, on two threads\n", kFibers);
    return 0;
}
