// The fiber layer against its peers, in rounds, and fibers at scale.
//
//   RoundTrip/...          two switches: to a fiber that switches straight back
//   FiberLife/...          a fiber's whole life: created, switched to, switched
//                          back from, deleted
//   TenThousandFibers/...  10,000 fibers alive at once, each run once: the time
//                          and the memory per fiber
//   CachedStacks/...       what the stacks of deleted fibers keep resident
//   Threads/.../life xN    FiberLife's cached case on N threads at once, each
//                          with a loop of its own: the time of a life on each
//   Threads/.../queue xN   N threads that pass fibers among themselves through
//                          one queue, as examples/thread_pool.cpp does: the
//                          time of a step (taken, resumed until it yields,
//                          put back) on each
//
// The fibers are measured through the public operations, on the backend of
// the library this executable is linked with (BENCH_BACKEND names it). Each
// backend has an executable of its own, as two backends' libraries define the
// same symbols and cannot share a process; each runs the same cases beside the
// same peers, Boost.Context's fcontext and the C library's swapcontext.
//
//   fiber_bench_BACKEND [--rounds=N] [--short]
//
// A figure depends on what ran just before it (the caches, the branch
// predictors, the kernel's free pages) and on the spell the machine is in.
// So the cases run in rounds: each round runs every case once, in an order
// rotated by one from the round before and reversed every other round, so
// that each case runs first as often as the others and after either
// neighbour. A case's figure is its median over the rounds, with the range;
// a ratio is taken within each round, between runs a few seconds apart, and
// then summarised the same way. --short runs one tiny round, for CI.
//
// Google Benchmark times each run; it runs the registered cases in the order
// of registration, so each round registers them anew in that round's order,
// runs them with a reporter that collects the figures, and clears them.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fiber/fiber.h"

#if BENCH_HAVE_FCONTEXT
#include <boost/context/detail/fcontext.hpp>
#include <boost/context/pooled_fixedsize_stack.hpp>
#endif

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kDefaultStackSize = FIBER_DEFAULT_STACK_SIZE;

// As many 16 MiB stacks as TenThousandFibers keeps alive would reserve
// 160 GiB, more address space than a 32-bit process has: there each of its
// fibers gets a stack that fits.
constexpr std::size_t kFibersAtOnce = 10'000;
constexpr std::size_t kStackSizeAtScale = sizeof(void*) < 8 ? 64 * kKiB : kDefaultStackSize;

// The layer keeps up to 16 deleted stacks for reuse.
constexpr std::size_t kStacksKept = 16;

const std::string kBackend = BENCH_BACKEND;

// This thread as a fiber; converted once.
void* main_fiber() {
    static void* const converted = ConvertThreadToFiber(nullptr);
    return converted;
}

// A start routine that hands control back to `to` at every switch to it.
void WINAPI bounce(void* to) {
    for (;;) {
        SwitchToFiber(to);
    }
}

// The timed side of a fiber round trip, which runs on a fiber of its own so
// that both ends of the switch have the flags under test: the thread's own
// fiber was converted once, with the default.
struct TimedLoop {
    benchmark::State* state;
    void* partner;
    void* back;
};

void WINAPI run_timed_loop(void* parameter) {
    auto* loop = static_cast<TimedLoop*>(parameter);
    for ([[maybe_unused]] auto _ : *loop->state) {
        SwitchToFiber(loop->partner);
    }
    SwitchToFiber(loop->back);
}

void fiber_round_trip(benchmark::State& state, std::uint32_t flags) {
    TimedLoop loop{&state, nullptr, main_fiber()};
    void* timed = CreateFiberEx(0, 0, flags, &run_timed_loop, &loop);
    loop.partner = timed == nullptr ? nullptr : CreateFiberEx(0, 0, flags, &bounce, timed);
    if (loop.partner == nullptr) {
        if (timed != nullptr) {
            DeleteFiber(timed);
        }
        state.SkipWithError("CreateFiberEx failed");
        return;
    }
    SwitchToFiber(timed);
    DeleteFiber(loop.partner);
    DeleteFiber(timed);
}

