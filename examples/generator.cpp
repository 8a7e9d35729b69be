// A generator: a fiber that produces values one at a time and hands each to
// its caller, keeping its place in between on its own stack.
//
// The generator below walks the Collatz sequence of 27 (halve an even
// number, take 3n + 1 of an odd one, stop at 1). It is written as one plain
// loop; each SwitchToFiber in the middle of it suspends the loop, with its
// locals, until the caller asks for the next value.
#include <fiber/fiber.h>

#include <cstdint>
#include <cstdio>

namespace {

// What the two fibers share: who asks, and the value just produced.
struct Generator {
    void* caller = nullptr;   // the fiber that asked for the next value
    std::uint64_t value = 0;  // the value produced last
    bool done = false;        // the sequence has ended
};

// The generator's start routine, the first code that its fiber runs. A start
// routine must never return: once the sequence has ended, it switches back
// for ever.
void WINAPI collatz(void* parameter) {
    auto& generator = *static_cast<Generator*>(parameter);
    std::uint64_t number = 27;  // a local: it lives on the generator's stack
    for (;;) {
        generator.value = number;
        SwitchToFiber(generator.caller);  // "yield": back to the caller
        if (number == 1) {
            break;
        }
        number = number % 2 == 0 ? number / 2 : 3 * number + 1;
    }
    generator.done = true;
    for (;;) {
        SwitchToFiber(generator.caller);
    }
}

}  // namespace

int main() {
    Generator generator;
    // Only a fiber can switch to another: the thread becomes one first.
    generator.caller = ConvertThreadToFiber(nullptr);
    // A stack size of 0 asks for the default.
    void* producer = CreateFiber(0, &collatz, &generator);
    if (generator.caller == nullptr || producer == nullptr) {
        std::perror("generator: no fibers");
        return 1;
    }
    int steps = 0;
    std::uint64_t highest = 0;
    for (;;) {
        SwitchToFiber(producer);  // "next": runs the generator to its next yield
        if (generator.done) {
            break;
        }
        ++steps;
        highest = generator.value > highest ? generator.value : highest;
    }
    DeleteFiber(producer);  // its stack is kept for the next fiber of this thread
    std::printf("generator: 27 reaches 1 in %d values, the highest %llu\n", steps,
                static_cast<unsigned long long>(highest));
    return 0;
}
