#include "stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "tools.h"

#ifndef FIBER_DEFAULT_STACK_SIZE
#error "the build defines FIBER_DEFAULT_STACK_SIZE, the stack size that CreateFiber(0, ...) gets"
#endif

namespace fiber {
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

// The stacks that fibers of this thread have given back, kept so that the
// next fibers of the same size cost no system call but their commit's. A
// cached stack keeps its mapping as it was, guard page included, and the
// stale data of its last fiber: harmless, since a new fiber's frames
// overwrite what they use and this layer never reads the rest. What a cached
// stack keeps resident is what its last fiber touched, which only the kernel
// can tell (mincore): a system call would cost many times the rest of a
// fiber's life on a cached stack. The cache counts each stack at its full
// size instead: never less than what it keeps resident, and exactly the
// address space it holds.
//
// A lookup takes the newest stack of the size, whose top the last fiber left
// in the CPU's caches most recently; a cap exceeded evicts the oldest.

// The count cap: it bounds the scan of a lookup that misses the newest
// stack, and the mappings kept (two or three for each stack) where stacks are
// small enough for the byte cap to let more in, below
// kMaxCachedBytes / kMaxCachedStacks each.
constexpr std::size_t kMaxCachedStacks = 16;

// The byte cap, on the stacks' full sizes: four default stacks, the bound on
// both the memory a thread's cache can keep resident and the address space
// it takes, which a 32-bit process has little of. A stack larger than this
// is never cached.
constexpr std::size_t kMaxCachedBytes = std::size_t{4} * FIBER_DEFAULT_STACK_SIZE;

enum class CacheState : unsigned char {
    // The thread has not yet asked to have its cache emptied when it ends.
    kUnarmed,
    // It has; the stacks given back are kept.
    kOpen,
    // The cache has been emptied for good, as the thread ends: a stack given
    // back after that is unmapped at once.
    kClosed,
};

// The count and the byte sum lie apart: side by side, GCC updates both in
// give_back_stack with one load and one store of the pair, and a load of two
// fields cannot take its data from the two stores that take_stack made to
// them just before: it waits until they have reached the cache.
struct StackCache {
    std::size_t count = 0;
    CacheState state = CacheState::kUnarmed;
    std::size_t bytes = 0;                         // the sum of the cached stacks' sizes
    std::array<Stack, kMaxCachedStacks> stacks{};  // the oldest first
};

// Trivially destructible, so that it stays usable by destructors that run
// after the one that empties it.
constinit thread_local StackCache cache;

void evict_oldest() {
    unmap_stack(cache.stacks[0]);
    cache.bytes -= cache.stacks[0].size;
    std::copy(cache.stacks.begin() + 1,
              cache.stacks.begin() + static_cast<std::ptrdiff_t>(cache.count),
              cache.stacks.begin());
    --cache.count;
}

// Empties the cache when its thread ends, through the destructor of a
// thread-specific key: a thread_local object with a destructor would pull
// the C++ runtime's thread-exit support into every program. Key destructors
// run after the thread's thread_local destructors, so the stacks those give
// back are unmapped too; one given back even later finds the cache closed.
// The main thread's cache goes with the process.
pthread_key_t closer_key;
bool closer_key_made = false;

void close_cache(void* /*value*/) {
    while (cache.count > 0) {
        evict_oldest();
    }
    cache.state = CacheState::kClosed;
}

// Whether this thread's cache is open: armed to be emptied when the thread
// ends, which this arms where it is not yet. Where no key can be had,
// nothing is cached.
bool open_cache() {
    if (cache.state == CacheState::kUnarmed) {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once,
                     [] { closer_key_made = pthread_key_create(&closer_key, &close_cache) == 0; });
        if (closer_key_made && pthread_setspecific(closer_key, &cache) == 0) {
            cache.state = CacheState::kOpen;
        }
    }
    return cache.state == CacheState::kOpen;
}

// Adds `stack` to the cache, as its newest, where it fits in the caps.
void keep(Stack stack) {
    cache.stacks[cache.count] = stack;
    ++cache.count;
    cache.bytes += stack.size;
}

// give_back_stack where the cache is not open or `stack` does not fit in
// its caps: opens it and evicts the oldest stacks until `stack` fits, or
// unmaps `stack` where it is not to be kept. Out of line, as is
// take_stack_slowly: inlined, its calls would have the common case save
// registers and set up a frame.
[[gnu::noinline]] void give_back_stack_slowly(Stack stack) {
    if (stack.size > kMaxCachedBytes || !open_cache()) {
        unmap_stack(stack);
        return;
    }
    while (cache.count == kMaxCachedStacks || cache.bytes + stack.size > kMaxCachedBytes) {
        evict_oldest();
    }
    keep(stack);
}

// The newest cached stack of exactly `size` bytes, taken out of the cache and
// those newer than it moved down; an empty Stack where there is none.
Stack take_cached_stack(std::size_t size) {
    for (std::size_t index = cache.count; index-- > 0;) {
        if (cache.stacks[index].size == size) {
            const Stack stack = cache.stacks[index];
            std::copy(cache.stacks.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                      cache.stacks.begin() + static_cast<std::ptrdiff_t>(cache.count),
                      cache.stacks.begin() + static_cast<std::ptrdiff_t>(index));
            --cache.count;
            cache.bytes -= size;
            tools::forget_stale_frames(stack);
            return stack;
        }
    }
    return {};
}

// take_stack where the newest cached stack does not do as it is: `size`
// rounded up to whole pages, the newest cached stack of that size or one
// mapped anew, and the top `commit` bytes committed.
[[gnu::noinline]] Stack take_stack_slowly(std::size_t size, std::size_t commit) {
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

}  // namespace

Stack take_stack(std::size_t size, std::size_t commit) {
    if (size == 0) {
        size = FIBER_DEFAULT_STACK_SIZE;
    }
    // Most often a fiber asks for no commit and for the size of the fiber
    // deleted last, a whole number of pages such as the default: it gets the
    // newest cached stack, off the end of the cache, with no rounding, no
    // scan and no system call.
    if (commit == 0 && cache.count > 0 && cache.stacks[cache.count - 1].size == size) [[likely]] {
        --cache.count;
        cache.bytes -= size;
        tools::forget_stale_frames(cache.stacks[cache.count]);
        return cache.stacks[cache.count];
    }
    return take_stack_slowly(size, commit);
}

void give_back_stack(Stack stack) {
    if (stack.base == nullptr) {
        return;
    }
    if (cache.state != CacheState::kOpen || cache.count == kMaxCachedStacks ||
        cache.bytes + stack.size > kMaxCachedBytes) [[unlikely]] {
        return give_back_stack_slowly(stack);
    }
    keep(stack);
}

}  // namespace fiber
