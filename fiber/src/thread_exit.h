// What a thread's end and the process's exit hand back: one thread-specific
// key, whose destructor runs each part's closer below in one order, which
// thread_exit.cpp gives. Each part defines its own closer, and arms the key
// for its thread as it first holds something that the thread's end must
// hand back.
#pragma once

namespace fiber {

// Arms this thread's end to run the closers; false where no key can be had.
bool arm_thread_exit();

// The closers, each of which does nothing where its part holds nothing of
// the thread. A key's destructor runs again where a closer of the round
// before armed the key anew, so each one runs its part once at the most.

// Where the thread ends on a created fiber: the instrumentation goes back
// to the thread's own fiber (registry.cpp).
void hand_instrumentation_back_at_thread_exit();

// The callbacks of the values of fiber-local storage that the thread
// leaves: the running fiber's, then the thread's own (fls.cpp).
void run_fls_callbacks_at_thread_exit();

// The thread's own record and its free ones go back to the registry, and the
// thread is no longer a fiber (registry.cpp).
void close_records_at_thread_exit();

// The stacks in the thread's cache are unmapped, and any given back later
// is unmapped at once (stack.cpp).
void close_stack_cache_at_thread_exit();

}  // namespace fiber
