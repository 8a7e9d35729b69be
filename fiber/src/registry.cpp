// The registry's chunks of records and its free list, each thread's free
// list of records, the converted threads, and what a thread's end and a
// fork() do to them.
#include "registry.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "context.h"
#include "instrumentation.h"
#include "mapped_chunks.h"
#include "misuse.h"
#include "thread_exit.h"

namespace fiber {

namespace {

// Maps the next chunk. Under the lock.
bool add_chunk() {
    const std::size_t index = registry.chunk_count;
    if (index == 0) {
        // Before any record can be deleted, and before any thread that
        // could switch to one has taken its own record through this lock;
        // before any fiber has a stack of its own to fail on.
        prepare_deleted_context();
        prepare_spare_stack();
        instrumentation::find_sanitizers();
        choose_switch_routines();
    }
    const MappedChunk chunk = map_chunk(index, kFirstChunkRecords, sizeof(Fiber));
    if (chunk.items == nullptr) {
        return false;
    }
    registry.chunks[index] = {static_cast<Fiber*>(chunk.items), chunk.count};
    registry.records_handed_out = 0;
    std::atomic_ref(registry.chunk_count).store(index + 1, std::memory_order_release);
    return true;
}

// A record from the registry's free list, else the next that the newest
// chunk has never handed out; null where no chunk can be mapped. Under the
// lock.
Fiber* record_from_registry() {
    Fiber* record = registry.pool;
    if (record != nullptr) {
        registry.pool = record->next;
        return record;
    }
    if (registry.chunk_count == 0 ||
        registry.records_handed_out == registry.chunks[registry.chunk_count - 1].count) {
        if (!add_chunk()) {
            return nullptr;
        }
    }
    return &registry.chunks[registry.chunk_count - 1].records[registry.records_handed_out++];
}

}  // namespace

void give_surplus_back() {
    const std::ptrdiff_t most =
        free_records.thread_exit_armed && !free_records.ended ? kMostFreeRecordsKept : 0;
    std::ptrdiff_t held = most - free_records.room_until_surplus;
    const MutexLock lock(registry.mutex);
    while (held > most / 2) {
        Fiber* record = free_records.first;
        free_records.first = record->next;
        record->next = registry.pool;
        registry.pool = record;
        --held;
    }
    free_records.room_until_surplus = most - held;
}

bool arm_records_at_thread_exit() {
    if (!free_records.thread_exit_armed && arm_thread_exit()) {
        free_records.thread_exit_armed = true;
        free_records.room_until_surplus += kMostFreeRecordsKept;
    }
    return free_records.thread_exit_armed;
}

Fiber* take_record_from_registry() {
    // In the registry's order, so that fibers made one after the other take
    // records one after the other.
    Fiber* batch = nullptr;
    Fiber** end_of_batch = &batch;
    {
        const MutexLock lock(registry.mutex);
        if (!free_records.ended && !arm_records_at_thread_exit()) {
            errno = EAGAIN;
            return nullptr;
        }
        const std::size_t most = free_records.ended ? 1 : kRecordsPerBatch;
        for (std::size_t taken = 0; taken < most; ++taken) {
            Fiber* record = record_from_registry();
            if (record == nullptr) {
                break;
            }
            *end_of_batch = record;
            end_of_batch = &record->next;
            --free_records.room_until_surplus;
        }
    }
    if (batch == nullptr) {
        return nullptr;
    }
    *end_of_batch = nullptr;
    free_records.first = batch->next;
    ++free_records.room_until_surplus;
    return batch;
}

void hand_instrumentation_back_at_thread_exit() {
    if (current != thread_record) {
        instrumentation::end_thread_on_fiber(current->instrumentation,
                                             thread_record->instrumentation);
    }
}

// A created fiber that the thread ends on (pthread_exit) stays, with its
// stack, for a DeleteFiber on another thread: it is no thread's now, and
// may be deleted from any. The main thread's records go with the process.
void close_records_at_thread_exit() {
    if (!free_records.thread_exit_armed || free_records.ended) {
        return;
    }
    if (current != thread_record) {
        set_run_state(current, RunState::abandoned);
    }
    if (thread_record != nullptr) {
        remove_converted_thread(thread_record);
        instrumentation::deregister_thread_stack(thread_record->instrumentation);
        current = nullptr;
        retire_record(thread_record);
        thread_record = nullptr;
    }
    // From here the thread may keep no record: its room goes from the armed
    // thread's kMostFreeRecordsKept to none, so that give_surplus_back finds
    // every record it holds a surplus.
    free_records.ended = true;
    free_records.room_until_surplus -= kMostFreeRecordsKept;
    give_surplus_back();
}

namespace {

// fork(): the registry's lock is held across it, so that the child finds
// the registry as a call left it whole, and the lock free.
void lock_registry_for_fork() { pthread_mutex_lock(&registry.mutex); }

void unlock_registry_in_parent() { pthread_mutex_unlock(&registry.mutex); }

// A fiber that no thread of the child can come back to: a switch to it ends
// where a switch to a deleted fiber does, with no check on the switch, and
// says why there (fiber_fail_on_switch_to_deleted).
void leave_behind(Fiber* fiber) {
    set_run_state(fiber, RunState::abandoned);
    fiber->left_behind = true;
    mark_deleted(fiber->context);
    instrumentation::forget_left_behind(fiber->instrumentation);
}

// Only the thread that forked is left in the child. Each other converted
// thread's own fiber is left behind, and so is the fiber it ran, on whose
// stack it was: its `current`, of which the child has a copy. The fibers
// they had suspended stay as they were, free to be resumed here; their
// free records and cached stacks stay unused.
void leave_other_threads_behind() {
    for (Fiber* thread = registry.converted_threads; thread != nullptr; thread = thread->next) {
        if (thread == thread_record) {
            continue;
        }
        Fiber* const running = *thread->running_fiber;
        if (running != nullptr && running != thread) {
            leave_behind(running);
        }
        leave_behind(thread);
    }
    registry.converted_threads = thread_record;
    if (thread_record != nullptr) {
        thread_record->next = nullptr;
    }
    pthread_mutex_init(&registry.mutex, nullptr);
}

[[gnu::constructor]] void handle_forks() {
    pthread_atfork(&lock_registry_for_fork, &unlock_registry_in_parent,
                   &leave_other_threads_behind);
}

}  // namespace

}  // namespace fiber
