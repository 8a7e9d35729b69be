// Which values of fiber-local storage get their callbacks as a thread ends
// on a fiber that it made, and as the process ends: those of the fiber that
// runs then, none of a suspended one. Built for Linux against the layer and
// for Windows against the system's fibers, it must print the same
// transcript on both. Its one argument says how the process ends: "return"
// from main, on the main thread's own fiber, or "exit" called on a fiber
// that main made. No thread here stores a value in its own fiber before it
// ends elsewhere: Windows leaves those without their callbacks, where the
// layer runs them.
#ifndef _WIN32
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): the C library's
#endif

#include <fiber/fiber.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "second_thread.h"

#ifdef _WIN32
static void write_out(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)length, &written, NULL);
}
static void end_thread(void) { ExitThread(0); }
#else
#include <pthread.h>
#include <unistd.h>
static void write_out(const char* text, size_t length) {
    if (write(STDOUT_FILENO, text, length) < 0) {
        abort();
    }
}
static void end_thread(void) { pthread_exit(NULL); }
#endif

// Straight to the system, unbuffered: the callbacks at the process's end
// run after the C library has flushed its streams, and on Windows after it
// has shut them down.
static void say(const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    write_out(line, length < 0 ? 0 : strlen(line));
}

static unsigned int named = FLS_OUT_OF_INDEXES;

static void WINAPI value_gone(void* value) { say("  callback: %s\n", (const char*)value); }

// A fiber that stores `value`, then does what `then` says.
struct errand {
    const char* value;
    void (*then)(struct errand* self);
    void* back;
    void* fiber;
};

static void WINAPI run_errand(void* parameter) {
    struct errand* self = parameter;
    FlsSetValue(named, (void*)self->value);
    self->then(self);
    say("%s: the errand returned\n", self->value);
    abort();
}

static void switch_back_for_ever(struct errand* self) {
    for (;;) {
        SwitchToFiber(self->back);
    }
}

static void end_the_thread(struct errand* self) {
    say("%s: ends its thread\n", self->value);
    end_thread();
}

static void end_the_process(struct errand* self) {
    say("%s: calls exit\n", self->value);
    exit(0);
}

static void start(struct errand* errand, void* back) {
    errand->back = back;
    errand->fiber = CreateFiber(0, &run_errand, errand);
    SwitchToFiber(errand->fiber);
}

static struct errand left_suspended = {"the second thread's suspended fiber", &switch_back_for_ever,
                                       NULL, NULL};
static struct errand thread_ender = {"the fiber that ends the second thread", &end_the_thread, NULL,
                                     NULL};

// The second thread: it converts, leaves one fiber suspended with a value,
// and ends on another.
static void second_thread(void) {
    void* self = ConvertThreadToFiber(NULL);
    say("second thread: converted: %s\n", self != NULL ? "yes" : "no");
    start(&left_suspended, self);
    say("second thread: back from its first fiber\n");
    start(&thread_ender, self);
    say("second thread: resumed after its end\n");
}

static struct errand main_suspended = {"main's suspended fiber", &switch_back_for_ever, NULL, NULL};
static struct errand process_ender = {"the fiber that calls exit", &end_the_process, NULL, NULL};

int main(int argc, char** argv) {
    const int by_exit = argc == 2 && strcmp(argv[1], "exit") == 0;
    if (argc != 2 || (!by_exit && strcmp(argv[1], "return") != 0)) {
        say("usage: fls_at_the_end return|exit\n");
        return 2;
    }
    named = FlsAlloc(&value_gone);
    say("main: the process ends by %s\n", by_exit ? "exit on a fiber" : "a return from main");
    say("main: starts a second thread\n");
    run_on_a_second_thread(&second_thread);
    say("main: the second thread has ended\n");
    say("main: deletes the suspended fiber that the second thread left\n");
    DeleteFiber(left_suspended.fiber);

    void* main_fiber = ConvertThreadToFiber(NULL);
    start(&main_suspended, main_fiber);
    if (by_exit) {
        start(&process_ender, main_fiber);
    }
    FlsSetValue(named, "main's own fiber");
    say("main: returns\n");
    return 0;
}
