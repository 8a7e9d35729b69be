// A user's program that fibers_test.py debugs as it is shipped: linked with
// the fiber layer built without debug information, and stripped, so that
// the debugger has nothing but the layer's own description to go by.
//
// The main thread converts itself and makes three fibers: it runs the
// first, which hands back and stays suspended in its generator; the
// second it leaves not started; the third overflows its stack where
// FIBER_TEST_STOP says so. Built with FIBER_TEST_NAMED, it is not to be
// stripped, and expects each fiber in its routine as well. What it expects of each fiber goes into
// expected.txt, in the current folder, one line each: its handle and its
// state. FIBER_TEST_STOP says how the program stops for the debugger:
//   trap      it raises SIGTRAP, with the main fiber running
//   abort     it aborts there, for a core dump
//   overflow  the third fiber runs off its stack, and dies of SIGSEGV
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fiber/fiber.h"

enum { kOverflowStackSize = 64 * 1024 };

#ifdef FIBER_TEST_NAMED
static const int named = 1;
#else
static const int named = 0;
#endif

static void* main_fiber;
static volatile unsigned long generated;

static void WINAPI generate(void* parameter) {
    for (;;) {
        generated += (unsigned long)parameter;
        SwitchToFiber(main_fiber);
    }
}

// Each level keeps a kilobyte on the stack: the stack runs out long before
// the depth does.
__attribute__((noinline)) static unsigned descend(unsigned depth) {
    volatile unsigned char room[1024];
    room[0] = (unsigned char)depth;
    if (depth == UINT_MAX) {
        return room[0];
    }
    return descend(depth + 1) + room[0];
}

static void WINAPI overflow(void* parameter) {
    generated = descend((unsigned)(unsigned long)parameter);
    SwitchToFiber(main_fiber);
}

// Where the program has the names of its routines, the one that each fiber
// is in; - for a fiber that is not started, and for a stripped program.
static void expect(FILE* file, const void* handle, const char* state, const char* routine) {
    fprintf(file, "%#lx %s %s\n", (unsigned long)handle, state, named ? routine : "-");
}

int main(void) {
    const char* stop = getenv("FIBER_TEST_STOP");
    if (stop == NULL) {
        stop = "trap";
    }
    main_fiber = ConvertThreadToFiber((void*)0x1234);
    void* generator = CreateFiber(0, generate, (void*)0x11);
    void* waiting = CreateFiber(0, generate, (void*)0x22);
    if (main_fiber == NULL || generator == NULL || waiting == NULL) {
        return 1;
    }
    SwitchToFiber(generator);
    const int overflows = strcmp(stop, "overflow") == 0;
    void* overflowing = overflows ? CreateFiber(kOverflowStackSize, overflow, (void*)0x33) : NULL;
    FILE* file = fopen("expected.txt", "w");
    if (file == NULL || (overflows && overflowing == NULL)) {
        return 1;
    }
    expect(file, main_fiber, overflows ? "suspended" : "running on thread 1", "main");
    expect(file, generator, "suspended", "generate");
    fprintf(file, "%#lx not started -\n", (unsigned long)waiting);
    if (overflows) {
        expect(file, overflowing, "running on thread 1, its stack overflowed", "descend");
    }
    fclose(file);
    if (overflows) {
        SwitchToFiber(overflowing);
    } else if (strcmp(stop, "abort") == 0) {
        abort();
    } else {
        raise(SIGTRAP);
    }
    return 0;
}
