// The memory a fiber runs on.
#pragma once

#include <cstddef>

namespace fiber {

// A mapping of `size` usable bytes, [base, base + size), with one
// inaccessible guard page directly below `base`. A stack grows down from
// base + size, so running off its end hits the guard page and faults instead
// of writing into whatever lies below.
struct Stack {
    std::byte* base = nullptr;
    std::size_t size = 0;

    [[nodiscard]] std::byte* top() const { return base + size; }
};

// A stack of at least `size` bytes (0: the default) and at least `commit`,
// rounded up to whole pages, whose top `commit` bytes are resident at once:
// one that this thread gave back earlier where it has one of that size, else
// one mapped anew. Returns an empty Stack, with errno set, when the memory
// cannot be mapped.
Stack take_stack(std::size_t size, std::size_t commit);

// Hands a stack that no fiber runs on any more to this thread's cache, which
// keeps it for a later take_stack or unmaps it.
void give_back_stack(Stack stack);

}  // namespace fiber
