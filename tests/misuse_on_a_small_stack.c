// Misuses of the fiber layer on the smallest stack it makes, whose failure
// must still end with its line and FIBER_FATAL_EXIT_STATUS:
//   misuse_on_a_small_stack return|deleted|null|two-threads
// return: the start routine returns; deleted: the fiber switches to a
// deleted fiber; null: the fiber switches to a null handle, after a
// CreateFiber that failed; two-threads: the start routines of two threads'
// fibers return at once, and one line comes out. Linked with lazy binding (tests/CMakeLists.txt),
// so that the failure's first calls into the C library bind their symbols
// as they go, on whatever stack the failure runs.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "fiber/fiber.h"

static void* main_fiber;
static void* deleted_fiber;

static void WINAPI return_at_once(void* parameter) { (void)parameter; }

static void WINAPI switch_back(void* parameter) {
    (void)parameter;
    for (;;) {
        SwitchToFiber(main_fiber);
    }
}

static void WINAPI switch_to_the_deleted_fiber(void* parameter) {
    (void)parameter;
    SwitchToFiber(deleted_fiber);
}

static void WINAPI switch_to_a_null_handle(void* parameter) {
    (void)parameter;
    SwitchToFiber(NULL);
}

static atomic_int threads_ready;

static void* return_on_a_small_stack_with_another_thread(void* parameter) {
    (void)parameter;
    ConvertThreadToFiber(NULL);
    void* small_fiber = CreateFiber(1, &return_at_once, NULL);
    atomic_fetch_add(&threads_ready, 1);
    while (atomic_load(&threads_ready) < 2) {
    }
    SwitchToFiber(small_fiber);
    return NULL;
}

static int fail_on_two_threads_at_once(void) {
    pthread_t threads[2];
    for (int made = 0; made < 2; ++made) {
        if (pthread_create(&threads[made], NULL, &return_on_a_small_stack_with_another_thread,
                           NULL) != 0) {
            fputs("pthread_create failed\n", stderr);
            return 2;
        }
    }
    for (int joined = 0; joined < 2; ++joined) {
        pthread_join(threads[joined], NULL);
    }
    fputs("the misuse came back\n", stderr);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: misuse_on_a_small_stack return|deleted|null|two-threads\n", stderr);
        return 2;
    }
    if (strcmp(argv[1], "two-threads") == 0) {
        return fail_on_two_threads_at_once();
    }
    main_fiber = ConvertThreadToFiber(NULL);
    FiberStartRoutine routine = NULL;
    if (strcmp(argv[1], "return") == 0) {
        routine = &return_at_once;
    } else if (strcmp(argv[1], "deleted") == 0) {
        routine = &switch_to_the_deleted_fiber;
    } else if (strcmp(argv[1], "null") == 0) {
        routine = &switch_to_a_null_handle;
    } else {
        fprintf(stderr, "unknown misuse: %s\n", argv[1]);
        return 2;
    }
    void* small_fiber = CreateFiber(1, routine, NULL);
    // Deleted after the small fiber is made, which would otherwise take its
    // record, and its handle with it.
    deleted_fiber = CreateFiber(0, &switch_back, NULL);
    SwitchToFiber(deleted_fiber);
    DeleteFiber(deleted_fiber);
    // The failure of a switch to null names why the thread's last
    // CreateFiber failed. Made here: on the small stack, the C library's
    // errno would be bound on the fiber's stack too.
    if (CreateFiber(0, NULL, NULL) != NULL) {
        fputs("CreateFiber took a null start routine\n", stderr);
        return 1;
    }
    SwitchToFiber(small_fiber);
    fputs("the misuse came back\n", stderr);
    return 1;
}
