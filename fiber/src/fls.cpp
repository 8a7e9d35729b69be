// Fiber-local storage: the four Fls calls, the indexes that they share out,
// and the blocks of values, in memory that the layer maps itself and never
// unmaps, one for each fiber or thread that has stored a value.
#include "fls.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "callback.h"
#include "mapped_chunks.h"
#include "registry.h"
#include "thread_exit.h"

namespace fiber {

enum class IndexState : std::uint8_t {
    free,
    allocated,
    // FlsFree is running its callbacks: no longer allocated, not yet free
    // for FlsAlloc to hand out again.
    being_freed,
};

// A mapping of blocks, never unmapped.
struct FlsChunk {
    FlsValues* blocks;
    std::size_t count;
};

// Chunk k holds kFirstChunkBlocks << k blocks (map_chunk).
constexpr std::size_t kFirstChunkBlocks = 16;

// Everything of fiber-local storage that is the process's, a plain global
// that a debugger can read, named fiber::local_storage. The states and the
// callbacks are also read without the mutex, the chunks by FlsFree's walk.
struct LocalStorage {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    IndexState states[FLS_MAXIMUM_AVAILABLE] = {};
    FlsCallbackRoutine callbacks[FLS_MAXIMUM_AVAILABLE] = {};
    // Stored with release once the chunk's entry is written, as the
    // registry's is.
    std::size_t chunk_count = 0;
    FlsChunk chunks[kMaxChunks] = {};
    std::size_t blocks_handed_out = 0;  // of the newest chunk
    FlsValues* free_blocks = nullptr;
};

[[gnu::visibility("hidden")]] constinit LocalStorage local_storage;

constinit thread_local FlsValues* thread_fls_values = nullptr;

namespace {

// Maps the next chunk. Under the lock.
bool add_chunk() {
    const std::size_t index = local_storage.chunk_count;
    const MappedChunk chunk = map_chunk(index, kFirstChunkBlocks, sizeof(FlsValues));
    if (chunk.items == nullptr) {
        return false;
    }
    local_storage.chunks[index] = {static_cast<FlsValues*>(chunk.items), chunk.count};
    local_storage.blocks_handed_out = 0;
    std::atomic_ref(local_storage.chunk_count).store(index + 1, std::memory_order_release);
    return true;
}

std::atomic_ref<void*> entry(FlsValues& block, std::uint32_t index) {
    return std::atomic_ref(block.values[index]);
}

std::atomic_ref<IndexState> state_of(std::uint32_t index) {
    return std::atomic_ref(local_storage.states[index]);
}

// Takes the value of `index` out of `block` and runs its callback, where the
// block holds one and the index has a callback. Whoever takes a value out
// first runs its callback, so a value that FlsFree and a DeleteFiber or a
// thread's end reach at once gets it once. The callback is read before the
// exchange, which the release orders after it: a FlsFree that took the
// value first then finished, and a FlsAlloc that gave the index a new
// callback, cannot have come in between. Returns whether a callback ran.
bool run_callback(FlsValues& block, std::uint32_t index) {
    if (entry(block, index).load(std::memory_order_relaxed) == nullptr) {
        return false;
    }
    const FlsCallbackRoutine callback =
        std::atomic_ref(local_storage.callbacks[index]).load(std::memory_order_relaxed);
    void* value = entry(block, index).exchange(nullptr, std::memory_order_acq_rel);
    if (value == nullptr || callback == nullptr) {
        return false;
    }
    fiber_run_fls_callback(callback, value);
    return true;
}

// fork(): the lock is held across it, so that the child finds the indexes
// and blocks as a call left them whole, and the lock free.
void lock_for_fork() { pthread_mutex_lock(&local_storage.mutex); }

void unlock_in_parent() { pthread_mutex_unlock(&local_storage.mutex); }

void unlock_in_child() { pthread_mutex_init(&local_storage.mutex, nullptr); }

[[gnu::constructor]] void handle_forks() {
    pthread_atfork(&lock_for_fork, &unlock_in_parent, &unlock_in_child);
}

// The rounds of callbacks for one block: POSIX's least
// PTHREAD_DESTRUCTOR_ITERATIONS.
constexpr int kCallbackRounds = 4;

}  // namespace

bool is_allocated(std::uint32_t index) {
    return index < FLS_MAXIMUM_AVAILABLE &&
           state_of(index).load(std::memory_order_relaxed) == IndexState::allocated;
}

void* load_value(FlsValues& block, std::uint32_t index) {
    return entry(block, index).load(std::memory_order_relaxed);
}

void store_value(FlsValues& block, std::uint32_t index, void* value) {
    entry(block, index).store(value, std::memory_order_relaxed);
}

FlsValues* take_values() {
    const MutexLock lock(local_storage.mutex);
    FlsValues* block = local_storage.free_blocks;
    if (block != nullptr) {
        local_storage.free_blocks = block->next;
        return block;
    }
    const std::size_t chunks = local_storage.chunk_count;
    if (chunks == 0 || local_storage.blocks_handed_out == local_storage.chunks[chunks - 1].count) {
        if (!add_chunk()) {
            return nullptr;
        }
    }
    const FlsChunk& newest = local_storage.chunks[local_storage.chunk_count - 1];
    return &newest.blocks[local_storage.blocks_handed_out++];
}

// A round takes out every value, with a callback or without: after one in
// which no callback ran, the block holds nothing.
void run_callbacks(FlsValues& block) {
    for (int round = 0; round < kCallbackRounds; ++round) {
        bool ran = false;
        for (std::uint32_t index = 0; index < FLS_MAXIMUM_AVAILABLE; ++index) {
            ran = run_callback(block, index) || ran;
        }
        if (!ran) {
            return;
        }
    }
    // What the last round's callbacks stored goes without one.
    for (std::uint32_t index = 0; index < FLS_MAXIMUM_AVAILABLE; ++index) {
        entry(block, index).store(nullptr, std::memory_order_relaxed);
    }
}

void give_back_values(FlsValues* block) {
    const MutexLock lock(local_storage.mutex);
    block->next = local_storage.free_blocks;
    local_storage.free_blocks = block;
}

namespace {

// Where the running fiber's values are: in its record, or in this thread's
// while it is not a fiber.
FlsValues*& running_values() {
    return current != nullptr ? current->fls_values : thread_fls_values;
}

// The thread's own values: those of the fiber it converted into, wherever
// that runs, or its own while it is not a fiber.
FlsValues*& own_values() {
    return thread_record != nullptr ? thread_record->fls_values : thread_fls_values;
}

// Runs the callbacks of the values that `where` finds, and hands their
// block back. `where` is asked anew after the callbacks: one may have
// converted the thread, or back, and so moved the values.
void run_callbacks_of(FlsValues*& (*where)()) {
    if (where() != nullptr) {
        run_callbacks(*where());
        give_back_values(std::exchange(where(), nullptr));
    }
}

// A block for the running fiber's first value other than null. A thread
// that is not a fiber runs its callbacks as it ends, which it must arm
// first (a converted thread armed it as it took its record); a created
// fiber runs them as it is deleted, or as its thread ends on it. A thread
// that has ended gets none, as its callbacks have run.
[[gnu::noinline]] bool take_running_values() {
    if (current == nullptr) {
        const MutexLock lock(registry.mutex);
        if (free_records.ended) {
            errno = EINVAL;
            return false;
        }
        if (!arm_records_at_thread_exit()) {
            errno = EAGAIN;
            return false;
        }
    }
    FlsValues* block = take_values();
    if (block == nullptr) {
        return false;
    }
    running_values() = block;
    return true;
}

}  // namespace

// The running fiber's, as Windows' ExitThread and ExitProcess run them,
// then the thread's own, where it ends on a created fiber, which Windows
// leaves without theirs.
void run_fls_callbacks_at_thread_exit() {
    run_callbacks_of(&running_values);
    run_callbacks_of(&own_values);
}

// The record is made unused first: a switch to the fiber, from a callback or
// from another thread meanwhile, and a callback that deletes it again, fail
// as they would once DeleteFiber had returned. The record and the stack go
// on no free list until the callbacks have run, so that no fiber that a
// callback makes takes either.
[[gnu::noinline]] void run_callbacks_of_deleted(Fiber* doomed) {
    make_unused(doomed);
    run_callbacks(*doomed->fls_values);
    give_back_values(std::exchange(doomed->fls_values, nullptr));
}

}  // namespace fiber

