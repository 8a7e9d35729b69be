// The program that fibers_test.py debugs: 100 fibers in every state, on
// three threads, all in place when the main thread calls all_in_place().
//
// Each thread converts itself and makes its share of the 97 created fibers:
// one in four it leaves not started; the others it starts, and each of
// those calls itself a few levels down before it hands back, and stays
// suspended there. Every other fiber switches its floating-point state.
// Each thread also makes two fibers and deletes them, whose records the
// debugger must not list. Then:
//   - the main thread, once both workers are in place, runs one of its
//     fibers, which calls all_in_place();
//   - the first worker runs its own fiber, the thread's, in pause();
//   - the second worker runs one of its fibers, in pause().
// What each thread made, and the state it left each fiber in, goes into
// `expected`, which the test reads with the debugger.
//
//   mixed_fibers          all_in_place() returns, and the program exits
//   mixed_fibers abort    the fiber that calls all_in_place() then calls
//                         abort(), for a core dump
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fiber/fiber.h"

// Outside the anonymous namespace, as the variables of these types must be
// the program's own, which the compiler keeps as they are written.
enum class State : std::int32_t { not_started, suspended, running };

struct Expected {
    void* handle;
    State state;
    pid_t thread_id;  // the kernel's id of the thread that runs it, if one does
};

namespace {

constexpr int kThreads = 3;
constexpr int kFibers = 100;
constexpr std::size_t kCreatedPerThread[kThreads] = {33, 32, 32};
// Small stacks, so that a core dump of the emulator, which writes every
// page it mapped, stays small.
constexpr std::size_t kStackSize = std::size_t{64} * 1024;

}  // namespace

// Read by the test; plain globals, as the debugger reads them.
Expected expected[kFibers];
int expected_count = 0;
bool abort_when_in_place = false;

namespace {

pthread_mutex_t expected_mutex = PTHREAD_MUTEX_INITIALIZER;
// How many workers run what they are left running.
std::atomic<int> workers_in_place{0};

void expect(void* handle, State state, pid_t thread_id) {
    pthread_mutex_lock(&expected_mutex);
    expected[expected_count++] = {handle, state, thread_id};
    pthread_mutex_unlock(&expected_mutex);
}

struct Suspended {
    void* thread_fiber;
    int depth;
};

// Calls itself `depth` levels down, and hands back to its thread's fiber
// from there.
[[gnu::noinline]] void descend(void* thread_fiber, int depth) {
    if (depth > 0) {
        descend(thread_fiber, depth - 1);
        asm volatile("" ::: "memory");  // not a tail call: each level keeps its frame
        return;
    }
    SwitchToFiber(thread_fiber);
}

// Never resumed after its hand-back; were it resumed, it would hand back
// again, as a start routine must never return.
void WINAPI run_suspended(void* parameter) {
    const auto* suspended = static_cast<const Suspended*>(parameter);
    descend(suspended->thread_fiber, suspended->depth);
    for (;;) {
        SwitchToFiber(suspended->thread_fiber);
    }
}

[[noreturn]] void wait_for_ever() {
    for (;;) {
        pause();
    }
}

void WINAPI run_waiting(void* /*parameter*/) {
    workers_in_place.fetch_add(1);
    wait_for_ever();
}

}  // namespace

// Where the test stops the program: every fiber is in place.
extern "C" [[gnu::noinline]] void all_in_place() { asm volatile("" ::: "memory"); }

namespace {

void WINAPI run_stopper(void* /*parameter*/) {
    all_in_place();
    if (abort_when_in_place) {
        abort();
    }
    exit(0);
}

// Makes the thread's share of fibers and leaves them in their states; the
// last created one is the fiber that the thread then runs, if it runs one.
void make_fibers(std::size_t thread, FiberStartRoutine running_routine) {
    const pid_t thread_id = gettid();
    void* const thread_fiber = ConvertThreadToFiber(nullptr);
    if (thread_fiber == nullptr) {
        abort();
    }
    static std::array<std::array<Suspended, 40>, kThreads> parameters;
    const std::size_t created = kCreatedPerThread[thread] - (running_routine != nullptr ? 1 : 0);
    for (std::size_t index = 0; index < created; ++index) {
        const std::uint32_t flags = index % 2 == 0 ? FIBER_FLAG_FLOAT_SWITCH : 0;
        parameters[thread][index] = {thread_fiber, static_cast<int>(index % 4)};
        void* fiber =
            CreateFiberEx(0, kStackSize, flags, &run_suspended, &parameters[thread][index]);
        if (fiber == nullptr) {
            abort();
        }
        if (index % 4 == 3) {
            expect(fiber, State::not_started, 0);
        } else {
            SwitchToFiber(fiber);
            expect(fiber, State::suspended, 0);
        }
    }
    for (int deleted = 0; deleted < 2; ++deleted) {
        void* fiber = CreateFiberEx(0, kStackSize, 0, &run_waiting, nullptr);
        if (fiber == nullptr) {
            abort();
        }
        DeleteFiber(fiber);
    }
    if (running_routine == nullptr) {
        expect(thread_fiber, State::running, thread_id);
        workers_in_place.fetch_add(1);
        wait_for_ever();
    }
    void* running = CreateFiberEx(0, kStackSize, FIBER_FLAG_FLOAT_SWITCH, running_routine, nullptr);
    if (running == nullptr) {
        abort();
    }
    expect(thread_fiber, State::suspended, 0);
    expect(running, State::running, thread_id);
    if (thread == 0) {
        while (workers_in_place.load() != kThreads - 1) {
            sched_yield();
        }
    }
    SwitchToFiber(running);
}

void* run_first_worker(void* /*parameter*/) {
    make_fibers(1, nullptr);
    return nullptr;
}

void* run_second_worker(void* /*parameter*/) {
    make_fibers(2, &run_waiting);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    abort_when_in_place = argc > 1 && std::strcmp(argv[1], "abort") == 0;
    pthread_t workers[2];
    if (pthread_create(&workers[0], nullptr, &run_first_worker, nullptr) != 0 ||
        pthread_create(&workers[1], nullptr, &run_second_worker, nullptr) != 0) {
        return 1;
    }
    make_fibers(0, &run_stopper);
    return 1;
}
