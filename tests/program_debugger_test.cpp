// fiberdemo as a process: its backtraces as gdb sees them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/program_test.h"

namespace {

using test_support::executable;
using test_support::InputKind;
using test_support::launched;
using test_support::RunResult;
using test_support::RunSpec;
using test_support::target;

// gdb's own unwinder, stopped on the second fiber: its backtrace ends at
// the fiber's entry, without complaint and without wandering into the main
// fiber's frames.
TEST(Debugger, BacktraceOnTheSecondFiberEndsAtItsEntry) {
    SKIP_UNDER_LAUNCHER("gdb debugs native executables");
    if (std::system("command -v gdb >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gdb is not installed";
    }
    // The breakpoint is at the routine's first instruction, which each
    // activation runs once: clang puts its first line's at the loop's head,
    // which every round runs.
    RunSpec spec;
    spec.command = {"gdb",
                    "-nx",
                    "-batch",
                    "-ex",
                    "break *PROCEDURADRUHEHOVLAKNA",
                    "-ex",
                    "run </dev/null >/dev/null",
                    "-ex",
                    "continue",  // the second stop is the second fiber's start
                    "-ex",
                    "bt",
                    executable()};
    spec.input_kind = InputKind::dev_null;
    spec.timeout = std::chrono::seconds(60);
    const RunResult result = test_support::run(spec);
    ASSERT_FALSE(result.timed_out);

    const std::size_t second_stop = result.output.rfind("Breakpoint 1,");
    ASSERT_NE(second_stop, std::string::npos) << result.output << result.error;
    std::istringstream backtrace(result.output.substr(second_stop));
    std::vector<std::string> frames;
    for (std::string line; std::getline(backtrace, line);) {
        if (line.rfind('#', 0) == 0) {
            frames.push_back(line);
        }
    }
    ASSERT_FALSE(frames.empty()) << result.output;
    EXPECT_NE(frames.front().find("PROCEDURADRUHEHOVLAKNA"), std::string::npos) << frames.front();
    EXPECT_LE(frames.size(), 5U) << result.output;
    // The last frame is the entry itself, not a null return address below it.
    // (The C library's entry of a ucontext fiber has no name in a static
    // executable: there is nothing to look for.)
    const std::string entry = FIBER_ENTRY_ROUTINE;
    if (!entry.empty()) {
        EXPECT_NE(frames.back().find(entry), std::string::npos) << result.output;
    }
    for (const std::string& frame : frames) {
        EXPECT_EQ(frame.find(" main ("), std::string::npos) << frame;
    }
    EXPECT_EQ(result.output.find("Backtrace stopped"), std::string::npos) << result.output;
    EXPECT_EQ(result.error.find("Backtrace stopped"), std::string::npos) << result.error;
}

// The routine that a line of gdb's backtrace names:
// "#1  0x00401b2c in NAME (ARGUMENTS) at FILE:LINE", or "#0  NAME (...".
std::string routine_of_frame(const std::string& frame) {
    const std::size_t end = frame.find(" (");
    const std::size_t in = frame.rfind(" in ", end);
    const std::size_t start =
        in != std::string::npos ? in + 4 : frame.find_first_not_of(' ', frame.find(' '));
    return start < end && end != std::string::npos ? frame.substr(start, end - start) : frame;
}

// Where gdb ends a thread's walk: at _start, but on POWER, whose _start
// branches to __libc_start_main with lr cleared rather than calling it, at
// __libc_start_main_impl, with one frame more, nameless, at address 0.
#if defined(__powerpc64__)
constexpr const char* kGdbThreadStart = " __libc_start_main_impl (";
constexpr bool kGdbEndsAtANullFrame = true;
#else
constexpr const char* kGdbThreadStart = " _start (";
constexpr bool kGdbEndsAtANullFrame = false;
#endif

// gdb's own unwinder, stepping through the report's switch to its own stack
// one instruction at a time: at each, the backtrace goes from the switch
// through main to the program's entry point (_start, __start on MIPS), with
// no frame it cannot place. gdb goes no further than the entry point, but
// tries to unwind it to name why; the C libraries of 32-bit Arm and MIPS give
// theirs no CFI, and gdb says there that the walk stopped, which is no fault
// once it has reached the entry point. Under an emulator gdb-multiarch
// debugs the program through the emulator's gdb stub, which in qemu 7.2
// does not tell gdb of pointer authentication: gdb could not strip a signed
// return address, so the CPU has it off there.
TEST(Debugger, BacktraceIsCleanAtEveryInstructionOfTheReportsStackSwitch) {
    SKIP_UNDER_WINE("the switch is the Linux runtime's; Windows' report needs none");
    if (REPORTS_ON_THEIR_OWN_STACK == 0) {
        GTEST_SKIP() << "the console runtime has no switch of stacks for this CPU and ABI";
    }
    const std::string gdb = launched() ? "gdb-multiarch" : "gdb";
    if (std::system(("command -v " + gdb + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << gdb << " is not installed";
    }
    const std::string script_path = test_support::temporary_path("step.gdb");
    const std::string stub = test_support::temporary_path("gdb-stub");
    std::unique_ptr<test_support::InteractiveChild> emulated;
    std::string start = "run </dev/null >/dev/full\n";
    if (launched()) {
        std::vector<std::string> command = target().launch_command;
        for (std::string& word : command) {
            if (word == "max") {
                word = "max,pauth=off";
            }
        }
        command.insert(command.end(), {"-g", stub, executable()});
        emulated = std::make_unique<test_support::InteractiveChild>(command, target().environment,
                                                                    "/dev/full");
        struct stat status {};
        for (int tries = 0; tries < 1000 && stat(stub.c_str(), &status) != 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        start = "target remote " + stub + "\ncontinue\n";
    }
    {
        std::ofstream script(script_path);
        script << "set pagination off\n"
                  "set backtrace past-main on\n"
                  "break *console_run_on_stack\n"
               << start
               << "while $_caller_is(\"console_run_on_stack\", 0)\n"
                  "  echo -- step\\n\n"
                  "  bt\n"
                  "  nexti\n"
                  "end\n"
                  "echo -- left\\n\n"
                  "bt 1\n"
                  "kill\n";
    }
    RunSpec spec;
    spec.command = {gdb, "-nx", "-batch", "-x", script_path, executable()};
    spec.input_kind = InputKind::dev_null;
    spec.timeout = std::chrono::seconds(120);
    const RunResult result = test_support::run(spec);
    unlink(script_path.c_str());
    unlink(stub.c_str());
    ASSERT_FALSE(result.timed_out);

    struct Backtrace {
        std::vector<std::string> frames;
        std::string stopped;  // gdb's "Backtrace stopped: ..." after the frames
    };
    std::vector<Backtrace> backtraces;
    // Where the stepping left the switch: where it returned to, the caller
    // that the first backtrace gave. nexti steps over the call of routine
    // only where gdb finds the switch's frame again as routine's caller;
    // where it does not, it stops inside routine, and the stepping would end
    // there, short of the switch's last instructions.
    std::string left_for;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line == "-- step") {
            backtraces.emplace_back();
        } else if (line == "-- left") {
            std::getline(lines, left_for);
            break;
        } else if (!backtraces.empty() && line.rfind('#', 0) == 0) {
            backtraces.back().frames.push_back(line);
        } else if (!backtraces.empty() && line.rfind("Backtrace stopped", 0) == 0) {
            backtraces.back().stopped = line;
        }
    }
    // Each CPU's switch has at least that many instructions (32-bit Arm's
    // six, the fewest).
    ASSERT_GE(backtraces.size(), 6U) << result.output << result.error;
    for (std::size_t step = 0; step < backtraces.size(); ++step) {
        std::vector<std::string> frames = backtraces[step].frames;
        SCOPED_TRACE("instruction " + std::to_string(step));
        ASSERT_FALSE(frames.empty()) << result.output;
        if (kGdbEndsAtANullFrame && frames.size() > 1 &&
            frames.back().find(" 0x0000000000000000 in ?? ()") != std::string::npos) {
            frames.pop_back();
        }
        EXPECT_NE(frames.front().find("console_run_on_stack"), std::string::npos) << frames.front();
        const bool at_the_entry_point = frames.back().find(kGdbThreadStart) != std::string::npos ||
                                        frames.back().find(" __start (") != std::string::npos;
        EXPECT_TRUE(at_the_entry_point) << frames.back() << "\n" << backtraces[step].stopped;
        bool reaches_main = false;
        for (const std::string& frame : frames) {
            EXPECT_EQ(frame.find("??"), std::string::npos) << frame;
            reaches_main = reaches_main || frame.find(" main (") != std::string::npos;
        }
        EXPECT_TRUE(reaches_main) << frames.back();
    }
    ASSERT_GE(backtraces.front().frames.size(), 2U);
    EXPECT_EQ(routine_of_frame(left_for), routine_of_frame(backtraces.front().frames[1]))
        << left_for;
    EXPECT_EQ(result.error.find("Backtrace stopped"), std::string::npos) << result.error;
}

}  // namespace
