// The fiber operations: a record per fiber, kept in a registry of every
// record, the running fiber of each thread, whose fiber-local values are
// whose, and the checks that turn misuse into a message. The switch itself
// is the backend's, in the folder that the build picked: switch.S, called
// through asm_switch.h, or the C library's swapcontext (ucontext/context.h).
// Fiber-local storage's indexes and blocks are local_storage.cpp's.
#include "fiber/fiber.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "context.h"
#include "fatal.h"
#include "gdb_script.h"
#include "local_storage.h"
#include "mapped_chunks.h"
#include "registry.h"
#include "stack_cache.h"
#include "tools.h"

#if FIBER_TOOLS_TSAN
#include <dlfcn.h>
#include <gnu/lib-names.h>
#endif

namespace fiber {

// The switch's announcements to a sanitizer found in the process, made by
// the backend's switch routines for it, which know the context alone: the
// first field of its record.
void announce_switch(Context& left, const Context& resumed) {
    tools::found_before_switch(reinterpret_cast<Fiber&>(left).tools.found,
                               reinterpret_cast<const Fiber&>(resumed).tools.found);
}

void announce_resumed(Context& resumed) {
    tools::found_after_switch(reinterpret_cast<Fiber&>(resumed).tools.found);
}

// A switch to a deleted fiber fails on the stack of the fiber that made it:
// to the sanitizer, the switch announced has gone nowhere, finished and
// made again from the fiber to itself.
void announce_switch_to_itself(Context& left) {
    if (tools::sanitizer_found()) {
        announce_resumed(left);
        announce_switch(left, left);
        announce_resumed(left);
    }
}

namespace {

// The fiber that runs on this thread, null until the thread is converted.
// Kept apart from everything else, so that a switch finds it with one load;
// at a fixed offset from the thread pointer, as all the layer's
// thread-local variables are (the initial-exec model, fiber/CMakeLists.txt).
// Only its thread touches it, but for the child of a fork(), which reads
// that of the threads it left behind.
constinit thread_local Fiber* current = nullptr;

// This thread's own record while it is converted.
constinit thread_local Fiber* thread_record = nullptr;

// This thread's values of fiber-local storage while it is not a fiber; they
// move to its record as it converts, and back as it converts back.
constinit thread_local FlsValues* thread_fls_values = nullptr;

// Why the last CreateFiber on this thread returned null, for the message of
// a switch to that null handle.
constinit thread_local int last_creation_error = 0;

// The records that this thread holds free, the last given back first, so
// that taking and giving one back costs neither a lock nor an atomic
// operation. The registry hands them out in batches and takes the surplus
// back, and all of them when the thread ends.
constexpr std::size_t kRecordsPerBatch = 16;
constexpr std::ptrdiff_t kMostFreeRecordsKept = 4 * kRecordsPerBatch;

struct FreeRecords {
    Fiber* first = nullptr;
    // How many more records the thread may be given back before it hands
    // the registry some: one counter, for one instruction on each take and
    // each give. The thread keeps at most kMostFreeRecordsKept; none until
    // it has armed the closer that hands them back as it ends, so that a
    // thread which only deletes fibers made elsewhere strands none; none
    // once it has ended.
    std::ptrdiff_t room = 0;
    bool closer_armed = false;
    bool ended = false;
};

// Trivially destructible, so that it stays usable by destructors that run
// after the thread's records have gone back.
constinit thread_local FreeRecords free_records;

// A failure calls into the C library: to write its line, and to exit, which
// runs the program's exit handlers, and which binds its symbols as it goes
// where the program binds them lazily. Where the running fiber's stack has
// less than kRoomToFail left, the failure moves to the spare stack, whose
// first frame is built once, before any fiber has a stack of its own: the
// failure then makes no call before the switch. Elsewhere it runs where it
// is, so that a debugger's backtrace from it leads to the misuse. The
// stack takes address space alone until a failure runs on it.
constexpr std::size_t kRoomToFail = std::size_t{64} * 1024;

// Apart from the rest, which is not all zero, so that it lies in .bss.
alignas(64) constinit std::byte spare_stack_memory[4 * kRoomToFail] = {};

struct SpareStack {
    Context context;
    // Where the failing fiber's state goes, never to be resumed.
    Context left;
    tools::FiberRecord tools;
    bool ready = false;
    // Taken by the first failure that moves here; the stack has room for
    // one. A word, not a byte: GCC 12 calls libatomic for a byte's
    // exchange on RISC-V.
    std::atomic<std::uint32_t> taken{0};
    Failure failure{};
};

constinit SpareStack spare_stack;

void WINAPI fail_on_the_spare_stack(void* /*parameter*/) {
    tools::on_first_entry();
    write_and_exit(spare_stack.failure);
}

void prepare_spare_stack() {
    const Stack stack{spare_stack_memory, sizeof spare_stack_memory};
    spare_stack.ready =
        prepare_context(spare_stack.context, stack, &fail_on_the_spare_stack, nullptr, true);
    if (spare_stack.ready) {
        tools::register_stack(spare_stack.tools, stack);
    }
}

// Whether `fiber` runs on its own stack with less than kRoomToFail left.
bool has_little_room(const Fiber* fiber) {
    if (fiber == nullptr || fiber->kind != RecordKind::created) {
        return false;
    }
    const auto* here = static_cast<const std::byte*>(__builtin_frame_address(0));
    return here >= fiber->stack.base && here < fiber->stack.top() &&
           static_cast<std::size_t>(here - fiber->stack.base) < kRoomToFail;
}

// Maps the next chunk. Under the lock.
bool add_chunk() {
    const std::size_t index = registry.chunk_count;
    if (index == 0) {
        // Before any record can be deleted, and before any thread that
        // could switch to one has taken its own record through this lock;
        // before any fiber has a stack of its own to fail on.
        prepare_deleted_context();
        prepare_spare_stack();
        tools::find_sanitizers();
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

// Hands records back to the registry until the thread keeps half of what it
// may, or none where it may keep none.
void give_surplus_back() {
    const std::ptrdiff_t most =
        free_records.closer_armed && !free_records.ended ? kMostFreeRecordsKept : 0;
    std::ptrdiff_t held = most - free_records.room;
    const MutexLock lock(registry.mutex);
    while (held > most / 2) {
        Fiber* record = free_records.first;
        free_records.first = record->next;
        record->next = registry.pool;
        registry.pool = record;
        --held;
    }
    free_records.room = most - held;
}

void close_thread_records(void* /*value*/);

pthread_key_t closer_key;
bool closer_key_made = false;

// Whether this thread's records go back to the registry when it ends,
// through the destructor of a thread-specific key: a thread_local object
// with a destructor would pull the C++ runtime's thread-exit support into
// every program. Under the lock, which makes the key once for the process
// without the system call that pthread_once ends its first call with.
bool arm_closer() {
    if (!free_records.closer_armed) {
        if (!closer_key_made) {
            closer_key_made = pthread_key_create(&closer_key, &close_thread_records) == 0;
        }
        if (closer_key_made && pthread_setspecific(closer_key, &free_records) == 0) {
            free_records.closer_armed = true;
            free_records.room += kMostFreeRecordsKept;
        }
    }
    return free_records.closer_armed;
}

// Fills the thread's free list from the registry and takes a record from
// it; a thread that has ended takes one alone. Null, with errno set, where
// the registry has none to give.
[[gnu::noinline]] Fiber* take_record_from_registry() {
    // In the registry's order, so that fibers made one after the other take
    // records one after the other.
    Fiber* batch = nullptr;
    Fiber** end_of_batch = &batch;
    {
        const MutexLock lock(registry.mutex);
        if (!free_records.ended && !arm_closer()) {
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
            --free_records.room;
        }
    }
    if (batch == nullptr) {
        return nullptr;
    }
    *end_of_batch = nullptr;
    free_records.first = batch->next;
    ++free_records.room;
    return batch;
}

// A free record for a new fiber or a converted thread; null, with errno
// set, where none can be had.
Fiber* take_record() {
    Fiber* record = free_records.first;
    if (record == nullptr) [[unlikely]] {
        return take_record_from_registry();
    }
    free_records.first = record->next;
    ++free_records.room;
    return record;
}

// Puts `record` on the thread's free list, which has room for it.
void keep_record(Fiber* record) {
    record->next = free_records.first;
    free_records.first = record;
    --free_records.room;
}

void give_record(Fiber* record) {
    keep_record(record);
    if (free_records.room < 0) [[unlikely]] {
        give_surplus_back();
    }
}

// Turns a record into a free one, whose context fails any switch to it. The
// other fields keep what its last fiber left; nothing reads them before the
// record's next fiber sets them, but for the exception state, which the
// next fiber starts with, and which a fiber deleted inside a handler left.
void mark_free(Fiber* record) {
    mark_deleted(record->context);
    clear_exception_state(record->context.exceptions);
    record->kind = RecordKind::free;
}

void release_record(Fiber* record) {
    mark_free(record);
    give_record(record);
}

void add_converted_thread(Fiber* record) {
    const MutexLock lock(registry.mutex);
    record->next = registry.converted_threads;
    registry.converted_threads = record;
}

void remove_converted_thread(const Fiber* record) {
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
void set_run_state(Fiber* fiber, RunState state) {
    std::atomic_ref(fiber->run_state).store(state, std::memory_order_relaxed);
}

RunState run_state_of(Fiber* fiber) {
    return std::atomic_ref(fiber->run_state).load(std::memory_order_relaxed);
}

// What DeleteFiber of a fiber whose thread is gone does first: from then on
// it is a deleted fiber like any other.
void forget_its_thread(Fiber* abandoned) {
    set_run_state(abandoned, RunState::suspended);
    abandoned->left_behind = false;
}

// Where the running fiber's values of fiber-local storage are: in its
// record, or in this thread's while it is not a fiber.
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

// The callbacks of the values that the thread leaves as it ends, or as it
// calls exit: the running fiber's, as Windows' ExitThread and ExitProcess
// run them, then the thread's own, where it ends on a created fiber, which
// Windows leaves without theirs.
void run_callbacks_of_running_and_own() {
    run_callbacks_of(&running_values);
    run_callbacks_of(&own_values);
}

// As the thread ends: the callbacks of its values, while it may still use
// every call of the layer; then its own record and its free ones go back
// to the registry, and the thread is no longer a fiber. A created fiber
// that the thread ends on (pthread_exit) stays, with its stack, for a
// DeleteFiber on another thread. Key destructors run after the thread's
// thread_local destructors, so the fibers those delete are handed back
// too; one deleted even later goes straight to the registry. The main
// thread's records go with the process, and its values get their callbacks
// at exit (run_callbacks_at_exit).
void close_thread_records(void* /*value*/) {
    if (current != thread_record) {
        tools::end_thread_on_fiber(current->tools, thread_record->tools);
    }
    run_callbacks_of_running_and_own();
    // A fiber that the thread ends inside is no thread's now, and may be
    // deleted from any.
    if (current != thread_record) {
        set_run_state(current, RunState::abandoned);
    }
    if (thread_record != nullptr) {
        remove_converted_thread(thread_record);
        tools::deregister_thread_stack(thread_record->tools);
        current = nullptr;
        release_record(thread_record);
        thread_record = nullptr;
    }
    // From here the thread may keep no record: its count of room goes from
    // the armed thread's kMostFreeRecordsKept to none, so that
    // give_surplus_back finds every record it holds a surplus.
    free_records.ended = true;
    free_records.room -= kMostFreeRecordsKept;
    give_surplus_back();
}

// At exit() or a return from main, after the program's atexit handlers and
// destructors, as Windows' ExitProcess runs after the C library's: the
// callbacks of the calling thread's values. A destructor function, which
// the C library runs with no call to register it and nothing of the C++
// runtime; _exit and abort run none.
[[gnu::destructor]] void run_callbacks_at_exit() { run_callbacks_of_running_and_own(); }

// A block for the running fiber's first value other than null. A thread
// that is not a fiber runs its callbacks as it ends, through the closer,
// which it must arm first (a converted thread armed it as it took its
// record); a created fiber runs them as it is deleted, or as its thread
// ends on it. A thread that has ended gets none, as its callbacks have run.
[[gnu::noinline]] bool take_running_values() {
    if (current == nullptr) {
        const MutexLock lock(registry.mutex);
        if (free_records.ended) {
            errno = EINVAL;
            return false;
        }
        if (!arm_closer()) {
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

// The callbacks of a fiber being deleted, run while its stack is still
// there, for a value may point into it. The record is marked free first:
// a switch to the fiber, from a callback or from another thread meanwhile,
// and a callback that deletes it again, fail as they would once DeleteFiber
// had returned. The record and the stack go on no free list until the
// callbacks have run, so that no fiber that a callback makes takes either.
[[gnu::noinline]] void run_callbacks_of_deleted(Fiber* doomed) {
    mark_free(doomed);
    run_callbacks(*doomed->fls_values);
    give_back_values(std::exchange(doomed->fls_values, nullptr));
}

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
    tools::forget_left_behind(fiber->tools);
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

constexpr std::size_t kStaggerStep = 64;
constexpr std::size_t kStaggerSteps = 16;

// How far below the top of its stack a fiber's first frame starts: one of
// kStaggerSteps steps, picked by the record's place in the registry. A
// switch stores into the frame of one fiber and loads from the other's,
// and x86 takes a load for dependent on a store to an address a multiple of
// 4 KiB away (4K aliasing): with every stack's top on a page boundary, a
// switch between two fibers would wait on every load. Fibers made one after
// the other take neighbouring records, and so different steps.
std::size_t stagger_of(const Fiber* record) {
    return reinterpret_cast<std::uintptr_t>(record) / sizeof(Fiber) % kStaggerSteps * kStaggerStep;
}

constexpr std::uint32_t kKnownFlags = FIBER_FLAG_FLOAT_SWITCH;

bool switches_float_state(std::uint32_t flags) { return (flags & FIBER_FLAG_FLOAT_SWITCH) != 0; }

// Where a tool must hear of a fiber's first entry before its start routine
// runs (tools::hooks_first_entry), the backend's entry code calls this, with
// the record, and it calls the start routine. Elsewhere the entry code calls
// the start routine itself.
void enter_under_tools(void* argument) {
    tools::on_first_entry();
    auto* fiber = static_cast<Fiber*>(argument);
    fiber->start_routine(fiber->parameter);
}

// SwitchToFiber's failure on a null handle, which reads last_creation_error
// itself: on i386 the address of a thread-local variable takes the GOT
// address, which SwitchToFiber would otherwise keep in ebx, saved and
// restored around every switch.
[[gnu::cold, gnu::noinline]] FIBER_ON_ANY_STACK void fail_on_switch_to_null() {
    fail_on_null_handle(last_creation_error);
}

[[noreturn, gnu::cold]] void fail_on_delete_of_running() {
    fail("DeleteFiber called on a fiber that is running on another thread");
}

// DeleteFiber of a record that is not a created fiber's. A converted
// thread's record goes with its thread; that of a thread that fork() left
// behind, now.
[[gnu::noinline]] void delete_other_kind(Fiber* doomed) {
    if (doomed->kind == RecordKind::free) {
        fail("DeleteFiber called on a fiber that was deleted already");
    }
    if (run_state_of(doomed) == RunState::running) {
        fail_on_delete_of_running();
    }
    if (run_state_of(doomed) == RunState::abandoned) {
        if (doomed->fls_values != nullptr) {
            run_callbacks(*doomed->fls_values);
            give_back_values(std::exchange(doomed->fls_values, nullptr));
        }
        tools::deregister_thread_stack(doomed->tools);
        forget_its_thread(doomed);
        release_record(doomed);
    }
}

}  // namespace

FIBER_ON_ANY_STACK void end_with(const Failure& failure) {
    Fiber* const running = current;
    if (!has_little_room(running) || !spare_stack.ready) {
        write_and_exit(failure);
    }
    if (spare_stack.taken.exchange(1, std::memory_order_acquire) != 0) {
        // Another thread's failure runs there, and ends the process; this
        // one has no room for anything else.
        for (;;) {
            spare_stack.taken.load(std::memory_order_relaxed);
        }
    }
    spare_stack.failure = failure;
    tools::before_switch(running->tools, spare_stack.tools);
    switch_context(spare_stack.left, spare_stack.context);
    __builtin_unreachable();
}

}  // namespace fiber

using fiber::current;
using fiber::Fiber;

// Where a switch to a deleted fiber ends: the backend calls it on the stack
// of the fiber that switched, with that fiber's context, as it left it.
extern "C" FIBER_ON_ANY_STACK void fiber_fail_on_switch_to_deleted(void* left_context) {
    auto* left = static_cast<Fiber*>(left_context);
    // To the tools, the switch has gone nowhere: finished, and then made
    // from the fiber to itself.
    fiber::tools::after_switch(left->tools);
    fiber::tools::before_switch(left->tools, left->tools);
    fiber::tools::after_switch(left->tools);
    // The fiber switched to, as SwitchToFiber stored it before the switch.
    const bool left_behind = current->left_behind;
    fiber::announce_switch_to_itself(left->context);
    current = left;
    if (left_behind) {
        fiber::fail(
            "SwitchToFiber called with a fiber of a thread that fork() left behind: its own, or "
            "the one it was running");
    }
    fiber::fail("SwitchToFiber called with a deleted fiber");
}

#if FIBER_TOOLS_TSAN
// ThreadSanitizer's pthread_exit insists that the thread runs on the state
// that ThreadSanitizer keeps for the thread itself, and on a created fiber
// it runs on the fiber's, whose frames the unwind that ends the thread
// goes through. Linked into the program, this definition comes before
// ThreadSanitizer's: on a created fiber it passes ThreadSanitizer's by for
// the C library's own, and close_thread_records hands ThreadSanitizer the
// thread's own state back before ThreadSanitizer's last destructor
// finishes the thread.
extern "C" [[noreturn]] void pthread_exit(void* value) {
    void* const library =
        current != fiber::thread_record ? dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD) : RTLD_NEXT;
    using EndThread = void (*)(void*);
    reinterpret_cast<EndThread>(dlsym(library, "pthread_exit"))(value);
    __builtin_unreachable();
}
#endif

void* ConvertThreadToFiber(void* parameter) {
    return ConvertThreadToFiberEx(parameter, FIBER_FLAG_FLOAT_SWITCH);
}

// A thread that has ended, and runs only the destructors of its
// thread-specific data, cannot convert: its record would outlive it.
void* ConvertThreadToFiberEx(void* parameter, std::uint32_t flags) {
    if (current != nullptr || (flags & ~fiber::kKnownFlags) != 0 || fiber::free_records.ended) {
        errno = EINVAL;
        return nullptr;
    }
    Fiber* const converted = fiber::take_record();
    if (converted == nullptr) {
        return nullptr;
    }
    converted->kind = fiber::RecordKind::thread;
    fiber::set_run_state(converted, fiber::RunState::running);
    converted->parameter = parameter;
    converted->thread_id = gettid();
    converted->running_fiber = &current;
    converted->fls_values = std::exchange(fiber::thread_fls_values, nullptr);
    fiber::prepare_thread_context(converted->context, fiber::switches_float_state(flags));
    fiber::tools::register_thread_stack(converted->tools);
    fiber::add_converted_thread(converted);
    fiber::thread_record = converted;
    current = converted;
    return converted;
}

void* CreateFiber(std::size_t stack_size, FiberStartRoutine start_routine, void* parameter) {
    return CreateFiberEx(0, stack_size, FIBER_FLAG_FLOAT_SWITCH, start_routine, parameter);
}

namespace fiber {
namespace {

// The size that a fiber's stack is asked for: the default for 0, and at
// least the stagger and, below it, as much again.
std::size_t stack_size_for(std::size_t reserve) {
    constexpr std::size_t kLeastSize = 2 * kStaggerSteps * kStaggerStep;
    return std::max(reserve == 0 ? std::size_t{FIBER_DEFAULT_STACK_SIZE} : reserve, kLeastSize);
}

// Makes `created`, a record just taken, the fiber of `start_routine` on
// `stack`. Where the backend cannot build its first frame, hands the record
// and the stack back and returns null.
template <tools::Found known = tools::Found::maybe>
[[gnu::always_inline]] inline Fiber* start_fiber(Fiber* created, Stack stack, std::uint32_t flags,
                                                 FiberStartRoutine start_routine, void* parameter) {
    created->kind = RecordKind::created;
    set_run_state(created, RunState::suspended);
    created->stack = stack;
    created->start_routine = start_routine;
    created->parameter = parameter;
    const Stack below_stagger{stack.base, stack.size - stagger_of(created)};
    const bool through_tools = tools::hooks_first_entry<known>();
    if (!prepare_context(created->context, below_stagger,
                         through_tools ? &enter_under_tools : start_routine,
                         through_tools ? created : parameter, switches_float_state(flags))) {
        last_creation_error = errno;
        release_record(created);
        give_back_stack(stack);
        return nullptr;
    }
    tools::register_stack<known>(created->tools, created->stack);
    return created;
}

// CreateFiberEx in every case.
[[gnu::noinline]] Fiber* create_fiber(std::size_t commit, std::size_t reserve, std::uint32_t flags,
                                      FiberStartRoutine start_routine, void* parameter) {
    if (start_routine == nullptr || (flags & ~kKnownFlags) != 0) {
        last_creation_error = EINVAL;
        errno = EINVAL;
        return nullptr;
    }
    Fiber* const created = take_record();
    if (created == nullptr) {
        last_creation_error = errno;
        return nullptr;
    }
    const Stack stack = take_stack(stack_size_for(reserve), commit);
    if (stack.base == nullptr) {
        last_creation_error = errno;
        give_record(created);
        return nullptr;
    }
    return start_fiber(created, stack, flags, start_routine, parameter);
}

}  // namespace
}  // namespace fiber

// Most fibers are made with no commit, on one of this thread's free records
// and on the stack that the fiber deleted last left in the cache, in a
// process without a sanitizer: that case comes first, with no call, so that
// it saves no registers for one. Every cached stack is at least of the least
// size, so a reserve that matches the newest one's size needs none of
// stack_size_for's rounding up.
void* CreateFiberEx(std::size_t commit, std::size_t reserve, std::uint32_t flags,
                    FiberStartRoutine start_routine, void* parameter) {
    using fiber::tools::Found;
    const std::size_t size = reserve == 0 ? std::size_t{FIBER_DEFAULT_STACK_SIZE} : reserve;
    if ((commit | (flags & ~fiber::kKnownFlags)) == 0 && start_routine != nullptr &&
        fiber::free_records.first != nullptr && fiber::newest_cached_stack_is(size) &&
        !fiber::tools::sanitizer_found()) [[likely]] {
        return fiber::start_fiber<Found::none>(fiber::take_record(),
                                               fiber::take_stack<Found::none>(size, 0), flags,
                                               start_routine, parameter);
    }
    return fiber::create_fiber(commit, reserve, flags, start_routine, parameter);
}

// Aligned to a cache line, so that its few instructions lie in one line
// wherever the code before it ends: straddling two, the round trip without
// the flag measured a sixth slower (see the README).
[[gnu::aligned(64)]] void SwitchToFiber(void* fiber) {
    auto* to = static_cast<Fiber*>(fiber);
    Fiber* from = current;
    if (to == nullptr) [[unlikely]] {
        return fiber::fail_on_switch_to_null();
    }
    if (from == nullptr) [[unlikely]] {
        return fiber::fail_on_switch_outside_a_fiber();
    }
    fiber::set_run_state(from, fiber::RunState::suspended);
    fiber::set_run_state(to, fiber::RunState::running);
    current = to;
    fiber::tools::before_switch(from->tools, to->tools);
    fiber::switch_context(from->context, to->context);
    fiber::tools::after_switch(from->tools);
}

namespace fiber {
namespace {

// DeleteFiber's failure on a null handle or the running fiber, in one
// test on its common path.
[[noreturn, gnu::cold, gnu::noinline]] void fail_on_delete_of_null_or_running(const Fiber* doomed) {
    if (doomed == nullptr) {
        fail("DeleteFiber called with a null handle");
    }
    fail("DeleteFiber called on the running fiber, whose stack is in use");
}

// DeleteFiber of a record other than the running fiber's, in every case.
[[gnu::noinline]] void delete_fiber(Fiber* doomed) {
    if (doomed->kind != RecordKind::created) {
        return delete_other_kind(doomed);
    }
    if (run_state_of(doomed) == RunState::running) {
        fail_on_delete_of_running();
    }
    if (run_state_of(doomed) == RunState::abandoned) {
        forget_its_thread(doomed);
    }
    if (doomed->fls_values != nullptr) {
        run_callbacks_of_deleted(doomed);
    }
    tools::deregister_stack(doomed->tools);
    const Stack stack = doomed->stack;
    release_record(doomed);
    give_back_stack(stack);
}

}  // namespace
}  // namespace fiber

// Every check reads the record alone, which stays mapped whatever became of
// the fiber's stack, and takes no lock: whether the fiber runs on another
// thread is its record's run state. Most fibers are deleted suspended, with
// no values of fiber-local storage, into a free list and a cache that have
// room for their record and stack, in a process without a sanitizer: that
// case comes first, with no call, so that it saves no registers for one.
void DeleteFiber(void* fiber) {
    auto* doomed = static_cast<Fiber*>(fiber);
    if (doomed == nullptr || doomed == current) [[unlikely]] {
        fiber::fail_on_delete_of_null_or_running(doomed);
    }
    if (doomed->kind != fiber::RecordKind::created ||
        fiber::run_state_of(doomed) != fiber::RunState::suspended ||
        doomed->fls_values != nullptr || fiber::free_records.room <= 0 ||
        !fiber::cache_has_room_for(doomed->stack) || fiber::tools::sanitizer_found()) [[unlikely]] {
        return fiber::delete_fiber(doomed);
    }
    const fiber::Stack stack = doomed->stack;
    fiber::mark_free(doomed);
    fiber::keep_record(doomed);
    fiber::keep_in_cache(stack);
    // Last, so that where a tool runs, its call ends DeleteFiber.
    fiber::tools::deregister_stack<fiber::tools::Found::none>(doomed->tools);
}

void* GetCurrentFiber() { return current; }

void* GetFiberData() {
    const Fiber* running = current;
    if (running == nullptr) {
        fiber::fail("GetFiberData called on a thread that is not a fiber");
    }
    return running->parameter;
}

int IsThreadAFiber() { return current != nullptr ? 1 : 0; }

// Only the thread's own fiber converts back: a created fiber's record and
// stack are in use while it runs. The thread keeps its values.
int ConvertFiberToThread() {
    Fiber* const converted = fiber::thread_record;
    if (current == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (current != converted) {
        fiber::fail(
            "ConvertFiberToThread called on a fiber other than the thread's own; switch to that "
            "one first");
    }
    fiber::thread_fls_values = std::exchange(converted->fls_values, nullptr);
    fiber::remove_converted_thread(converted);
    fiber::tools::deregister_thread_stack(converted->tools);
    current = nullptr;
    fiber::thread_record = nullptr;
    fiber::release_record(converted);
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