ucontext_t swapcontext_main;
ucontext_t swapcontext_partner;

void bounce_swapcontext() {
    for (;;) {
        swapcontext(&swapcontext_partner, &swapcontext_main);
    }
}

void swapcontext_round_trip(benchmark::State& state) {
    std::vector<char> stack(64 * kKiB);
    getcontext(&swapcontext_partner);
    swapcontext_partner.uc_stack.ss_sp = stack.data();
    swapcontext_partner.uc_stack.ss_size = stack.size();
    swapcontext_partner.uc_link = nullptr;
    makecontext(&swapcontext_partner, &bounce_swapcontext, 0);
    for ([[maybe_unused]] auto _ : state) {
        swapcontext(&swapcontext_main, &swapcontext_partner);
    }
}

// One life of a fiber with a stack of `size` bytes, which switches back to
// `back`.
bool live_once(std::size_t size, void* back) {
    void* fiber = CreateFiberEx(0, size, FIBER_FLAG_FLOAT_SWITCH, &bounce, back);
    if (fiber == nullptr) {
        return false;
    }
    SwitchToFiber(fiber);
    DeleteFiber(fiber);
    return true;
}

// Every life on a stack of the default size, which the layer keeps for the
// next one.
void life_on_reused_stack(benchmark::State& state) {
    void* const back = main_fiber();
    for ([[maybe_unused]] auto _ : state) {
        if (!live_once(0, back)) {
            state.SkipWithError("CreateFiberEx failed");
            break;
        }
    }
}

// Every life on a newly mapped stack: the sizes cycle through one more than
// the layer keeps, so each size comes back only after its stack was evicted.
// One cycle runs untimed first, so that the timed deletions each evict one.
void life_on_fresh_stack(benchmark::State& state) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kSizes = kStacksKept + 1;
    std::size_t next = 0;
    void* const back = main_fiber();
    const auto live_on_next_size = [&] {
        const std::size_t size = kDefaultStackSize + next * page;
        next = (next + 1) % kSizes;
        return live_once(size, back);
    };
    for (std::size_t life = 0; life < kSizes; ++life) {
        if (!live_on_next_size()) {
            state.SkipWithError("CreateFiberEx failed");
            return;
        }
    }
    for ([[maybe_unused]] auto _ : state) {
        if (!live_on_next_size()) {
            state.SkipWithError("CreateFiberEx failed");
            break;
        }
    }
}

// Google Benchmark runs a case of N threads on the main thread and N - 1 of
// its own, made anew for each run: those convert for the run and back after
// it, the main thread is its fiber already.
class ThreadAsFiber {
public:
    ThreadAsFiber() : converted_(IsThreadAFiber() == 0) {
        fiber_ = converted_ ? ConvertThreadToFiber(nullptr) : GetCurrentFiber();
    }
    ThreadAsFiber(const ThreadAsFiber&) = delete;
    ThreadAsFiber& operator=(const ThreadAsFiber&) = delete;
    ~ThreadAsFiber() {
        if (converted_) {
            ConvertFiberToThread();
        }
    }
    [[nodiscard]] void* fiber() const { return fiber_; }

private:
    bool converted_;
    void* fiber_ = nullptr;
};

// FiberLife's cached case, on each thread of the run; one untimed life
// first fills the thread's cache.
void lives_on_each_thread(benchmark::State& state) {
    const ThreadAsFiber thread;
    if (thread.fiber() == nullptr || !live_once(0, thread.fiber())) {
        state.SkipWithError("ConvertThreadToFiber or CreateFiberEx failed");
        return;
    }
    for ([[maybe_unused]] auto _ : state) {
        if (!live_once(0, thread.fiber())) {
            state.SkipWithError("CreateFiberEx failed");
            break;
        }
    }
}

