// The calls beyond the switch, as a program written for Windows uses them:
// GetCurrentFiber, GetFiberData, IsThreadAFiber, ConvertFiberToThread and
// fiber-local storage, with a fiber that moves to another thread and back.
// Built for Linux against the layer and for Windows against the system's
// fibers, it must print the same transcript on both: that the meanings
// match. It prints no index, handle or thread id, which differ, only what
// each call did; the values that FlsFree's callbacks see, in an order that
// differs too, it prints sorted. Nor does it convert back a thread that is
// not a fiber, which fails on Windows and here, but not under Wine 8.
#ifndef _WIN32
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): the C library's, for gettid
#endif

#include <fiber/fiber.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "second_thread.h"

#ifdef _WIN32
static unsigned long thread_id(void) { return GetCurrentThreadId(); }
#else
#include <unistd.h>
static unsigned long thread_id(void) { return (unsigned long)gettid(); }
#endif

static const char* yes(int condition) { return condition ? "yes" : "no"; }

static const char* text_of(void* value) { return value == NULL ? "(null)" : (const char*)value; }

// The index with a callback, and what its callback does: say each value at
// once, or keep them for a sorted line.
static unsigned int named = FLS_OUT_OF_INDEXES;
static const char* kept[8];
static int kept_count;
static int keeping;

static void WINAPI value_gone(void* value) {
    if (keeping) {
        kept[kept_count++] = (const char*)value;
    } else {
        printf("  callback: %s\n", text_of(value));
    }
}

static int by_text(const void* left, const void* right) {
    return strcmp(*(const char* const*)left, *(const char* const*)right);
}

// A fiber that stores its name, then on each resume says where it runs and
// what it finds, and switches back to `back`, which its resumer sets.
struct traveller {
    const char* name;
    void* fiber;
    void* back;
    unsigned long last_thread;
};

static void WINAPI travel(void* parameter) {
    struct traveller* self = parameter;
    printf("%s starts: its value is %s\n", self->name, text_of(FlsGetValue(named)));
    FlsSetValue(named, (void*)self->name);
    for (;;) {
        self->last_thread = thread_id();
        SwitchToFiber(self->back);
        printf(
            "%s resumes: on the same thread as before: %s; GetCurrentFiber() names it: %s; "
            "GetFiberData() is its parameter: %s; its value is %s\n",
            self->name, yes(thread_id() == self->last_thread),
            yes(GetCurrentFiber() == self->fiber), yes(GetFiberData() == self),
            text_of(FlsGetValue(named)));
    }
}

static struct traveller red = {"red", NULL, NULL, 0};
static struct traveller blue = {"blue", NULL, NULL, 0};
static struct traveller yellow = {"yellow", NULL, NULL, 0};

// The second thread: it converts, resumes blue, which the main thread ran
// before, deletes red, and ends while it is a fiber.
static void second_thread(void) {
    static int data;
    FlsSetValue(named, "second thread");
    void* self = ConvertThreadToFiber(&data);
    printf("second thread: converted: %s\n", yes(self != NULL && GetFiberData() == &data));
    blue.back = self;
    SwitchToFiber(blue.fiber);
    printf("second thread: back, its value is %s\n", text_of(FlsGetValue(named)));
    printf("second thread: deletes red, made and run on the main thread\n");
    DeleteFiber(red.fiber);
    printf("second thread: ends\n");
}

int main(void) {
    static int main_data;
    printf("main: a fiber: %s\n", yes(IsThreadAFiber()));
    named = FlsAlloc(&value_gone);
    unsigned int plain = FlsAlloc(NULL);
    printf("main: FlsAlloc gives two indexes: %s\n",
           yes(named != FLS_OUT_OF_INDEXES && plain != FLS_OUT_OF_INDEXES && named != plain));
    printf("main: a new index holds %s\n", text_of(FlsGetValue(named)));
    FlsSetValue(named, "main thread");
    FlsSetValue(plain, "no callback");
    printf("main: its value is %s\n", text_of(FlsGetValue(named)));

    void* main_fiber = ConvertThreadToFiber(&main_data);
    printf(
        "main: converted: a fiber: %s; GetCurrentFiber() names it: %s; GetFiberData() is its "
        "parameter: %s; its value is still %s\n",
        yes(IsThreadAFiber()), yes(GetCurrentFiber() == main_fiber),
        yes(GetFiberData() == &main_data), text_of(FlsGetValue(named)));
    printf("main: converting again fails: %s\n", yes(ConvertThreadToFiber(NULL) == NULL));

    struct traveller* fibers[] = {&red, &blue, &yellow};
    for (int index = 0; index < 3; ++index) {
        fibers[index]->fiber = CreateFiber(0, &travel, fibers[index]);
        fibers[index]->back = main_fiber;
        SwitchToFiber(fibers[index]->fiber);
    }
    printf("main: back, its value is %s\n", text_of(FlsGetValue(named)));
    SwitchToFiber(red.fiber);

    printf("main: starts a second thread, which resumes blue\n");
    run_on_a_second_thread(&second_thread);
    printf("main: the second thread has ended\n");
    blue.back = main_fiber;
    SwitchToFiber(blue.fiber);
    printf("main: deletes blue, which the second thread ran last\n");
    DeleteFiber(blue.fiber);

    printf("main: ConvertFiberToThread succeeds: %s\n", yes(ConvertFiberToThread()));
    printf("main: a fiber: %s; its value is still %s\n", yes(IsThreadAFiber()),
           text_of(FlsGetValue(named)));
    main_fiber = ConvertThreadToFiber(&main_data);
    printf("main: converts once more: %s\n", yes(main_fiber != NULL && IsThreadAFiber()));

    keeping = 1;
    printf("main: FlsFree succeeds: %s\n", yes(FlsFree(named)));
    qsort(kept, (size_t)kept_count, sizeof kept[0], &by_text);
    for (int index = 0; index < kept_count; ++index) {
        printf("  callback: %s\n", kept[index]);
    }
    keeping = 0;
    printf("main: freeing it again fails: %s\n", yes(!FlsFree(named)));
    printf("main: FlsSetValue of an index never allocated fails: %s\n",
           yes(!FlsSetValue(FLS_OUT_OF_INDEXES, "value")));
    printf("main: deletes yellow, whose index is freed: no callback\n");
    DeleteFiber(yellow.fiber);
    printf("main: FlsFree of the index without a callback succeeds: %s\n", yes(FlsFree(plain)));

    unsigned int taken = 0;
    while (FlsAlloc(NULL) != FLS_OUT_OF_INDEXES) {
        ++taken;
    }
    printf("main: FlsAlloc returns FLS_OUT_OF_INDEXES once every index is taken: %s\n",
           yes(taken > 0));
    return 0;
}
