// Two fibers pass a number back and forth: the main fiber sends 1 to 10 in
// turn, and the other sends each back doubled, with the count of rounds it
// keeps on its own stack.
#include "ping_pong.h"

#include <fiber/fiber.h>
#include <stdio.h>

struct exchange {
    void* main_fiber;
    int value;
    int rounds;
};

static void WINAPI double_each(void* parameter) {
    struct exchange* exchange = parameter;
    for (int rounds = 1;; ++rounds) {
        exchange->value *= 2;
        exchange->rounds = rounds;
        SwitchToFiber(exchange->main_fiber);
    }
}

int fiber_ping_pong(void) {
    struct exchange exchange = {ConvertThreadToFiber(NULL), 0, 0};
    void* doubler = CreateFiber(0, &double_each, &exchange);
    if (exchange.main_fiber == NULL || doubler == NULL) {
        fputs("ping-pong: no fibers\n", stderr);
        return 1;
    }
    for (int value = 1; value <= 10; ++value) {
        exchange.value = value;
        SwitchToFiber(doubler);
        if (exchange.value != 2 * value || exchange.rounds != value) {
            fprintf(stderr, "ping-pong: sent %d, got %d back in round %d\n", value, exchange.value,
                    exchange.rounds);
            return 1;
        }
    }
    DeleteFiber(doubler);
    puts("ping-pong: 10 values doubled on the other fiber");
    return 0;
}
