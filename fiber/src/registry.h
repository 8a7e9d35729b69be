// The registry of every fiber record, and the record itself, which a
// debugger reads too (debug_description.cpp); each thread's running fiber,
// its own record while it is converted, and its free list of records.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "context.h"
#include "instrumentation.h"
#include "mapped_chunks.h"
#include "stack_memory.h"

namespace fiber {

struct FlsValues;

// What a record is now; a debugger reads it to tell them apart.
enum class RecordKind : std::uint8_t {
    unused,   // no fiber's: never handed out, or deleted and not yet taken again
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
// that fails (make_unused). A later CreateFiber may take the same record,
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
    RecordKind kind = RecordKind::unused;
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
    [[no_unique_address]] instrumentation::FiberRecord instrumentation;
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
// unused.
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

// The fiber that runs on this thread, null until the thread is converted.
// Kept apart from everything else, so that a switch finds it with one load;
// at a fixed offset from the thread pointer, as all the layer's
// thread-local variables are (the initial-exec model, fiber/CMakeLists.txt).
// Only its thread touches it, but for the child of a fork(), which reads
// that of the threads it left behind. Declared constinit, as every
// thread-local variable that code in other files reaches is, so that they
// reach it directly, without a call that would first initialise it.
extern constinit thread_local Fiber* current;

// This thread's own record while it is converted.
extern constinit thread_local Fiber* thread_record;

// The records that this thread holds free, the last given back first, so
// that taking and giving one back costs neither a lock nor an atomic
// operation. The registry hands them out in batches and takes the surplus
// back, and all of them when the thread ends.
constexpr std::size_t kRecordsPerBatch = 16;
constexpr std::ptrdiff_t kMostFreeRecordsKept = 4 * kRecordsPerBatch;

struct FreeRecords {
    Fiber* first = nullptr;
    // How many more records the thread may be given back before it holds a
    // surplus, which it then hands the registry: the most it may keep less
    // those it holds, one counter for one instruction on each take and each
    // give. The thread may keep kMostFreeRecordsKept; none until it has
    // armed its end to hand them back (arm_records_at_thread_exit), so that
    // a thread which only deletes fibers made elsewhere strands none; none
    // once it has ended.
    std::ptrdiff_t room_until_surplus = 0;
    bool thread_exit_armed = false;
    bool ended = false;
};

// Trivially destructible, so that it stays usable by destructors that run
// after the thread's records have gone back.
extern constinit thread_local FreeRecords free_records;

// take_record where the thread's free list is empty: fills it from the
// registry and takes a record from it; a thread that has ended takes one
// alone. Null, with errno set, where the registry has none to give.
[[gnu::noinline]] Fiber* take_record_from_registry();

// Hands records back to the registry until the thread keeps half of what it
// may, or none where it may keep none.
void give_surplus_back();

// Whether this thread's records go back to the registry when it ends, which
// this arms where it is not yet. Under the registry's lock.
bool arm_records_at_thread_exit();

// A free record for a new fiber or a converted thread; null, with errno
// set, where none can be had.
inline Fiber* take_record() {
    Fiber* record = free_records.first;
    if (record == nullptr) [[unlikely]] {
        return take_record_from_registry();
    }
    free_records.first = record->next;
    ++free_records.room_until_surplus;
    return record;
}

// Puts an unused record on the thread's free list, which has room for it.
inline void keep_free_record(Fiber* record) {
    record->next = free_records.first;
    free_records.first = record;
    --free_records.room_until_surplus;
}

// Puts an unused record on the thread's free list, and hands the registry
// the surplus that this leaves.
inline void give_back_free_record(Fiber* record) {
    keep_free_record(record);
    if (free_records.room_until_surplus < 0) [[unlikely]] {
        give_surplus_back();
    }
}

// Turns a record into an unused one, whose context fails any switch to it.
// The other fields keep what its last fiber left; nothing reads them
// before the record's next fiber sets them, but for the exception state,
// which the next fiber starts with, and which a fiber deleted inside a
// handler left.
inline void make_unused(Fiber* record) {
    mark_deleted(record->context);
    clear_exception_state(record->context.exceptions);
    record->kind = RecordKind::unused;
}

// The end of a record's fiber: unused, and back on the free list.
inline void retire_record(Fiber* record) {
    make_unused(record);
    give_back_free_record(record);
}

// The list of converted threads, which a fork() walks. Inline, so that a
// conversion makes no call but the lock's.
inline void add_converted_thread(Fiber* record) {
    const MutexLock lock(registry.mutex);
    record->next = registry.converted_threads;
    registry.converted_threads = record;
}

inline void remove_converted_thread(const Fiber* record) {
    const MutexLock lock(registry.mutex);
    Fiber** link = &registry.converted_threads;
    while (*link != record) {
        link = &(*link)->next;
    }
    *link = record->next;
}

// Relaxed, which every CPU makes a plain store or load of a byte: only a
// misuse reads the state while another thread switches the fiber, and a
// value that a switch is about to replace is what any check racing with
// that switch would see.
inline void set_run_state(Fiber* fiber, RunState state) {
    std::atomic_ref(fiber->run_state).store(state, std::memory_order_relaxed);
}

inline RunState run_state_of(Fiber* fiber) {
    return std::atomic_ref(fiber->run_state).load(std::memory_order_relaxed);
}

}  // namespace fiber
