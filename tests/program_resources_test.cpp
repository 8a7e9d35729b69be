// fiberdemo as a process: under limits of its address space, what it keeps in memory, and many runs
// at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fiber/fiber.h"
#include "support/process.h"
#include "support/program_test.h"

namespace {

using test_support::dynamic_executable;
using test_support::executable;
using test_support::kSanitized;
using test_support::kThreadSanitized;
using test_support::kTranscript;
using test_support::program;
using test_support::RunResult;
using test_support::RunSpec;
using test_support::target;

// Runs `count` jobs on `at_once` threads; job(i) for i from 0 to count - 1.
void run_in_parallel(std::size_t count, std::size_t at_once,
                     const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runners;
    for (std::size_t runner = 0; runner < at_once; ++runner) {
        runners.emplace_back([&] {
            for (std::size_t index = next++; index < count; index = next++) {
                job(index);
            }
        });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
}

// The release executable or its dynamically linked twin.
struct ExecutableCase {
    const char* name;
    std::string (*executable)();
};

void PrintTo(const ExecutableCase& executable, std::ostream* out) { *out << executable.name; }

class Limits : public testing::TestWithParam<ExecutableCase> {};

// The address space limit swept in 16 KiB steps, from where the program
// cannot start, through where CreateFiber cannot map the 16 MiB stack, up
// to normal runs. From the first step at which CreateFiber fails, no step
// may end by a signal or hang, and every step that cannot go on says why.
TEST_P(Limits, AnAddressSpaceLimitEndsEveryRunCleanly) {
    SKIP_UNDER_LAUNCHER("the launcher (Wine, an emulator) needs address space of its own");
    if (kSanitized || kThreadSanitized) {
        GTEST_SKIP() << "the sanitizer reserves terabytes of address space for its shadow";
    }
    constexpr std::size_t kFirstKiB = 512;
    constexpr std::size_t kStepKiB = 16;
    constexpr std::size_t kLastKiB = std::size_t{32} * 1024;
    constexpr std::size_t kSteps = (kLastKiB - kFirstKiB) / kStepKiB + 1;
    const std::string no_stack =
        "fiber: SwitchToFiber called with a null handle; the last CreateFiber on this thread "
        "failed: Cannot allocate memory\n";
    const std::string normal = "normal run";
    const std::string fiber_says = "no fiber stack: the fiber layer says so, exit 70";
    const std::string cannot_start = "the program cannot start, and says so, exit 127";
    // Before main, glibc itself dies by SIGSEGV where the limit leaves it no
    // memory: a static C library in its start-up, as the static C baseline
    // does, and the dynamic loader where it cannot allocate its search paths.
    const std::string no_start = "the C library cannot start: SIGSEGV before main";

    const std::string executable = GetParam().executable();
    std::vector<std::string> outcomes(kSteps);
    run_in_parallel(kSteps, 8, [&](std::size_t step) {
        const std::size_t limit_kib = kFirstKiB + step * kStepKiB;
        RunSpec spec = program();
        spec.command = {WITH_LIMITS_COMMAND, "--as=" + std::to_string(limit_kib * 1024),
                        executable};
        const RunResult result = test_support::run(spec);
        std::ostringstream outcome;
        if (result.exited && result.exit_status == 0 && result.output == kTranscript &&
            result.error.empty()) {
            outcome << normal;
        } else if (result.exited && result.exit_status == FIBER_FATAL_EXIT_STATUS &&
                   result.error == no_stack &&
                   result.output == kTranscript.substr(0, 22 + 32 + 5 * 8)) {
            outcome << fiber_says;
        } else if (result.exited && result.exit_status == 127 && !result.error.empty() &&
                   result.output.empty()) {
            // "error while loading shared libraries", "out of memory" from
            // the loader; "Cannot allocate TLS block" from a static start-up.
            outcome << cannot_start;
        } else if (result.signal == SIGSEGV && result.output.empty() && result.error.empty()) {
            outcome << no_start;
        } else {
            outcome << (result.timed_out ? "hung, " : "") << "exit " << result.exit_status
                    << ", signal " << result.signal << ", " << result.output.size()
                    << " bytes out, error: " << result.error;
        }
        outcomes[step] = outcome.str();
    });

    const auto first_fiber_failure = std::find(outcomes.begin(), outcomes.end(), fiber_says);
    ASSERT_NE(first_fiber_failure, outcomes.end()) << "no limit at which CreateFiber fails";
    std::size_t start = 0;
    for (std::size_t step = 1; step <= kSteps; ++step) {
        if (step < kSteps && outcomes[step] == outcomes[start]) {
            continue;
        }
        // The outcomes as ranges of limits, in order.
        const std::string range = std::to_string(kFirstKiB + start * kStepKiB) + " to " +
                                  std::to_string(kFirstKiB + (step - 1) * kStepKiB) + " KiB";
        std::cout << "  " << range << ": " << outcomes[start] << "\n";
        const bool before_main =
            outcomes.begin() + static_cast<std::ptrdiff_t>(start) < first_fiber_failure;
        const bool expected =
            outcomes[start] == normal || outcomes[start] == fiber_says ||
            (before_main && (outcomes[start] == cannot_start || outcomes[start] == no_start));
        EXPECT_TRUE(expected) << range << ": " << outcomes[start];
        start = step;
    }
    EXPECT_EQ(outcomes.back(), normal);
}

std::string release_executable() { return executable(); }

const auto kExecutables = testing::Values(ExecutableCase{"Release", &release_executable},
                                          ExecutableCase{"DynamicallyLinked", &dynamic_executable});

INSTANTIATE_TEST_SUITE_P(Executables, Limits, kExecutables,
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What readelf prints about an executable.
std::string readelf(const std::string& options, const std::string& executable) {
    const std::string command =
        std::string(FIBERDEMO_READELF) + " " + options + " '" + executable + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    std::array<char, 4096> chunk{};
    for (std::size_t count = 0;
         pipe != nullptr && (count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        text.append(chunk.data(), count);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return text;
}

struct AddressRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;  // 0 where there is none
};

// "  [16] .text.cold   PROGBITS   0000000000480000 078000 019ae6 00  AX  0   0 16"
AddressRange section_range(const std::string& executable, const std::string& name) {
    std::istringstream lines(readelf("-SW", executable));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t index_end = line.find(']');
        if (index_end == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(index_end + 1));
        std::string section;
        std::string type;
        std::string address;
        std::string offset;
        std::string size;
        if (fields >> section >> type >> address >> offset >> size && section == name) {
            return {std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16)};
        }
    }
    return {};
}

// "    42: 0000000000401c30   123 FUNC    GLOBAL DEFAULT    7 main"
AddressRange routine_range(const std::string& executable, const std::string& name) {
    std::istringstream lines(readelf("-sW", executable));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number;
        std::string value;
        std::string size;
        std::string type;
        std::string binding;
        std::string visibility;
        std::string section;
        std::string symbol;
        if (fields >> number >> value >> size >> type >> binding >> visibility >> section >>
                symbol &&
            type == "FUNC" && symbol == name) {
            // The size is decimal, or hexadecimal with 0x where it is large.
            return {std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 0)};
        }
    }
    return {};
}