// The jobs that the threads of a queue case pass among themselves, two for
// each thread, so that a thread seldom finds the queue empty. Job is the
// fiber's or the context's, with whatever resumes it; the first thread sets
// them up before the timed loops start and takes them down after they have
// all ended (Google Benchmark's threads wait for each other there).
template <typename Job>
class JobQueue {
public:
    void put(Job* job) {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(job);
    }
    Job* take() {
        for (;;) {
            const std::lock_guard lock(mutex_);
            if (!jobs_.empty()) {
                Job* job = jobs_.back();
                jobs_.pop_back();
                return job;
            }
        }
    }
    std::vector<Job*> take_all() { return std::exchange(jobs_, {}); }

private:
    std::mutex mutex_;
    std::vector<Job*> jobs_;
};

constexpr int kJobsPerThread = 2;

struct FiberJob {
    void* fiber = nullptr;
    // Set before each switch to the job, in memory, as the job's thread
    // changes.
    void* worker = nullptr;
};

void WINAPI yield_to_worker(void* parameter) {
    auto* job = static_cast<FiberJob*>(parameter);
    for (;;) {
        SwitchToFiber(job->worker);
    }
}

JobQueue<FiberJob> fiber_jobs;

void fibers_through_a_queue(benchmark::State& state) {
    const ThreadAsFiber thread;
    if (thread.fiber() == nullptr) {
        std::fprintf(stderr, "Threads: ConvertThreadToFiber failed\n");
        std::exit(EXIT_FAILURE);
    }
    if (state.thread_index() == 0) {
        for (int made = 0; made < kJobsPerThread * state.threads(); ++made) {
            auto* job = new FiberJob;
            job->fiber = CreateFiber(0, &yield_to_worker, job);
            if (job->fiber == nullptr) {
                std::fprintf(stderr, "Threads: CreateFiber failed\n");
                std::exit(EXIT_FAILURE);
            }
            fiber_jobs.put(job);
        }
    }
    for ([[maybe_unused]] auto _ : state) {
        FiberJob* job = fiber_jobs.take();
        job->worker = thread.fiber();
        SwitchToFiber(job->fiber);
        fiber_jobs.put(job);
    }
    if (state.thread_index() == 0) {
        for (FiberJob* job : fiber_jobs.take_all()) {
            DeleteFiber(job->fiber);
            delete job;
        }
    }
}

#if BENCH_HAVE_FCONTEXT

namespace context = boost::context::detail;

void bounce_fcontext(context::transfer_t from) {
    for (;;) {
        from = context::jump_fcontext(from.fctx, nullptr);
    }
}

void fcontext_round_trip(benchmark::State& state) {
    constexpr std::size_t kStackSize = 64 * kKiB;
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    context::fcontext_t partner = context::make_fcontext(static_cast<char*>(stack) + kStackSize,
                                                         kStackSize, &bounce_fcontext);
    context::transfer_t back = context::jump_fcontext(partner, nullptr);
    for ([[maybe_unused]] auto _ : state) {
        back = context::jump_fcontext(back.fctx, nullptr);
    }
    munmap(stack, kStackSize);
}

// Boost.Context's nearest to a reused stack: a pool of stacks of the default
// size, kept across lives, with a context made on the stack and run once.
void life_on_pooled_stack(benchmark::State& state) {
    // One stack at a time is in use, so the pool grows by one.
    static boost::context::pooled_fixedsize_stack pool(kDefaultStackSize, 1);
    for ([[maybe_unused]] auto _ : state) {
        boost::context::stack_context stack = pool.allocate();
        const context::fcontext_t fiber =
            context::make_fcontext(stack.sp, stack.size, &bounce_fcontext);
        benchmark::DoNotOptimize(context::jump_fcontext(fiber, nullptr));
        pool.deallocate(stack);
    }
}

