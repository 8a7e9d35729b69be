// Each thread's cache of the stacks that its deleted fibers leave, and how
// a new fiber takes its stack. The cache's common cases are inline, so that
// a fiber's life on a cached stack makes no call for its stack.
#pragma once

#include <array>
#include <cstddef>

#include "instrumentation.h"
#include "stack_memory.h"

#ifndef FIBER_DEFAULT_STACK_SIZE
#error "the build defines FIBER_DEFAULT_STACK_SIZE, the stack size that CreateFiber(0, ...) gets"
#endif

namespace fiber {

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

// The count and the room lie apart: side by side, GCC updates both in
// give_back_stack with one load and one store of the pair, and a load of two
// fields cannot take its data from the two stores that take_stack made to
// them just before: it waits until they have reached the cache.
struct StackCache {
    std::size_t count = 0;
    CacheState state = CacheState::kUnarmed;
    // The bytes that the cache may still take in while it is open: the byte
    // cap less the sizes of the stacks it holds. None while it is not, so
    // that a stack given back then takes the slow path, which opens the
    // cache or unmaps the stack: one test covers the state and the cap.
    std::size_t room = 0;
    std::array<Stack, kMaxCachedStacks> stacks{};  // the oldest first
};

// Trivially destructible, so that it stays usable by destructors that run
// after the one that empties it. Declared constinit, so that code in other
// files reaches it directly, without a call that would first initialise it.
extern constinit thread_local StackCache stack_cache;

// take_stack where the newest cached stack does not do as it is: `size`
// rounded up to whole pages, the newest cached stack of that size or one
// mapped anew, and the top `commit` bytes committed.
Stack take_stack_slowly(std::size_t size, std::size_t commit);

// give_back_stack where the cache is not open or `stack` does not fit in
// its caps: opens it and evicts the oldest stacks until `stack` fits, or
// unmaps `stack` where it is not to be kept.
void give_back_stack_slowly(Stack stack);

// Adds `stack` to the cache, as its newest, where it fits in the caps.
inline void keep_in_cache(Stack stack) {
    stack_cache.stacks[stack_cache.count] = stack;
    ++stack_cache.count;
    stack_cache.room -= stack.size;
}

// Whether the newest cached stack has `size` bytes.
inline bool newest_cached_stack_is(std::size_t size) {
    return stack_cache.count > 0 && stack_cache.stacks[stack_cache.count - 1].size == size;
}

// A stack of at least `size` bytes and at least `commit`, rounded up to
// whole pages, whose top `commit` bytes are resident at once: one that this
// thread gave back earlier where it has one of that size, else one mapped
// anew. Returns an empty Stack, with errno set, when the memory
// cannot be mapped. A cached stack still holds what its last fiber left.
//
// Most often a fiber asks for no commit and for the size of the fiber
// deleted last, a whole number of pages such as the default: it gets the
// newest cached stack, off the end of the cache, with no rounding, no scan
// and no system call.
template <instrumentation::Found known = instrumentation::Found::maybe>
inline Stack take_stack(std::size_t size, std::size_t commit) {
    if (commit == 0 && newest_cached_stack_is(size)) [[likely]] {
        --stack_cache.count;
        stack_cache.room += size;
        instrumentation::forget_stale_frames<known>(stack_cache.stacks[stack_cache.count]);
        return stack_cache.stacks[stack_cache.count];
    }
    return take_stack_slowly(size, commit);
}

// Whether the cache is open and keeps `stack` without evicting another.
inline bool cache_has_room_for(Stack stack) {
    return stack.size <= stack_cache.room && stack_cache.count != kMaxCachedStacks;
}

// Hands a stack that no fiber runs on any more to this thread's cache, which
// keeps it for a later take_stack or unmaps it.
inline void give_back_stack(Stack stack) {
    if (!cache_has_room_for(stack)) [[unlikely]] {
        return give_back_stack_slowly(stack);
    }
    keep_in_cache(stack);
}

}  // namespace fiber
