// fiberdemo as a process: the bytes it writes, on each kind of output, and how it reads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/program_test.h"

namespace {

using test_support::command_line;
using test_support::expect_clean_run;
using test_support::InputKind;
using test_support::kSanitized;
using test_support::kThreadSanitized;
using test_support::kTranscript;
using test_support::Launcher;
using test_support::OutputKind;
using test_support::patience;
using test_support::program;
using test_support::program_with_shim;
using test_support::read_back_output;
using test_support::RunResult;
using test_support::RunSpec;
using test_support::statement_sizes;
using test_support::target;
using test_support::write_sizes;

TEST(Transcript, IsExactlyTheFourLines) {
    // Pins the length that the File and Pipe cases of WritePattern split into 256 + 206 = 462. If
    // the transcript changes length, this stops the test before the run and those sizes need
    // changing too.
    ASSERT_EQ(kTranscript.size(), 462U);
    expect_clean_run(test_support::run(program()));
}

// The arguments include an option, one with a space and an empty string; the run must come out
// just as it does with none.
TEST(Transcript, IgnoresTheCommandLine) {
    expect_clean_run(test_support::run(program({"--help", "-x", "extra argument", ""})));
}

TEST(Transcript, IsTheSameOnATerminal) {
    SKIP_UNDER_WINE("Wine draws a Unix terminal as a console of its own, with escape sequences");
    RunSpec spec = program();
    spec.output_kind = OutputKind::terminal;
    expect_clean_run(test_support::run(spec));
}

TEST(Transcript, IsTheSameInAFile) {
    RunSpec spec = program();
    spec.output_kind = OutputKind::file;
    expect_clean_run(test_support::run(spec));
}

struct WritePatternCase {
    const char* name;
    OutputKind output;
    // Byte count of each write the program makes, in call order, so both the number of writes and
    // their boundaries are compared.
    std::vector<std::size_t> sizes;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const WritePatternCase& pattern, std::ostream* out) { *out << pattern.name; }

class WritePattern : public testing::TestWithParam<WritePatternCase> {};

// The shim logs the program's own calls, so under Wine the terminal is a real
// console: what Wine draws on it does not matter here.
TEST_P(WritePattern, FollowsTheKindOfOutput) {
    const std::string log = test_support::temporary_path("writes");
    RunSpec spec = program_with_shim(log);
    spec.output_kind = GetParam().output;
    const RunResult result = test_support::run(spec);
    // Only the exit status and the write sizes are checked, not the text. Both checks are
    // non-fatal, so the log is removed below even when one fails.
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(write_sizes(log), GetParam().sizes);
    unlink(log.c_str());
}

// On a file or a pipe the 462 bytes are expected as one write of 256 and one of the remaining 206.
// A terminal and the null device expect the sizes from statement_sizes() instead. The lambda's
// result becomes part of the test name, so a case name must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Outputs, WritePattern,
    testing::Values(WritePatternCase{"Terminal", OutputKind::terminal, statement_sizes()},
                    WritePatternCase{"DevNull", OutputKind::dev_null, statement_sizes()},
                    WritePatternCase{"File", OutputKind::file, {256, 206}},
                    WritePatternCase{"Pipe", OutputKind::pipe, {256, 206}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What a stream may do short of failing: write less than asked, be
// interrupted by a signal, or have been left non-blocking by the parent.
struct StreamCase {
    // The members after this one have defaults, so a case names just what sets it apart.
    // Designated initializers must keep the declaration order.
    const char* name;
    OutputKind output = OutputKind::pipe;
    // NAME=value settings for the shim. An empty list runs the program without the shim.
    std::vector<std::string> shim{};
    bool non_blocking_input = false;
    bool full_output = false;        // a non-blocking pipe, full at first
    std::string descriptor_limit{};  // RLIMIT_NOFILE; empty: as inherited
};

void PrintTo(const StreamCase& stream, std::ostream* out) { *out << stream.name; }

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, CarryTheTranscriptThrough) {
    const StreamCase& stream = GetParam();
    // Matches the whole string, so a case that spells the interrupt setting differently would not
    // be skipped under Wine.
    if (std::ranges::find(stream.shim, "IO_SHIM_INTERRUPT=1") != stream.shim.end()) {
        SKIP_UNDER_WINE("a synchronous WriteFile or ReadFile is never interrupted by a signal");
    }
    if (!stream.descriptor_limit.empty()) {
        SKIP_UNDER_LAUNCHER("the launcher (Wine, an emulator) needs descriptors of its own");
        if (FIBERDEMO_STATIC == 0) {
            GTEST_SKIP() << "the dynamic loader needs descriptors to open the C library";
        }
    }
    const std::string log = test_support::temporary_path("writes");
    // The log path goes to the program only with a shim. The unlink at the end ignores its result,
    // so a log that was never written does no harm.
    RunSpec spec = stream.shim.empty() ? program() : program_with_shim(log, stream.shim);
    read_back_output(spec, stream.output);
    spec.non_blocking_input = stream.non_blocking_input;
    spec.full_output = stream.full_output;
    // Late input finds a non-blocking read with nothing to read yet; output
    // read late finds a non-blocking write with no room yet.
    const bool late = stream.non_blocking_input || stream.full_output;
    spec.input_delay = std::chrono::milliseconds(late ? 300 : 0);
    if (!stream.descriptor_limit.empty()) {
        // The wrapper and its option go in front of the complete command, so this must follow the
        // building of the spec. With a limit of "0" the command starts with the wrapper, then
        // --nofile=0, then the program.
        spec.command.insert(spec.command.begin(),
                            {WITH_LIMITS_COMMAND, "--nofile=" + stream.descriptor_limit});
    }
    expect_clean_run(test_support::run(spec));
    unlink(log.c_str());
}

// With writes cut to 7 bytes, a 256-byte block takes at least 37 calls: 36 carry 252 bytes and the
// last carries 4. A descriptor limit of 0 leaves the already open streams usable, but makes even a
// one-entry poll fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, Streams,
    testing::Values(StreamCase{.name = "ShortWritesToAFile",
                               .output = OutputKind::file,
                               .shim = {"IO_SHIM_MAX_WRITE=7"}},
                    StreamCase{.name = "ShortWritesToATerminal",
                               .output = OutputKind::terminal,
                               .shim = {"IO_SHIM_MAX_WRITE=3"}},
                    StreamCase{.name = "InterruptedCallsOnAPipe", .shim = {"IO_SHIM_INTERRUPT=1"}},
                    StreamCase{.name = "InterruptedCallsOnATerminal",
                               .output = OutputKind::terminal,
                               .shim = {"IO_SHIM_INTERRUPT=1"}},
                    StreamCase{.name = "NonBlockingInputArrivingLate", .non_blocking_input = true},
                    StreamCase{.name = "FullNonBlockingOutput", .full_output = true},
                    // poll refuses to wait on more descriptors than the limit.
                    StreamCase{.name = "NonBlockingInputArrivingLateWithNoDescriptors",
                               .non_blocking_input = true,
                               .descriptor_limit = "0"},
                    StreamCase{.name = "FullNonBlockingOutputWithNoDescriptors",
                               .full_output = true,
                               .descriptor_limit = "0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Buffering, AFileHoldsTheFirst256BytesUntilEnterArrives) {
    const std::string path = test_support::temporary_path("held");
    test_support::InteractiveChild child(command_line(), target().environment, path);

    // Gives -1 while the file does not exist yet, so the loop below treats a missing file as one
    // still too short.
    const auto file_size = [&path] {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
    };
    // Sleeps for at most 2000 x 5 ms = 10 s. Running out of tries is not an error here; the size
    // check below then reports it.
    for (int tries = 0; tries < 2000 && file_size() < 256; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop stops as soon as 256 bytes are there. This pause gives any further write time to
    // show up as a larger size.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(file_size(), 256) << "the closing line is written only at exit";
    EXPECT_TRUE(child.running()) << "the program waits for ENTER";

    child.send("\n");
    // The exit must come before the file is read, since the last 206 bytes arrive only then.
    EXPECT_EQ(child.wait_for_exit_status(patience(std::chrono::seconds(10))), 0);
    EXPECT_EQ(test_support::read_file(path), kTranscript);
    unlink(path.c_str());
}

struct InputCase {
    const char* name;
    InputKind kind;
    std::string input;
    // True keeps the input open after the text is sent, so the program must stop on what it has
    // read and cannot rely on end of input.
    bool hold_open;
};

void PrintTo(const InputCase& input, std::ostream* out) { *out << input.name; }

class Input : public testing::TestWithParam<InputCase> {};

TEST_P(Input, EndsTheWaitAndTheRun) {
    const InputCase& input = GetParam();
    RunSpec spec = program();
    spec.input_kind = input.kind;
    spec.input = input.input;
    spec.hold_input_open = input.hold_open;
    // Bounds the run, so that a program still waiting on a held-open input fails the case instead
    // of stalling the suite.
    spec.timeout = patience(std::chrono::seconds(5));
    expect_clean_run(test_support::run(spec));
}

// The cases with false give no line end, so end of input alone must end the wait. A hex escape
// takes in every hex digit after it, so text added behind \x1a may need a separate literal.
INSTANTIATE_TEST_SUITE_P(
    Lines, Input,
    testing::Values(InputCase{"LineFeed", InputKind::pipe, "\n", true},
                    InputCase{"CarriageReturnHeldOpen", InputKind::pipe, "\r", true},
                    InputCase{"CarriageReturnLineFeed", InputKind::pipe, "\r\n", true},
                    InputCase{"CtrlZHeldOpen", InputKind::pipe, "\x1a", true},
                    InputCase{"CtrlZAfterText", InputKind::pipe, "abc\x1a", true},
                    InputCase{"TextThenEnter", InputKind::pipe, "whatever is typed\n", true},
                    InputCase{"SeveralLines", InputKind::pipe, "one\ntwo\nthree\n", true},
                    InputCase{"EmptyAndClosed", InputKind::pipe, "", false},
                    InputCase{"NoLineEndThenClosed", InputKind::pipe, "abc", false},
                    InputCase{"DevNull", InputKind::dev_null, "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Runs the program twice, with a short input and with a huge one, and compares the peaks. The
// parameterized suite is registered as Lines/Input, so this plain test does not mix with its
// fixture.
TEST(Input, AVeryLongLineCostsBoundedMemory) {
    if (kSanitized) {
        GTEST_SKIP() << "LeakSanitizer cannot run under ptrace, which reads the peak memory";
    }
    if (kThreadSanitized) {
        GTEST_SKIP() << "ThreadSanitizer's runtime raises the peak memory by itself";
    }
    if (target().launcher == Launcher::emulator) {
        GTEST_SKIP() << "qemu-user has no ptrace, which reads the peak memory, and the child "
                        "would be the emulator";
    }
    RunSpec short_line = program();
    short_line.measure_peak_memory = true;
    const RunResult baseline = test_support::run(short_line);
    expect_clean_run(baseline);
    // A zero reading would turn the limit below into a bare 256 KiB and blame the program for a
    // failed measurement.
    ASSERT_GT(baseline.peak_memory_kib, 0) << "no peak memory read";

    // Copied after measure_peak_memory is set, so both runs are measured and differ only in the
    // filler and the timeout.
    RunSpec long_line = short_line;
    long_line.filler_bytes = std::size_t{64} * 1024 * 1024;
    long_line.timeout = patience(std::chrono::seconds(30));
    const RunResult result = test_support::run(long_line);
    expect_clean_run(result);
    // The filler is 65,536 KiB, 256 times the slack. With a baseline of 2,000 KiB the limit is
    // 2,256 KiB, while a program that kept the whole line would need over 67,000.
    EXPECT_LE(result.peak_memory_kib, baseline.peak_memory_kib + 256)
        << "64 MiB of input raised the peak RSS from " << baseline.peak_memory_kib << " KiB";
}

}  // namespace