// lives_on_each_thread with Boost, a pool for each thread.
void pooled_lives_on_each_thread(benchmark::State& state) {
    boost::context::pooled_fixedsize_stack pool(kDefaultStackSize, 1);
    boost::context::stack_context first = pool.allocate();
    pool.deallocate(first);
    for ([[maybe_unused]] auto _ : state) {
        boost::context::stack_context stack = pool.allocate();
        const context::fcontext_t fiber =
            context::make_fcontext(stack.sp, stack.size, &bounce_fcontext);
        benchmark::DoNotOptimize(context::jump_fcontext(fiber, nullptr));
        pool.deallocate(stack);
    }
}

// fibers_through_a_queue with fcontext: each jump back from a job hands the
// worker the job's new context.
struct ContextJob {
    context::fcontext_t context = nullptr;
    void* stack = nullptr;
};

constexpr std::size_t kJobStackSize = 64 * kKiB;

JobQueue<ContextJob> context_jobs;

void contexts_through_a_queue(benchmark::State& state) {
    if (state.thread_index() == 0) {
        for (int made = 0; made < kJobsPerThread * state.threads(); ++made) {
            auto* job = new ContextJob;
            job->stack = mmap(nullptr, kJobStackSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (job->stack == MAP_FAILED) {
                std::fprintf(stderr, "Threads: mmap failed\n");
                std::exit(EXIT_FAILURE);
            }
            job->context = context::make_fcontext(static_cast<char*>(job->stack) + kJobStackSize,
                                                  kJobStackSize, &bounce_fcontext);
            context_jobs.put(job);
        }
    }
    for ([[maybe_unused]] auto _ : state) {
        ContextJob* job = context_jobs.take();
        job->context = context::jump_fcontext(job->context, nullptr).fctx;
        context_jobs.put(job);
    }
    if (state.thread_index() == 0) {
        for (ContextJob* job : context_jobs.take_all()) {
            munmap(job->stack, kJobStackSize);
            delete job;
        }
    }
}

#endif

// This process's resident memory and its page tables, in KiB.
struct Memory {
    double resident_kib = 0;
    double page_table_kib = 0;
};

Memory memory_now() {
    std::ifstream status("/proc/self/status");
    Memory memory;
    std::string line;
    while (std::getline(status, line)) {
        double kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %lf kB", &kib) == 1) {
            memory.resident_kib = kib;
        } else if (std::sscanf(line.c_str(), "VmPTE: %lf kB", &kib) == 1) {
            memory.page_table_kib = kib;
        }
    }
    return memory;
}

void ten_thousand_fibers(benchmark::State& state) {
    // Filled in advance, so that the vector's own pages are no fiber's.
    std::vector<void*> fibers(kFibersAtOnce, nullptr);
    Memory grown;
    for ([[maybe_unused]] auto _ : state) {
        const Memory before = memory_now();
        for (std::size_t made = 0; made < kFibersAtOnce; ++made) {
            fibers[made] = CreateFiber(kStackSizeAtScale, &bounce, main_fiber());
            if (fibers[made] == nullptr) {
                // The fibers made so far go, so that the next case starts
                // with all the mappings this one could have.
                for (std::size_t index = 0; index < made; ++index) {
                    DeleteFiber(fibers[index]);
                }
                state.SkipWithError("CreateFiber failed; see vm.max_map_count");
                return;
            }
        }
        for (void* fiber : fibers) {
            SwitchToFiber(fiber);
        }
        const Memory alive = memory_now();
        grown.resident_kib = alive.resident_kib - before.resident_kib;
        grown.page_table_kib = alive.page_table_kib - before.page_table_kib;
        for (void* fiber : fibers) {
            DeleteFiber(fiber);
        }
    }
    state.counters["resident_KiB"] = grown.resident_kib / kFibersAtOnce;
    state.counters["page_table_KiB"] = grown.page_table_kib / kFibersAtOnce;
}

// What the cached stacks keep resident: as many fibers as the layer keeps
// stacks, each of which touched 8 KiB of its stack, deleted. On a thread of
// its own each time, since the layer keeps stacks per thread: this one's
// keeps none yet, so none is taken, and nothing that the deletions evict
// was resident before.
struct CachedStacks {
    double alive_kib = 0;
    double kept_kib = 0;
    bool failed = false;
};

