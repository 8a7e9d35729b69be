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

// Maps a stack of at least `size` bytes (0: the default) and at least
// `commit`, rounded up to whole pages, whose top `commit` bytes are resident
// at once. Returns an empty Stack, with errno set, when the memory cannot be
// mapped.
Stack allocate_stack(std::size_t size, std::size_t commit);

void release_stack(const Stack& stack);

}  // namespace fiber
