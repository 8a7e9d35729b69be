// The fiber switch against its peers in one run, and fibers at scale.
//
//   RoundTrip/...           two switches: to a fiber that switches straight back
//   CreateSwitchDelete/...  a fiber's whole life: created, run once, deleted
//   TenThousandFibers/...   10,000 fibers alive at once, each run once
//   UntilMappingsRunOut/... fibers created until the kernel maps no more
//
// The fibers are measured through the public operations, on the backend of
// the library this executable is linked with (BENCH_BACKEND names it);
// Boost.Context's fcontext and the C library's swapcontext are the peers.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "fiber/fiber.h"

#if BENCH_HAVE_FCONTEXT
#include <boost/context/detail/fcontext.hpp>
#endif

namespace {

// This thread as a fiber; converted once.
void* main_fiber() {
    static void* const converted = ConvertThreadToFiber(nullptr);
    return converted;
}

// A start routine that hands control back at every switch to it.
void WINAPI bounce(void* main) {
    for (;;) {
        SwitchToFiber(main);
    }
}

void round_trip(benchmark::State& state) {
    void* partner = CreateFiber(0, &bounce, main_fiber());
    if (partner == nullptr) {
        state.SkipWithError("CreateFiber failed");
        return;
    }
    for (auto _ : state) {
        SwitchToFiber(partner);
    }
    DeleteFiber(partner);
}

#if BENCH_HAVE_FCONTEXT

namespace context = boost::context::detail;

void bounce_fcontext(context::transfer_t from) {
    for (;;) {
        from = context::jump_fcontext(from.fctx, nullptr);
    }
}

void fcontext_round_trip(benchmark::State& state) {
    constexpr std::size_t kStackSize = std::size_t{64} * 1024;
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    context::fcontext_t partner = context::make_fcontext(static_cast<char*>(stack) + kStackSize,
                                                         kStackSize, &bounce_fcontext);
    context::transfer_t back = context::jump_fcontext(partner, nullptr);
    for (auto _ : state) {
        back = context::jump_fcontext(back.fctx, nullptr);
    }
    munmap(stack, kStackSize);
}

#endif

ucontext_t swapcontext_main;
ucontext_t swapcontext_partner;

void bounce_swapcontext() {
    for (;;) {
        swapcontext(&swapcontext_partner, &swapcontext_main);
    }
}

void swapcontext_round_trip(benchmark::State& state) {
    constexpr std::size_t kStackSize = std::size_t{64} * 1024;
    std::vector<char> stack(kStackSize);
    getcontext(&swapcontext_partner);
    swapcontext_partner.uc_stack.ss_sp = stack.data();
    swapcontext_partner.uc_stack.ss_size = stack.size();
    swapcontext_partner.uc_link = nullptr;
    makecontext(&swapcontext_partner, &bounce_swapcontext, 0);
    for (auto _ : state) {
        swapcontext(&swapcontext_main, &swapcontext_partner);
    }
}

void create_switch_delete(benchmark::State& state) {
    for (auto _ : state) {
        void* fiber = CreateFiber(0, &bounce, main_fiber());
        SwitchToFiber(fiber);
        DeleteFiber(fiber);
    }
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long max_map_count() {
    std::ifstream setting("/proc/sys/vm/max_map_count");
    long count = 0;
    setting >> count;
    return count;
}

void ten_thousand_fibers(benchmark::State& state) {
    constexpr std::size_t kFibers = 10'000;
    // As many default stacks would reserve 160 GiB, more address space than
    // a 32-bit process has: there each fiber gets a stack that fits.
    constexpr std::size_t kStackSize = sizeof(void*) < 8 ? std::size_t{64} * 1024 : 0;
    std::vector<void*> fibers;
    fibers.reserve(kFibers);
    double resident_per_fiber = 0;
    for (auto _ : state) {
        const long before = resident_kib();
        while (fibers.size() < kFibers) {
            void* fiber = CreateFiber(kStackSize, &bounce, main_fiber());
            if (fiber == nullptr) {
                // The fibers made so far go, so that the next benchmark
                // starts with all the mappings this one could have.
                for (void* made : fibers) {
                    DeleteFiber(made);
                }
                state.SkipWithError("CreateFiber failed; see vm.max_map_count");
                return;
            }
            fibers.push_back(fiber);
        }
        for (void* fiber : fibers) {
            SwitchToFiber(fiber);
        }
        resident_per_fiber = static_cast<double>(resident_kib() - before) / kFibers;
        for (void* fiber : fibers) {
            DeleteFiber(fiber);
        }
        fibers.clear();
    }
    state.counters["fibers"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFibers,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["resident_KiB_per_fiber"] = resident_per_fiber;
    // Each fiber is two mappings, its stack and its guard page.
    state.counters["fibers_at_most"] = static_cast<double>(max_map_count()) / 2;
}

// Fibers created until a mapping fails: vm.max_map_count bounds them, as
// each takes two mappings, or in a 32-bit process the address space. The
// failed CreateFiber returns null; the benchmark then deletes them all.
void until_mappings_run_out(benchmark::State& state) {
    std::vector<void*> fibers;
    int error = 0;
    for (auto _ : state) {
        for (;;) {
            void* fiber = CreateFiber(0, &bounce, main_fiber());
            if (fiber == nullptr) {
                error = errno;
                break;
            }
            fibers.push_back(fiber);
        }
        state.counters["created"] = static_cast<double>(fibers.size());
        for (void* fiber : fibers) {
            DeleteFiber(fiber);
        }
        fibers.clear();
    }
    state.counters["max_map_count"] = static_cast<double>(max_map_count());
    state.SetLabel(error == ENOMEM ? "then CreateFiber returned null: ENOMEM" : "then failed");
}

}  // namespace

BENCHMARK(round_trip)->Name("RoundTrip/" BENCH_BACKEND);
#if BENCH_HAVE_FCONTEXT
BENCHMARK(fcontext_round_trip)->Name("RoundTrip/boost_fcontext");
#endif
BENCHMARK(swapcontext_round_trip)->Name("RoundTrip/swapcontext");
BENCHMARK(create_switch_delete)->Name("CreateSwitchDelete/" BENCH_BACKEND);
BENCHMARK(ten_thousand_fibers)
    ->Name("TenThousandFibers/" BENCH_BACKEND)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(until_mappings_run_out)
    ->Name("UntilMappingsRunOut/" BENCH_BACKEND)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
#if !BENCH_HAVE_FCONTEXT
    std::fprintf(stderr,
                 "Built without Boost.Context (libboost-context-dev): no fcontext to compare.\n");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