constexpr std::size_t kTouchedBytes = 8 * kKiB;
constexpr std::size_t kCachedStackSize = 64 * kKiB;

void WINAPI touch_stack(void* to) {
    std::array<volatile char, kTouchedBytes> used;
    for (std::size_t offset = 0; offset < used.size(); offset += 256) {
        used[offset] = 1;
    }
    bounce(to);
}

CachedStacks measure_cached_stacks() {
    CachedStacks result;
    std::thread([&result] {
        void* const back = ConvertThreadToFiber(nullptr);
        std::array<void*, kStacksKept> fibers{};
        const double before = memory_now().resident_kib;
        for (void*& fiber : fibers) {
            fiber = CreateFiberEx(0, kCachedStackSize, FIBER_FLAG_FLOAT_SWITCH, &touch_stack, back);
            if (fiber == nullptr) {
                result.failed = true;
                return;
            }
            SwitchToFiber(fiber);
        }
        const double alive = memory_now().resident_kib;
        for (void* fiber : fibers) {
            DeleteFiber(fiber);
        }
        const double after = memory_now().resident_kib;
        result.alive_kib = (alive - before) / kStacksKept;
        result.kept_kib = (after - before) / kStacksKept;
    }).join();
    return result;
}

struct Case {
    std::string name;
    void (*run)(benchmark::State&);
    // Operations timed in one iteration, and whether a single iteration is
    // all a round runs.
    double operations = 1;
    bool once = false;
    int threads = 1;
};

// 1, 2, 4 and all but one of the CPUs this process may run on, as far as
// there are that many.
std::vector<int> thread_counts() {
    cpu_set_t allowed;
    const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    std::vector<int> counts;
    for (const int count : {1, 2, 4, cpus - 1}) {
        if (count >= 1 && count <= std::max(cpus - 1, 1) &&
            std::find(counts.begin(), counts.end(), count) == counts.end()) {
            counts.push_back(count);
        }
    }
    return counts;
}

// The figures of one round, by name: nanoseconds per operation of each case,
// and KiB of each memory figure.
using Round = std::map<std::string, double>;

class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& /*context*/) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        runs_.insert(runs_.end(), runs.begin(), runs.end());
    }
    std::vector<Run> take() { return std::exchange(runs_, {}); }

private:
    std::vector<Run> runs_;
};

struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
};

Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    const double median =
        values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

std::vector<double> over_rounds(const std::vector<Round>& rounds, const std::string& name) {
    std::vector<double> values;
    values.reserve(rounds.size());
    for (const Round& round : rounds) {
        values.push_back(round.at(name));
    }
    return values;
}

std::string duration(double ns) {
    char text[32];
    if (ns < 1000) {
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    } else {
        std::snprintf(text, sizeof text, "%.2f us", ns / 1000);
    }
    return text;
}

struct Ratio {
    std::string numerator;
    std::string denominator;
    const char* target;
};

void print_tables(const std::vector<Case>& cases, const std::vector<std::string>& memory_figures,
                  const std::vector<Ratio>& ratios, const std::vector<Round>& rounds) {
    std::printf("\n%-44s %12s %26s\n", "case (per operation)", "median", "min - max");
    for (const Case& each : cases) {
        const Summary summary = summarise(over_rounds(rounds, each.name));
        std::printf("%-44s %12s %12s - %-12s\n", each.name.c_str(),
                    duration(summary.median).c_str(), duration(summary.min).c_str(),
                    duration(summary.max).c_str());
    }
    std::printf("\n%-44s %12s %26s\n", "memory (KiB)", "median", "min - max");
    for (const std::string& name : memory_figures) {
        const Summary summary = summarise(over_rounds(rounds, name));
        std::printf("%-44s %12.2f %12.2f - %-12.2f\n", name.c_str(), summary.median, summary.min,
                    summary.max);
    }
    std::printf("\n%-60s %8s %20s %8s\n", "ratio, within each round", "median", "min - max",
                "target");
    for (const Ratio& ratio : ratios) {
        std::vector<double> values;
        values.reserve(rounds.size());
        for (const Round& round : rounds) {
            values.push_back(round.at(ratio.numerator) / round.at(ratio.denominator));
        }
        const Summary summary = summarise(values);
        const std::string name = ratio.numerator + " / " + ratio.denominator;
        std::printf("%-60s %8.3f %9.3f - %-8.3f %8s\n", name.c_str(), summary.median, summary.min,
                    summary.max, ratio.target);
    }
}

