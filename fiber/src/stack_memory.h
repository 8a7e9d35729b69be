// The memory a fiber runs on. Apart from the stack cache (stack.h), which
// calls the instrumentation: the instrumentation and each backend's first
// frame need the type alone.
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

}  // namespace fiber
