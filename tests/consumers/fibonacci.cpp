// A fiber that yields the Fibonacci numbers, one a switch, to the main
// fiber, which checks each against its own count.
#include <fiber/fiber.h>

#include <cstdint>
#include <cstdio>

namespace {

struct Generator {
    void* caller = nullptr;
    std::uint64_t value = 0;

    static void WINAPI run(void* parameter) {
        auto& generator = *static_cast<Generator*>(parameter);
        std::uint64_t current = 0;
        std::uint64_t next = 1;
        for (;;) {
            generator.value = current;
            SwitchToFiber(generator.caller);
            const std::uint64_t sum = current + next;
            current = next;
            next = sum;
        }
    }
};

}  // namespace

int main() {
    Generator generator;
    generator.caller = ConvertThreadToFiber(nullptr);
    void* fiber = CreateFiberEx(0, 0, FIBER_FLAG_FLOAT_SWITCH, &Generator::run, &generator);
    if (generator.caller == nullptr || fiber == nullptr) {
        std::fputs("fibonacci: no fibers\n", stderr);
        return 1;
    }
    std::uint64_t current = 0;
    std::uint64_t next = 1;
    for (int index = 0; index < 50; ++index) {
        SwitchToFiber(fiber);
        if (generator.value != current) {
            std::fprintf(stderr, "fibonacci: number %d is %llu, not %llu\n", index,
                         static_cast<unsigned long long>(generator.value),
                         static_cast<unsigned long long>(current));
            return 1;
        }
        const std::uint64_t sum = current + next;
        current = next;
        next = sum;
    }
    DeleteFiber(fiber);
    std::puts("fibonacci: 50 numbers from the other fiber");
    return 0;
}
