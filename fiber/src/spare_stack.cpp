// Where a failure runs: on the failing fiber's stack, or on a spare one
// where that has little room left.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "context.h"
#include "instrumentation.h"
#include "misuse.h"
#include "registry.h"
#include "stack_memory.h"

namespace fiber {

namespace {

// A failure calls into the C library: to write its line, and to exit, which
// runs the program's exit handlers, and which binds its symbols as it goes
// where the program binds them lazily. Where the running fiber's stack has
// less than kRoomToFail left, the failure moves to the spare stack, whose
// first frame is built once, before any fiber has a stack of its own: the
// failure then makes no call before the switch. Elsewhere it runs where it
// is, so that a debugger's backtrace from it leads to the misuse. The
// stack takes address space alone until a failure runs on it.
constexpr std::size_t kRoomToFail = std::size_t{64} * 1024;

// Apart from the rest, which is not all zero, so that it lies in .bss.
alignas(64) constinit std::byte spare_stack_memory[4 * kRoomToFail] = {};

struct SpareStack {
    Context context;
    // Where the failing fiber's state goes, never to be resumed.
    Context left;
    instrumentation::FiberRecord instrumentation;
    bool ready = false;
    // Taken by the first failure that moves here; the stack has room for
    // one. A word, not a byte: GCC 12 calls libatomic for a byte's
    // exchange on RISC-V.
    std::atomic<std::uint32_t> taken{0};
    Failure failure{};
};

constinit SpareStack spare_stack;

void WINAPI fail_on_the_spare_stack(void* /*parameter*/) {
    instrumentation::on_first_entry();
    write_and_exit(spare_stack.failure);
}

}  // namespace

void prepare_spare_stack() {
    const Stack stack{spare_stack_memory, sizeof spare_stack_memory};
    spare_stack.ready =
        prepare_context(spare_stack.context, stack, &fail_on_the_spare_stack, nullptr, true);
    if (spare_stack.ready) {
        instrumentation::register_stack(spare_stack.instrumentation, stack);
    }
}

namespace {

// Whether `fiber` runs on its own stack with less than kRoomToFail left.
bool has_little_room(const Fiber* fiber) {
    if (fiber == nullptr || fiber->kind != RecordKind::created) {
        return false;
    }
    const auto* here = static_cast<const std::byte*>(__builtin_frame_address(0));
    return here >= fiber->stack.base && here < fiber->stack.top() &&
           static_cast<std::size_t>(here - fiber->stack.base) < kRoomToFail;
}

}  // namespace

FIBER_ON_ANY_STACK void end_with(const Failure& failure) {
    Fiber* const running = current;
    if (!has_little_room(running) || !spare_stack.ready) {
        write_and_exit(failure);
    }
    if (spare_stack.taken.exchange(1, std::memory_order_acquire) != 0) {
        // Another thread's failure runs there, and ends the process; this
        // one has no room for anything else.
        for (;;) {
            spare_stack.taken.load(std::memory_order_relaxed);
        }
    }
    spare_stack.failure = failure;
    instrumentation::before_switch(running->instrumentation, spare_stack.instrumentation);
    switch_context(spare_stack.left, spare_stack.context);
    __builtin_unreachable();
}

}  // namespace fiber
