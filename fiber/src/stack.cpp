#include "stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#ifndef FIBER_DEFAULT_STACK_SIZE
#error "the build defines FIBER_DEFAULT_STACK_SIZE, the stack size that CreateFiber(0, ...) gets"
#endif

namespace fiber {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Makes the top `commit` bytes of the stack resident, in one system call
// where the kernel has MADV_POPULATE_WRITE (Linux 5.14), else by writing to
// each page. Either way the kernel commits the pages now, not at first use.
void commit_top(const Stack& stack, std::size_t commit) {
    if (commit == 0) {
        return;
    }
    const std::size_t page = page_size();
    commit = (commit + page - 1) / page * page;
    std::byte* const bottom = stack.top() - commit;
#ifdef MADV_POPULATE_WRITE
    if (madvise(bottom, commit, MADV_POPULATE_WRITE) == 0) {
        return;
    }
#endif
    for (std::byte* page_start = bottom; page_start < stack.top(); page_start += page) {
        *reinterpret_cast<volatile std::byte*>(page_start) = std::byte{0};
    }
}

}  // namespace

Stack allocate_stack(std::size_t size, std::size_t commit) {
    const std::size_t page = page_size();
    if (size == 0) {
        size = FIBER_DEFAULT_STACK_SIZE;
    }
    size = std::max(size, commit);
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
    const Stack stack{static_cast<std::byte*>(mapping) + page, size};
    commit_top(stack, commit);
    return stack;
}

void release_stack(const Stack& stack) {
    if (stack.base == nullptr) {
        return;
    }
    const std::size_t page = page_size();
    munmap(stack.base - page, stack.size + page);
}

}  // namespace fiber
