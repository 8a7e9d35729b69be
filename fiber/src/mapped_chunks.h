// What the registry of fiber records and fiber-local storage's blocks
// share: memory that the layer maps for itself in chunks, never unmapped,
// and the mutex that each keeps its own under.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace fiber {

// Holds a mutex for the scope.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexLock() { pthread_mutex_unlock(&mutex_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// A mapping of `count` items, zero-filled; null where it could not be made.
struct MappedChunk {
    void* items;
    std::size_t count;
};

// The chunks a pool may have: the last alone would hold 2^39 times as many
// items as the first, more than any address space has room for.
inline constexpr std::size_t kMaxChunks = 40;

// Chunk `index` of items of `item_size` bytes, where the first chunk holds
// `first_count` and each next one twice as many: a few chunks serve any
// number of items. Null, with errno set, where it cannot be mapped.
inline MappedChunk map_chunk(std::size_t index, std::size_t first_count, std::size_t item_size) {
    const std::size_t count = first_count << index;
    if (index == kMaxChunks || count > SIZE_MAX / item_size) {
        errno = ENOMEM;
        return {nullptr, 0};
    }
    void* mapping = mmap(nullptr, count * item_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return {nullptr, 0};
    }
    return {mapping, count};
}

}  // namespace fiber