// Index 0 is never handed out, as under Wine: an index variable that is
// still zero then names no index.
std::uint32_t FlsAlloc(FlsCallbackRoutine callback) {
    using fiber::local_storage;
    const fiber::MutexLock lock(local_storage.mutex);
    for (std::uint32_t index = 1; index < FLS_MAXIMUM_AVAILABLE; ++index) {
        if (fiber::state_of(index).load(std::memory_order_relaxed) == fiber::IndexState::free) {
            std::atomic_ref(local_storage.callbacks[index])
                .store(callback, std::memory_order_relaxed);
            fiber::state_of(index).store(fiber::IndexState::allocated, std::memory_order_release);
            return index;
        }
    }
    errno = EAGAIN;
    return FLS_OUT_OF_INDEXES;
}

// The callbacks run without the lock, so that they may call any of the
// layer, FlsAlloc and FlsFree included. The walk takes in every block of
// the chunks there were as it began: a block made later holds the index's
// value only where it was stored during the walk.
int FlsFree(std::uint32_t index) {
    using fiber::local_storage;
    if (index >= FLS_MAXIMUM_AVAILABLE) {
        errno = EINVAL;
        return 0;
    }
    {
        const fiber::MutexLock lock(local_storage.mutex);
        if (fiber::state_of(index).load(std::memory_order_relaxed) !=
            fiber::IndexState::allocated) {
            errno = EINVAL;
            return 0;
        }
        fiber::state_of(index).store(fiber::IndexState::being_freed, std::memory_order_relaxed);
    }
    const std::size_t chunks =
        std::atomic_ref(local_storage.chunk_count).load(std::memory_order_acquire);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const fiber::FlsChunk& blocks = local_storage.chunks[chunk];
        for (std::size_t block = 0; block < blocks.count; ++block) {
            fiber::run_callback(blocks.blocks[block], index);
        }
    }
    const fiber::MutexLock lock(local_storage.mutex);
    std::atomic_ref(local_storage.callbacks[index]).store(nullptr, std::memory_order_relaxed);
    fiber::state_of(index).store(fiber::IndexState::free, std::memory_order_relaxed);
    return 1;
}

void* FlsGetValue(std::uint32_t index) {
    if (!fiber::is_allocated(index)) {
        errno = EINVAL;
        return nullptr;
    }
    fiber::FlsValues* values = fiber::running_values();
    return values == nullptr ? nullptr : fiber::load_value(*values, index);
}

// A null value needs no block where the fiber has none.
int FlsSetValue(std::uint32_t index, void* value) {
    if (!fiber::is_allocated(index)) {
        errno = EINVAL;
        return 0;
    }
    if (fiber::running_values() == nullptr) {
        if (value == nullptr) {
            return 1;
        }
        if (!fiber::take_running_values()) {
            return 0;
        }
    }
    fiber::store_value(*fiber::running_values(), index, value);
    return 1;
}
