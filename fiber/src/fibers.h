// The fiber operations over one switch backend: a record per fiber, the
// running fiber of each thread, and the checks that turn misuse into a
// message. fiber.cpp instantiates it over the backend the build selected;
// the benchmarks instantiate it over each backend, to compare them in one
// run.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <new>

#include "fatal.h"
#include "stack.h"
#include "tools.h"

namespace fiber {

using StartRoutine = void (*)(void* parameter);

template <typename Backend>
class Fibers {
public:
    // The parameter is a converted thread's fiber data, which nothing in
    // this layer reads back.
    static void* convert_thread(void* /*parameter*/) {
        if (current != nullptr) {
            return nullptr;
        }
        tools::register_thread_stack(thread_record.tools);
        current = &thread_record;
        return current;
    }

    static void* create(std::size_t stack_size, StartRoutine start_routine, void* parameter) {
        if (start_routine == nullptr) {
            last_creation_error = EINVAL;
            return nullptr;
        }
        // malloc rather than new (std::nothrow): short of memory, the latter
        // throws inside and can end in std::terminate when not even the
        // exception can be allocated.
        void* memory = std::malloc(sizeof(Fiber));
        if (memory == nullptr) {
            last_creation_error = ENOMEM;
            return nullptr;
        }
        auto* created = new (memory) Fiber{};
        created->stack = allocate_stack(stack_size);
        created->start_routine = start_routine;
        created->parameter = parameter;
        if (created->stack.base == nullptr ||
            !Backend::prepare(created->context, created->stack, &run, created)) {
            last_creation_error = errno;
            release(created);
            return nullptr;
        }
        tools::register_stack(created->tools, created->stack);
        return created;
    }

    static void switch_to(void* fiber) {
        auto* to = static_cast<Fiber*>(fiber);
        Fiber* from = current;
        if (to == nullptr) [[unlikely]] {
            fail_on_null_handle(last_creation_error);
        }
        if (from == nullptr) [[unlikely]] {
            fail(
                "SwitchToFiber called on a thread that is not a fiber (ConvertThreadToFiber "
                "comes first)");
        }
        current = to;
        tools::before_switch(from->tools, to->tools);
        Backend::switch_context(from->context, to->context);
        tools::after_switch(from->tools);
    }

    static void destroy(void* fiber) {
        auto* doomed = static_cast<Fiber*>(fiber);
        if (doomed == nullptr) {
            fail("DeleteFiber called with a null handle");
        }
        if (doomed == current) {
            fail("DeleteFiber called on the running fiber, whose stack is in use");
        }
        if (doomed->stack.base == nullptr) {
            return;  // a converted thread's record, which goes with its thread
        }
        tools::deregister_stack(doomed->tools);
        release(doomed);
    }

private:
    struct Fiber {
        typename Backend::Context context;
        Stack stack;  // empty for a thread converted into a fiber
        StartRoutine start_routine = nullptr;
        void* parameter = nullptr;
        tools::FiberRecord tools;
    };

    // The fiber that runs on this thread, null until the thread is
    // converted. Kept apart from everything else, so that a switch finds it
    // with one load.
    static inline thread_local Fiber* current = nullptr;

    // A converted thread's own record; it lives and dies with the thread.
    static inline thread_local Fiber thread_record;

    // Why the last create() on this thread returned null, for the message of
    // a switch to that null handle.
    static inline thread_local int last_creation_error = 0;

    // The first function that runs on a new fiber's stack.
    static void run(void* argument) {
        tools::on_first_entry();
        auto* fiber = static_cast<Fiber*>(argument);
        fiber->start_routine(fiber->parameter);
        fail("a fiber's start routine returned; it must switch to another fiber instead");
    }

    static void release(Fiber* fiber) {
        release_stack(fiber->stack);
        fiber->~Fiber();
        std::free(fiber);
    }
};

}  // namespace fiber
