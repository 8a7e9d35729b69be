// The fiber switch against its peers in one run, and fibers at scale.
//
//   RoundTrip/...           two switches: to a fiber that switches straight back
//   CreateSwitchDelete/...  a fiber's whole life: created, run once, deleted
//   TenThousandFibers/...   10,000 fibers alive at once, each run once
//   UntilMappingsRunOut/... fibers created until the kernel maps no more
//
// Both backends are measured through the same fiber operations that
// SwitchToFiber uses, each kept out of line as SwitchToFiber is.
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

#include "backend_ucontext.h"
#include "fibers.h"

#if BENCH_HAVE_ASM_X64
#include "backend_asm_x64.h"
#endif

#if BENCH_HAVE_FCONTEXT
#include <boost/context/detail/fcontext.hpp>
#endif

namespace {

template <typename Backend>
struct Operations {
    using Fibers = fiber::Fibers<Backend>;

    [[gnu::noinline]] static void switch_to(void* fiber) { Fibers::switch_to(fiber); }

    // This thread as a fiber of this backend; converted once.
    static void* main_fiber() {
        static void* const converted = Fibers::convert_thread(nullptr);
        return converted;
    }

    // A start routine that hands control back at every switch to it.
    static void bounce(void* main) {
        for (;;) {
            switch_to(main);
        }
    }
};

template <typename Backend>
void round_trip(benchmark::State& state) {
    using Ops = Operations<Backend>;
    void* partner = Ops::Fibers::create(0, &Ops::bounce, Ops::main_fiber());
    if (partner == nullptr) {
        state.SkipWithError("CreateFiber failed");
        return;
    }
    for (auto _ : state) {
        Ops::switch_to(partner);
    }
    Ops::Fibers::destroy(partner);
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

template <typename Backend>
void create_switch_delete(benchmark::State& state) {
    using Ops = Operations<Backend>;
    for (auto _ : state) {
        void* fiber = Ops::Fibers::create(0, &Ops::bounce, Ops::main_fiber());
        Ops::switch_to(fiber);
        Ops::Fibers::destroy(fiber);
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

template <typename Backend>
void ten_thousand_fibers(benchmark::State& state) {
    using Ops = Operations<Backend>;
    constexpr std::size_t kFibers = 10'000;
    std::vector<void*> fibers(kFibers);
    double resident_per_fiber = 0;
    for (auto _ : state) {
        const long before = resident_kib();
        for (void*& fiber : fibers) {
            fiber = Ops::Fibers::create(0, &Ops::bounce, Ops::main_fiber());
            if (fiber == nullptr) {
                state.SkipWithError("CreateFiber failed; see vm.max_map_count");
                return;
            }
        }
        for (void* fiber : fibers) {
            Ops::switch_to(fiber);
        }
        resident_per_fiber = static_cast<double>(resident_kib() - before) / kFibers;
        for (void* fiber : fibers) {
            Ops::Fibers::destroy(fiber);
        }
    }
    state.counters["fibers"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFibers,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["resident_KiB_per_fiber"] = resident_per_fiber;
    // Each fiber is two mappings, its stack and its guard page.
    state.counters["fibers_at_most"] = static_cast<double>(max_map_count()) / 2;
}

// Fibers created until a mapping fails: vm.max_map_count bounds them, as
// each takes two mappings. The failed CreateFiber returns null; the
// benchmark then deletes them all.
template <typename Backend>
void until_mappings_run_out(benchmark::State& state) {
    using Ops = Operations<Backend>;
    std::vector<void*> fibers;
    int error = 0;
    for (auto _ : state) {
        for (;;) {
            void* fiber = Ops::Fibers::create(0, &Ops::bounce, Ops::main_fiber());
            if (fiber == nullptr) {
                error = errno;
                break;
            }
            fibers.push_back(fiber);
        }
        state.counters["created"] = static_cast<double>(fibers.size());
        for (void* fiber : fibers) {
            Ops::Fibers::destroy(fiber);
        }
        fibers.clear();
    }
    state.counters["max_map_count"] = static_cast<double>(max_map_count());
    state.SetLabel(error == ENOMEM ? "then CreateFiber returned null: ENOMEM" : "then failed");
}

}  // namespace

#if BENCH_HAVE_ASM_X64
BENCHMARK(round_trip<fiber::AsmX64Backend>)->Name("RoundTrip/asm_x64");
#endif
BENCHMARK(round_trip<fiber::UcontextBackend>)->Name("RoundTrip/ucontext");
#if BENCH_HAVE_FCONTEXT
BENCHMARK(fcontext_round_trip)->Name("RoundTrip/boost_fcontext");
#endif
BENCHMARK(swapcontext_round_trip)->Name("RoundTrip/swapcontext");

#if BENCH_HAVE_ASM_X64
BENCHMARK(create_switch_delete<fiber::AsmX64Backend>)->Name("CreateSwitchDelete/asm_x64");
#endif
BENCHMARK(create_switch_delete<fiber::UcontextBackend>)->Name("CreateSwitchDelete/ucontext");

#if BENCH_HAVE_ASM_X64
BENCHMARK(ten_thousand_fibers<fiber::AsmX64Backend>)
    ->Name("TenThousandFibers/asm_x64")
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(ten_thousand_fibers<fiber::UcontextBackend>)
    ->Name("TenThousandFibers/ucontext")
    ->Unit(benchmark::kMillisecond);

#if BENCH_HAVE_ASM_X64
BENCHMARK(until_mappings_run_out<fiber::AsmX64Backend>)
    ->Name("UntilMappingsRunOut/asm_x64")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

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
