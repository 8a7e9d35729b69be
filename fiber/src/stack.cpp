#include "stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#ifndef FIBER_DEFAULT_STACK_SIZE
#error "the build defines FIBER_DEFAULT_STACK_SIZE, the stack size that CreateFiber(0, ...) gets"
#endif

namespace fiber {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

Stack allocate_stack(std::size_t size) {
    const std::size_t page = page_size();
    if (size == 0) {
        size = FIBER_DEFAULT_STACK_SIZE;
    }
    // Room for the rounding and the guard page, without wrapping around.
    if (size > std::numeric_limits<std::size_t>::max() - 2 * page) {
        errno = ENOMEM;
        return {};
    }
    size = (size + page - 1) / page * page;
    const std::size_t mapping_size = size + page;

    // MAP_NORESERVE: the kernel commits pages only as they are touched, so a
    // fiber that uses a few KiB of its 16 MiB costs a few KiB. MAP_STACK is a
    // hint that marks the mapping as a stack. Read and write, never execute.
    void* mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return {};
    }
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        const int error = errno;
        munmap(mapping, mapping_size);
        errno = error;
        return {};
    }
    return Stack{static_cast<std::byte*>(mapping) + page, size};
}

void release_stack(const Stack& stack) {
    if (stack.base == nullptr) {
        return;
    }
    const std::size_t page = page_size();
    munmap(stack.base - page, stack.size + page);
}

}  // namespace fiber