// The processor's model, as the kernel names it: the ratios move with the
// micro-architecture, so a figure means little without it.
std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 2 <= line.size()) {
                return line.substr(colon + 2);
            }
        }
    }
    return "an unknown processor";
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--rounds=N] [--short]\n", program);
    return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    int round_count = 15;
    bool short_run = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--short") {
            short_run = true;
        } else if (argument.starts_with("--rounds=")) {
            round_count = std::atoi(argument.c_str() + std::strlen("--rounds="));
            if (round_count < 1) {
                return usage(argv[0]);
            }
        } else {
            return usage(argv[0]);
        }
    }
    if (short_run) {
        round_count = 1;
    }
    int benchmark_argc = 1;
    benchmark::Initialize(&benchmark_argc, argv);

    const std::string float_switch = "RoundTrip/" + kBackend + "/float_switch";
    const std::string no_float_switch = "RoundTrip/" + kBackend + "/no_float_switch";
    const std::string swapcontext_trip = "RoundTrip/swapcontext";
    const std::string reused = "FiberLife/" + kBackend + "/reused_stack";
    const std::string fresh = "FiberLife/" + kBackend + "/fresh_stack";
    const std::string at_scale = "TenThousandFibers/" + kBackend;
    const std::string resident = at_scale + " resident per fiber";
    const std::string page_tables = at_scale + " page tables per fiber";
    const std::string both = at_scale + " both per fiber";
    const std::string cached_alive = "CachedStacks/" + kBackend + " resident per stack alive";
    const std::string cached_kept = "CachedStacks/" + kBackend + " kept per stack deleted";

#if BENCH_HAVE_FCONTEXT
    const std::string fcontext_trip = "RoundTrip/boost_fcontext";
    const std::string pooled = "FiberLife/boost_pooled_stack";
#else
    std::fprintf(stderr,
                 "Built without Boost.Context (libboost-context-dev): no fcontext to compare.\n");
#endif
    std::vector<Case> cases = {
        {float_switch,
         [](benchmark::State& state) { fiber_round_trip(state, FIBER_FLAG_FLOAT_SWITCH); }},
        {no_float_switch, [](benchmark::State& state) { fiber_round_trip(state, 0); }},
#if BENCH_HAVE_FCONTEXT
        {fcontext_trip, &fcontext_round_trip},
#endif
        {swapcontext_trip, &swapcontext_round_trip},
        {reused, &life_on_reused_stack},
        {fresh, &life_on_fresh_stack},
#if BENCH_HAVE_FCONTEXT
        {pooled, &life_on_pooled_stack},
#endif
        {at_scale, &ten_thousand_fibers, kFibersAtOnce, true},
    };
    // The figures are per thread: Google Benchmark counts the iterations of
    // every thread and takes the mean of their times.
    std::vector<Ratio> thread_ratios;
    const std::vector<int> counts = thread_counts();
    const auto threads_case = [](const std::string& of, const char* what, int count) {
        return "Threads/" + of + "/" + what + " x" + std::to_string(count);
    };
    for (const int count : counts) {
        const double per_thread = 1.0 / count;
        const std::string ours = threads_case(kBackend, "life", count);
        cases.push_back({ours, &lives_on_each_thread, per_thread, false, count});
        if (count > 1) {
            thread_ratios.push_back({ours, threads_case(kBackend, "life", 1), "<= 1.2"});
        }
#if BENCH_HAVE_FCONTEXT
        const std::string theirs = threads_case("boost_pooled_stack", "life", count);
        cases.push_back({theirs, &pooled_lives_on_each_thread, per_thread, false, count});
        thread_ratios.push_back({ours, theirs, "<= 1.3"});
#endif
    }
    const int queue_threads = counts.back();
    const std::string queued = threads_case(kBackend, "queue", queue_threads);
    cases.push_back({queued, &fibers_through_a_queue, 1.0 / queue_threads, false, queue_threads});
