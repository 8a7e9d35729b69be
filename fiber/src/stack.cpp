// The stack cache's slow paths: stacks mapped anew, with their guard page,
// committed, unmapped, and the cache opened, evicted and emptied as the
// thread ends.
#include "stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "instrumentation.h"
#include "stack_memory.h"
#include "thread_exit.h"

namespace fiber {

constinit thread_local StackCache stack_cache;

namespace {

// Asked once per thread: the call would cost more than the rest of a lookup
// in the cache. A function-local static would need a guard, and with it the
// C++ runtime that every other part of this layer does without.
std::size_t page_size() {
    constinit thread_local std::size_t page = 0;
    if (page == 0) {
        page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    return page;
}

// `bytes` rounded up to whole pages; a page's size is a power of two.
std::size_t round_up_to_pages(std::size_t bytes, std::size_t page) {
    return (bytes + page - 1) & ~(page - 1);
}

// Commits the top `commit` bytes of the stack, a whole number of pages, as
// Windows commits a fiber's: charged against the kernel's commit limit, then
// resident. Returns false, with errno set, where the system cannot back
// them.
bool commit_top(Stack stack, std::size_t commit, std::size_t page) {
    std::byte* const bottom = stack.top() - commit;
    // Mapped anew over itself without MAP_NORESERVE, which has the kernel
    // charge the pages or refuse with ENOMEM: a commit that it cannot back
    // fails here, where making the pages resident uncharged would bring on
    // the OOM killer. On a stack from the cache as well, whatever the commit
    // of the fiber before: nothing records what is charged, since a record
    // would make every Stack larger, and with it every fiber's life.
    if (mmap(bottom, commit, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_STACK, -1, 0) == MAP_FAILED) {
        return false;
    }
    // Resident in one system call where the kernel has MADV_POPULATE_WRITE
    // (Linux 5.14), else by writing to each page.
#ifdef MADV_POPULATE_WRITE
    if (madvise(bottom, commit, MADV_POPULATE_WRITE) == 0) {
        return true;
    }
    // EINVAL: a kernel without it. Any other failure, such as ENOMEM where the
    // kernel finds no memory for a page, the writes would meet too, as the
    // OOM killer or a signal.
    if (errno != EINVAL) {
        return false;
    }
#endif
    for (std::byte* page_start = bottom; page_start < stack.top(); page_start += page) {
        *reinterpret_cast<volatile std::byte*>(page_start) = std::byte{0};
    }
    return true;
}

// Maps a stack of `size` usable bytes, a whole number of pages, with its
// guard page below.
Stack map_stack(std::size_t size, std::size_t page) {
    const std::size_t mapping_size = size + page;
    // MAP_NORESERVE: the kernel neither charges the pages against its commit
    // limit nor makes them resident until they are touched, so a fiber that
    // uses a few KiB of its stack costs a few KiB. MAP_STACK is a hint that
    // marks the mapping as a stack. Read and write, never execute.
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
    return {static_cast<std::byte*>(mapping) + page, size};
}

void unmap_stack(Stack stack) {
    const std::size_t page = page_size();
    munmap(stack.base - page, stack.size + page);
}

void evict_oldest() {
    unmap_stack(stack_cache.stacks[0]);
    stack_cache.room += stack_cache.stacks[0].size;
    std::copy(stack_cache.stacks.begin() + 1,
              stack_cache.stacks.begin() + static_cast<std::ptrdiff_t>(stack_cache.count),
              stack_cache.stacks.begin());
    --stack_cache.count;
}

// Whether this thread's cache is open: armed to be emptied when the thread
// ends, which this arms where it is not yet. Where the thread's end cannot be
// armed, nothing is cached.
bool open_cache() {
    if (stack_cache.state == CacheState::kUnarmed && arm_thread_exit()) {
        stack_cache.state = CacheState::kOpen;
        stack_cache.room = kMaxCachedBytes;
    }
    return stack_cache.state == CacheState::kOpen;
}

}  // namespace

// give_back_stack where the cache is not open or `stack` does not fit in
// its caps: opens it and evicts the oldest stacks until `stack` fits, or
// unmaps `stack` where it is not to be kept.
void give_back_stack_slowly(Stack stack) {
    if (stack.size > kMaxCachedBytes || !open_cache()) {
        unmap_stack(stack);
        return;
    }
    while (stack_cache.count == kMaxCachedStacks || stack.size > stack_cache.room) {
        evict_oldest();
    }
    keep_in_cache(stack);
}

namespace {

// The newest cached stack of exactly `size` bytes, taken out of the cache and
// those newer than it moved down; an empty Stack where there is none.
Stack take_cached_stack(std::size_t size) {
    for (std::size_t index = stack_cache.count; index-- > 0;) {
        if (stack_cache.stacks[index].size == size) {
            const Stack stack = stack_cache.stacks[index];
            std::copy(stack_cache.stacks.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                      stack_cache.stacks.begin() + static_cast<std::ptrdiff_t>(stack_cache.count),
                      stack_cache.stacks.begin() + static_cast<std::ptrdiff_t>(index));
            --stack_cache.count;
            stack_cache.room += size;
            instrumentation::forget_stale_frames(stack);
            return stack;
        }
    }
    return {};
}

}  // namespace

Stack take_stack_slowly(std::size_t size, std::size_t commit) {
    const std::size_t page = page_size();
    size = std::max(size, commit);
    // Room for the rounding and the guard page, without wrapping around.
    if (size > std::numeric_limits<std::size_t>::max() - 2 * page) {
        errno = ENOMEM;
        return {};
    }
    size = round_up_to_pages(size, page);

    Stack stack = take_cached_stack(size);
    if (stack.base == nullptr) {
        stack = map_stack(size, page);
        if (stack.base == nullptr) {
            return {};
        }
    }
    if (commit != 0 && !commit_top(stack, round_up_to_pages(commit, page), page)) {
        // Not cached again: a kernel that refuses a MAP_FIXED mapping can have
        // unmapped what lay there first.
        const int error = errno;
        unmap_stack(stack);
        errno = error;
        return {};
    }
    return stack;
}

// A stack given back after this finds the cache closed, and is unmapped.
void close_stack_cache_at_thread_exit() {
    if (stack_cache.state != CacheState::kOpen) {
        return;
    }
    while (stack_cache.count > 0) {
        evict_oldest();
    }
    stack_cache.state = CacheState::kClosed;
    stack_cache.room = 0;
}

}  // namespace fiber