// How many bytes a process has written, from /proc/PID/io.
std::uint64_t bytes_written(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("wchar:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

// How many pages of an address range are resident in a process, from the
// present bits of /proc/PID/pagemap, which need no privilege.
std::size_t resident_pages(pid_t pid, AddressRange range) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::string path = "/proc/" + std::to_string(pid) + "/pagemap";
    const int pagemap = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return 0;
    }
    std::size_t resident = 0;
    for (std::uint64_t address = range.start / page * page; address < range.start + range.size;
         address += page) {
        std::uint64_t entry = 0;
        const auto offset = static_cast<off_t>(address / page * sizeof entry);
        if (pread(pagemap, &entry, sizeof entry, offset) != sizeof entry) {
            ADD_FAILURE() << path << " has no entry for " << std::hex << address;
            break;
        }
        if ((entry >> 63U) != 0) {
            ++resident;
        }
    }
    close(pagemap);
    return resident;
}

class ColdText : public testing::TestWithParam<ExecutableCase> {};

// The code that only a report runs lies in .text.cold, which a normal run
// leaves on disk, even through the pages that the kernel maps around each
// page touched: none of its pages is resident while the program waits for
// ENTER, while main's are.
TEST_P(ColdText, StaysOutOfMemoryWhileTheProgramWaits) {
    SKIP_UNDER_LAUNCHER("the memory to read would be the launcher's (Wine, an emulator)");
    if (FIBERDEMO_COLD_TEXT == 0) {
        GTEST_SKIP() << "the linker does not take the script that sets the report's code apart";
    }
    if (kThreadSanitized) {
        GTEST_SKIP()
            << "ThreadSanitizer's runtime writes 512 KiB of its own as the program starts, "
               "so the bytes written do not tell when the program waits";
    }
    const std::string executable = GetParam().executable();
    const AddressRange cold = section_range(executable, ".text.cold");
    ASSERT_GT(cold.size, 0U) << executable << " has no .text.cold section";
    const AddressRange main_code = routine_range(executable, "main");
    ASSERT_GT(main_code.size, 0U) << executable << " has no main";

    // On /dev/null, a character device, each statement goes out as it ends:
    // with the whole transcript written, the program waits for ENTER.
    test_support::InteractiveChild child({executable}, target().environment, "/dev/null");
    for (int tries = 0; tries < 2000 && bytes_written(child.pid()) < kTranscript.size(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(bytes_written(child.pid()), kTranscript.size());
    EXPECT_TRUE(child.running()) << "the program waits for ENTER";

    EXPECT_EQ(resident_pages(child.pid(), cold), 0U)
        << "pages of the " << cold.size << " bytes at " << std::hex << cold.start;
    EXPECT_GT(resident_pages(child.pid(), main_code), 0U) << "main's code is not resident";

    child.send("\n");
    EXPECT_EQ(child.wait_for_exit_status(std::chrono::seconds(10)), 0);
}

INSTANTIATE_TEST_SUITE_P(Executables, ColdText, kExecutables,
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Load, TwoHundredRunsTwentyAtATimeAllAlike) {
    constexpr std::size_t kRuns = 200;
    std::vector<RunResult> results(kRuns);
    run_in_parallel(kRuns, 20,
                    [&results](std::size_t run) { results[run] = test_support::run(program()); });
    for (std::size_t run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_FALSE(results[run].timed_out);
        ASSERT_TRUE(results[run].exited) << "signal " << results[run].signal;
        EXPECT_EQ(results[run].exit_status, 0);
        EXPECT_EQ(results[run].output, kTranscript);
        EXPECT_EQ(results[run].error, "");
    }
}

}  // namespace