#if BENCH_HAVE_FCONTEXT
    const std::string queued_contexts = threads_case("boost_fcontext", "queue", queue_threads);
    cases.push_back(
        {queued_contexts, &contexts_through_a_queue, 1.0 / queue_threads, false, queue_threads});
    thread_ratios.push_back({queued, queued_contexts, ""});
#endif
    // The targets are those of the hand-written switches; the ucontext
    // backend, whose every switch is a system call, has none.
    const bool hand_written = kBackend != "ucontext";
    const auto target = [hand_written](const char* figure) { return hand_written ? figure : ""; };
    std::vector<Ratio> ratios = {
#if BENCH_HAVE_FCONTEXT
        {no_float_switch, fcontext_trip, target("<= 0.8")},
        {float_switch, fcontext_trip, target("<= 1.0")},
#endif
        {swapcontext_trip, float_switch, ""},
        {reused, fresh, target("<= 0.05")},
#if BENCH_HAVE_FCONTEXT
        {reused, pooled, target("<= 1.25")},
#endif
    };
    for (Ratio& ratio : thread_ratios) {
        ratio.target = target(ratio.target);
    }
    ratios.insert(ratios.end(), thread_ratios.begin(), thread_ratios.end());
    const std::vector<std::string> memory_figures = {resident, page_tables, both, cached_alive,
                                                     cached_kept};

    std::printf("fiber_bench_%s: %d round%s of %zu cases on %s\n", kBackend.c_str(), round_count,
                round_count == 1 ? "" : "s", cases.size(), cpu_model().c_str());
    Collector collector;
    std::vector<Round> rounds;
    const std::size_t count = cases.size();
    for (int round_index = 0; round_index < round_count; ++round_index) {
        const auto round = static_cast<std::size_t>(round_index);
        for (std::size_t position = 0; position < count; ++position) {
            const std::size_t step = round % 2 == 0 ? position : count - position;
            const Case& each = cases[(round + step) % count];
            benchmark::internal::Benchmark* registered =
                benchmark::RegisterBenchmark(each.name.c_str(), each.run);
            if (short_run || each.once) {
                registered->Iterations(1);
            } else {
                registered->MinTime(0.1);
            }
            if (each.threads > 1) {
                registered->Threads(each.threads)->UseRealTime();
            }
        }
        benchmark::RunSpecifiedBenchmarks(&collector);
        benchmark::ClearRegisteredBenchmarks();

        Round figures;
        for (const benchmark::BenchmarkReporter::Run& run : collector.take()) {
            const std::string name = run.run_name.function_name;
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(), run.error_message.c_str());
                return EXIT_FAILURE;
            }
            const auto found = std::find_if(cases.begin(), cases.end(),
                                            [&](const Case& each) { return each.name == name; });
            figures[name] = run.GetAdjustedRealTime() / found->operations;
            if (name == at_scale) {
                figures[resident] = run.counters.at("resident_KiB");
                figures[page_tables] = run.counters.at("page_table_KiB");
                figures[both] = figures[resident] + figures[page_tables];
            }
        }
        const CachedStacks cached = measure_cached_stacks();
        if (cached.failed) {
            std::fprintf(stderr, "CachedStacks: CreateFiberEx failed\n");
            return EXIT_FAILURE;
        }
        figures[cached_alive] = cached.alive_kib;
        figures[cached_kept] = cached.kept_kib;
        rounds.push_back(std::move(figures));
        std::fprintf(stderr, "round %d of %d\n", round_index + 1, round_count);
    }
    print_tables(cases, memory_figures, ratios, rounds);
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
