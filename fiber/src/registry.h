// The registry of every fiber record, and the record itself: what
// fiber.cpp keeps, and what a debugger reads (debug_description.cpp).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "local_storage.h"
#include "mapped_chunks.h"
#include "stack.h"
#include "tools.h"

namespace fiber {

// What a record is now; a debugger reads it to tell them apart.
enum class RecordKind : std::uint8_t {
    free,     // no fiber's: never handed out, or deleted and not yet reused
    created,  // a fiber that CreateFiber made
    thread,   // a thread that ConvertThreadToFiber converted
};

// Whether a fiber runs, as the record says of itself: only the thread that
// switches to the fiber or away from it writes it, into the record's first
// cache line, which that switch writes anyway; so DeleteFiber on any thread
// tells a fiber that runs elsewhere by one load, with no lock and no look
// at other threads.
enum class RunState : std::uint8_t {
    suspended,  // made and not yet run, or switched away from
    running,    // some thread's running fiber
    // Of a thread that is gone: the fiber that ran as its thread ended, or
    // the own or running fiber of a thread that fork() left behind. No
    // thread can come back to it, and DeleteFiber frees it.
    abandoned,
};

// What a handle points at. Records live in the registry below, never on a
// fiber's stack: their memory stays mapped for the life of the process, so
// that a handle points at a record even after DeleteFiber, which can then
// tell a deleted fiber by its kind, and a switch to one finds a context
// that fails (mark_deleted). A later CreateFiber may take the same record,
// and then the old handle names the new fiber.
//
// Aligned to the CPU's cache line, so that a record shares no line with
// another, which another thread may be switching through. The line's size
// is a constant of the CPU here: GCC 12 warns that its
// std::hardware_destructive_interference_size may change between versions.
#if defined(__powerpc64__)
constexpr std::size_t kCacheLine = 128;
#elif defined(__s390x__)
constexpr std::size_t kCacheLine = 256;
#else
constexpr std::size_t kCacheLine = 64;
#endif

struct alignas(kCacheLine) Fiber {
    // First, where a handle points: the switch stores and loads its stack
    // pointer, and the switch to a deleted fiber hands the failure the
    // address of the left fiber's.
    Context context;
    // What every fiber's life and every switch touch comes next, in the
    // context's cache line where it leaves room (x86-64, i386).
    RecordKind kind = RecordKind::free;
    RunState run_state = RunState::suspended;
    // Whether the fiber is one of a thread that fork() left behind, for the
    // message of a switch to it; in room that the record has spare.
    bool left_behind = false;
    // The next record on the list that holds this one: a free list, or the
    // list of converted threads.
    Fiber* next = nullptr;
    Stack stack;                                // a created fiber's whole stack
    FiberStartRoutine start_routine = nullptr;  // a created fiber's
    void* parameter = nullptr;                  // given to CreateFiber or ConvertThreadToFiber
    // Its padding at the end holds the next field.
    [[no_unique_address]] tools::FiberRecord tools;
    // A converted thread's: its kernel thread id, for debuggers, and its
    // `current`, which a child of fork() reads for the fiber that this
    // thread, left behind, was running.
    pid_t thread_id = 0;
    Fiber* const* running_fiber = nullptr;
    // The fiber's values of fiber-local storage; null until its first
    // FlsSetValue of a value other than null, and in every free record.
    FlsValues* fls_values = nullptr;
};
static_assert(offsetof(Fiber, context) == 0);

// A mapping of records that the registry made, never unmapped.
struct RecordChunk {
    Fiber* records;
    std::size_t count;
};

// Chunk k holds kFirstChunkRecords << k records (map_chunk).
constexpr std::size_t kFirstChunkRecords = 64;

// Every record of the process, for the layer and for debuggers, which read
// it from a core dump as well as from a live process: a plain global of
// plain fields, named fiber::registry. chunks[0, chunk_count) are in use,
// the oldest first. A record that was never handed out is all zero, kind
// free.
struct Registry {
    // Stored with release once the chunk's entry is written, so that a
    // reader that loads it with acquire finds every chunk below it whole.
    std::size_t chunk_count = 0;
    RecordChunk chunks[kMaxChunks] = {};

    // What the layer keeps under `mutex`.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::size_t records_handed_out = 0;  // of the newest chunk
    Fiber* pool = nullptr;               // free records that threads gave back
    Fiber* converted_threads = nullptr;
};

// Defined beside its description for debuggers (debug_description.cpp).
[[gnu::visibility("hidden")]] extern Registry registry;

}  // namespace fiber
