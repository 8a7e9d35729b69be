// A generator in C: a fiber that yields the squares of 1 to 5 to the main
// fiber, one at a time, each switch handing over one value.
#include <fiber/fiber.h>
#include <stdio.h>

static void* main_fiber;
static int yielded;

static void WINAPI squares(void* limit) {
    for (int n = 1; n <= *(int*)limit; ++n) {
        yielded = n * n;
        SwitchToFiber(main_fiber);
    }
    yielded = 0;  // no more values; the main fiber deletes this one
    SwitchToFiber(main_fiber);
}

int main(void) {
    int limit = 5;
    main_fiber = ConvertThreadToFiber(NULL);
    void* generator = CreateFiber(0, squares, &limit);
    if (main_fiber == NULL || generator == NULL) {
        perror("fiber");
        return 1;
    }
    for (SwitchToFiber(generator); yielded != 0; SwitchToFiber(generator)) {
        printf("%d ", yielded);
    }
    printf("\n");
    DeleteFiber(generator);
    return 0;
}
