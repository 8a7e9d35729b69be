// A thread's end, through the destructor of a thread-specific key: a
// thread_local object with a destructor would pull the C++ runtime's
// thread-exit support into every program. Key destructors run after the
// thread's thread_local destructors, so the fibers and stacks those hand
// back are closed too; one handed back even later goes straight to the
// registry, or is unmapped. The main thread's records and stacks go with the
// process, and its values of fiber-local storage get their callbacks at
// exit.
#include "thread_exit.h"

#include <pthread.h>

#include <atomic>

namespace fiber {

namespace {

// The callbacks first, while the thread may still use every call of the
// layer: they may delete fibers, whose records and stacks the closers after
// them then hand back.
void end_thread(void* /*value*/) {
    hand_instrumentation_back_at_thread_exit();
    run_fls_callbacks_at_thread_exit();
    close_records_at_thread_exit();
    close_stack_cache_at_thread_exit();
}

// The key plus one; 0 until the first thread to arm its end makes it. Made
// then rather than as the library loads, so that its destructor runs after
// those of the keys the program made before it used a fiber; and without
// pthread_once, whose first call ends with a system call, or a lock, which
// a fork() would have to be kept from. Threads that make one at once keep
// the first stored.
constinit std::atomic<unsigned int> key_plus_one{0};

}  // namespace

bool arm_thread_exit() {
    unsigned int made = key_plus_one.load(std::memory_order_acquire);
    if (made == 0) {
        pthread_key_t key;
        if (pthread_key_create(&key, &end_thread) != 0) {
            return false;
        }
        if (key_plus_one.compare_exchange_strong(made, key + 1, std::memory_order_acq_rel)) {
            made = key + 1;
        } else {
            pthread_key_delete(key);
        }
    }
    return pthread_setspecific(made - 1, &key_plus_one) == 0;
}

namespace {

// At exit() or a return from main, after the program's atexit handlers and
// destructors, as Windows' ExitProcess runs after the C library's: the
// callbacks of the calling thread's values. A destructor function, which
// the C library runs with no call to register it and nothing of the C++
// runtime; _exit and abort run none.
[[gnu::destructor]] void run_fls_callbacks_at_exit() { run_fls_callbacks_at_thread_exit(); }

}  // namespace

}  // namespace fiber
