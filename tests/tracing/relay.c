// A C program that trace_switches_test.py traces as a user's own: a baton
// passed between the main thread's fiber and one fiber of its own, as many
// rounds as the first argument says; the second argument, which may hold
// spaces, names the baton in the line that it prints at the end. Linked
// with the fiber layer built without debug information.
//
//   relay ROUNDS NAME
#include <stdio.h>
#include <stdlib.h>

#include "fiber/fiber.h"

struct baton {
    void* main_fiber;
    int passes;
};

static void WINAPI hand_back(void* parameter) {
    struct baton* baton = parameter;
    for (;;) {
        ++baton->passes;
        SwitchToFiber(baton->main_fiber);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: relay ROUNDS NAME\n", stderr);
        return 2;
    }
    int rounds = atoi(argv[1]);
    struct baton baton = {ConvertThreadToFiber(NULL), 0};
    void* runner = CreateFiber(0, &hand_back, &baton);
    if (baton.main_fiber == NULL || runner == NULL) {
        fputs("relay: no fibers\n", stderr);
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        SwitchToFiber(runner);
    }
    DeleteFiber(runner);
    printf("%s: %d passes\n", argv[2], baton.passes);
    return baton.passes == rounds ? 0 : 1;
}
