// fiberdemo as a process: how it fails, when a write or a read fails, on a small stack, with the
// signals and descriptors it inherits.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/program_test.h"

namespace {

using test_support::CodeOrigin;
using test_support::executable;
using test_support::InputKind;
using test_support::kSanitized;
using test_support::kThreadSanitized;
using test_support::kThreadStart;
using test_support::kTranscript;
using test_support::kUnnamedFramesPastTheThreadStart;
using test_support::kWriteError;
using test_support::make_vdso_namesake;
using test_support::names_routine;
using test_support::origin_of;
using test_support::OutputKind;
using test_support::parse_report;
using test_support::program;
using test_support::program_with_shim;
using test_support::read_back_output;
using test_support::Report;
using test_support::ReportStream;
using test_support::RunResult;
using test_support::RunSpec;
using test_support::shim_executable;
using test_support::statement_sizes;
using test_support::under_wine;
using test_support::vdso_name;
using test_support::VdsoNamesake;

struct FailureCase {
    std::string name;
    OutputKind output = OutputKind::pipe;
    InputKind input = InputKind::pipe;
    std::vector<std::string> shim{};  // settings for the shim; empty: no shim
    std::size_t file_size_limit = 0;  // RLIMIT_FSIZE in bytes; 0: none
    std::size_t stack_limit = 0;      // RLIMIT_STACK in bytes; 0: as inherited
    int exit_status = 0;
    const char* routine = "";  // holds the failed check
    const char* source = "main.cpp";
    ReportStream report_on = ReportStream::output;
    std::size_t bytes_before = 0;  // of the transcript, intact before the report
    // False on the second fiber, whose backtrace ends at its entry, and
    // after main has returned.
    bool backtrace_reaches_main = true;
    int wine_exit_status = 0;                 // where Wine's failure maps to another number
    bool ends_at_fiber_entry = false;         // else at _start
    std::vector<std::string> signal_state{};  // options of with_signals; empty: none
    std::string descriptor_limit{};           // RLIMIT_NOFILE, N or SOFT:HARD; empty: as inherited
    VdsoNamesake vdso_namesake = VdsoNamesake::none;  // in the working directory
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, StopsWithAReportAndTheErrorNumber) {
    const FailureCase& failure = GetParam();
    if (failure.file_size_limit != 0) {
        SKIP_UNDER_WINE("Wine's own server would inherit the file-size limit and fail");
    }
    if (failure.stack_limit != 0) {
        SKIP_UNDER_LAUNCHER(
            "the launcher (Wine, an emulator) gives the program a stack of its own");
    }
    if (failure.stack_limit != 0 && (kSanitized || kThreadSanitized)) {
        GTEST_SKIP() << "the sanitizer's runtime and its instrumented frames need more stack than "
                        "these limits leave (under ThreadSanitizer, a run dies of SIGSEGV now "
                        "and then)";
    }
    if (!failure.signal_state.empty()) {
        SKIP_UNDER_WINE("signal masks, pending signals and seccomp filters are Linux's");
    }
    if (!failure.descriptor_limit.empty()) {
        SKIP_UNDER_LAUNCHER(
            "the launcher (Wine, an emulator) opens files of its own: it cannot start with every "
            "descriptor in use, and where it can, it leaves the program one free");
        if (FIBERDEMO_STATIC == 0) {
            GTEST_SKIP() << "the dynamic loader needs descriptors to open the C library";
        }
    }
    std::string namesake;
    if (failure.vdso_namesake != VdsoNamesake::none) {
        SKIP_UNDER_WINE("the Windows report reads the image by the path that Windows gives it");
        const std::string name = vdso_name();
        if (name.empty()) {
            GTEST_SKIP() << "no vDSO here: the system (or the emulator) maps none";
        }
        namesake = test_support::temporary_path("vdso-namesake") + "/" + name;
        ASSERT_EQ(mkdir(namesake.substr(0, namesake.rfind('/')).c_str(), 0700), 0);
        make_vdso_namesake(failure.vdso_namesake, namesake);
    }
    const int exit_status = under_wine() && failure.wine_exit_status != 0 ? failure.wine_exit_status
                                                                          : failure.exit_status;
    const std::string log = test_support::temporary_path("writes");
    RunSpec spec = failure.shim.empty() ? program() : program_with_shim(log, failure.shim);
    if (!namesake.empty()) {
        spec.working_directory = namesake.substr(0, namesake.rfind('/'));
    }
    read_back_output(spec, failure.output);
    spec.input_kind = failure.input;
    std::vector<std::string> limits;
    if (failure.file_size_limit != 0) {
        limits.push_back("--fsize=" + std::to_string(failure.file_size_limit));
    }
    if (failure.stack_limit != 0) {
        limits.push_back("--stack=" + std::to_string(failure.stack_limit));
    }
    if (!failure.descriptor_limit.empty()) {
        limits.push_back("--nofile=" + failure.descriptor_limit);
    }
    if (!failure.signal_state.empty()) {
        spec.command.insert(spec.command.begin(), failure.signal_state.begin(),
                            failure.signal_state.end());
        spec.command.insert(spec.command.begin(), WITH_SIGNALS_COMMAND);
    }
    if (!limits.empty()) {
        limits.insert(limits.begin(), WITH_LIMITS_COMMAND);
        spec.command.insert(spec.command.begin(), limits.begin(), limits.end());
    }
    const RunResult result = test_support::run(spec);
    unlink(log.c_str());
    if (!namesake.empty()) {
        remove(namesake.c_str());
        rmdir(spec.working_directory.c_str());
    }

    ASSERT_FALSE(result.timed_out) << "the program hung";
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_status, exit_status);

    const std::string& stream =
        failure.report_on == ReportStream::output ? result.output : result.error;
    const Report report = parse_report(stream);
    ASSERT_NE(report.offset, std::string::npos) << "no report in: " << stream;
    EXPECT_EQ(report.error_number, exit_status);
    EXPECT_EQ(report.address.size(), 8U)
        << "the check's address in eight digits: $" << report.address;
    if (failure.report_on == ReportStream::output) {
        EXPECT_EQ(report.offset, failure.bytes_before);
        EXPECT_EQ(result.output.substr(0, report.offset),
                  kTranscript.substr(0, failure.bytes_before))
            << "the bytes before the failure";
        EXPECT_EQ(result.error, "");
    } else {
        EXPECT_EQ(report.offset, 0U);
    }
    EXPECT_TRUE(report.ends_with_empty_line) << stream;

    ASSERT_FALSE(report.frames.empty());
    EXPECT_EQ(report.frames.front().rfind("  $" + report.address, 0), 0U)
        << "the backtrace starts at the failed check: " << report.frames.front();
    const std::string ran = failure.shim.empty() ? executable() : shim_executable();
    const CodeOrigin origin = origin_of(report.address, ran);
    EXPECT_NE(origin.routine.find(failure.routine), std::string::npos)
        << "address $" << report.address << " lies in " << origin.routine;
    if (!under_wine() && REPORTS_NAME_ROUTINES == 0) {
        return;  // the report gives bare addresses
    }
    // The routine by its name, qualified or not, and not by its mangled
    // symbol, which holds the name too.
    const std::string& first = report.frames.front();
    const std::size_t name = first.find(std::string(failure.routine) + ",  line ");
    EXPECT_TRUE(name != std::string::npos && (first[name - 1] == ' ' || first[name - 1] == ':'))
        << first;
    EXPECT_NE(report.frames.front().find(failure.source), std::string::npos)
        << report.frames.front();
    ASSERT_FALSE(origin.line.empty()) << "addr2line knows no line at $" << report.address;
    EXPECT_NE(report.frames.front().find(",  line " + origin.line + " of "), std::string::npos)
        << report.frames.front() << " (addr2line: line " << origin.line << ")";
    bool reaches_main = false;
    for (const std::string& frame : report.frames) {
        reaches_main = reaches_main || frame.find("  main,") != std::string::npos;
    }
    EXPECT_EQ(reaches_main, failure.backtrace_reaches_main) << stream;
    // The walk went from the report's own stack back onto the thread's, and
    // on to the outermost frame. (Windows' walk follows the frame pointers
    // and ends where they leave the image. After main has returned, the walk
    // passes through the C library's exit, which Debian's C libraries for
    // RISC-V, 32-bit Arm and MIPS64 have no unwind information for: it ends
    // there.)
    const std::string outermost = failure.ends_at_fiber_entry ? FIBER_ENTRY_ROUTINE : kThreadStart;
    const std::size_t unnamed = failure.ends_at_fiber_entry ? 0 : kUnnamedFramesPastTheThreadStart;
    const bool walks_to_the_end = failure.backtrace_reaches_main || failure.ends_at_fiber_entry;
    if (!under_wine() && walks_to_the_end && !outermost.empty()) {
        ASSERT_GT(report.frames.size(), unnamed) << stream;
        const auto named_end = report.frames.end() - static_cast<std::ptrdiff_t>(unnamed);
        EXPECT_TRUE(names_routine(named_end[-1], outermost, ran)) << stream;
        // "  $ADDRESS", with no routine after it.
        for (auto frame = named_end; frame != report.frames.end(); ++frame) {
            EXPECT_EQ(frame->find("  ", 2), std::string::npos) << *frame << " past the start";
        }
    }
}

// The shim's setting that fails the nth write() to standard output (EIO).
std::vector<std::string> fail_write(std::size_t n) {
    return {"IO_SHIM_FAIL_WRITE=" + std::to_string(n)};
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure,
                         testing::Values(FailureCase{.name = "FirstStatementOnDevFull",
                                                     .output = OutputKind::dev_full,
                                                     .exit_status = kWriteError,
                                                     .routine = "main",
                                                     .report_on = ReportStream::error},
                                         FailureCase{.name = "ClosedPipe",
                                                     .output = OutputKind::closed_pipe,
                                                     .exit_status = kWriteError,
                                                     .routine = "PROCEDURADRUHEHOVLAKNA",
                                                     .report_on = ReportStream::error},
                                         FailureCase{.name = "FileSizeLimit",
                                                     .output = OutputKind::file,
                                                     .file_size_limit = 100,
                                                     .exit_status = kWriteError,
                                                     .routine = "PROCEDURADRUHEHOVLAKNA",
                                                     .report_on = ReportStream::error},
                                         FailureCase{.name = "ClosedStandardInput",
                                                     .input = InputKind::closed,
                                                     .exit_status = 6,
                                                     .routine = "main",
                                                     .bytes_before = 462,
                                                     .wine_exit_status = 1},
                                         FailureCase{.name = "StandardInputIsADirectory",
                                                     .input = InputKind::directory,
                                                     .exit_status = 5,
                                                     .routine = "main",
                                                     .bytes_before = 462,
                                                     .wine_exit_status = 1},
                                         FailureCase{.name = "ReadError",
                                                     .shim = {"IO_SHIM_FAIL_READ=1"},
                                                     .exit_status = 100,
                                                     .routine = "main",
                                                     .bytes_before = 462}),
                         [](const auto& param_info) { return param_info.param.name; });

// Windows' system error codes of the reads whose runtime error numbers are
// the codes themselves.
constexpr int kErrorInvalidFunction = 1;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;

// The shim's settings that fail the first read of standard input with the
// system's error: `error` from read() on Linux, `windows_error` from
// ReadFile on Windows.
std::vector<std::string> fail_first_read(int error, int windows_error) {
    return {"IO_SHIM_FAIL_READ=1", "IO_SHIM_ERRNO=" + std::to_string(error),
            "IO_SHIM_ERROR=" + std::to_string(windows_error)};
}

// A failed read with each error that has a runtime error number of its own;
// any other is ReadError's 100.
INSTANTIATE_TEST_SUITE_P(
    ReadErrors, Failure,
    testing::Values(FailureCase{.name = "ReadNotSupported",
                                .shim = fail_first_read(EINVAL, kErrorInvalidFunction),
                                .exit_status = 1,
                                .routine = "main",
                                .bytes_before = 462},
                    FailureCase{.name = "ReadRefused",
                                .shim = fail_first_read(EACCES, kErrorAccessDenied),
                                .exit_status = 5,
                                .routine = "main",
                                .bytes_before = 462},
                    FailureCase{.name = "ReadOfAnInvalidHandle",
                                .shim = fail_first_read(EBADF, kErrorInvalidHandle),
                                .exit_status = 6,
                                .routine = "main",
                                .bytes_before = 462}),
    [](const auto& param_info) { return param_info.param.name; });

// Failures under a small stack limit, at which the normal run still works:
// the report is written on a stack of the runtime's own.
std::vector<FailureCase> small_stack_failures() {
    std::vector<FailureCase> cases;
    for (const std::size_t kib : {std::size_t{16}, std::size_t{20}}) {
        const std::string limit = std::to_string(kib) + "KiB";
        const std::size_t bytes = kib * 1024;
        cases.push_back(FailureCase{.name = "DevFull" + limit,
                                    .output = OutputKind::dev_full,
                                    .stack_limit = bytes,
                                    .exit_status = kWriteError,
                                    .routine = "main",
                                    .report_on = ReportStream::error});
        cases.push_back(FailureCase{.name = "ClosedStandardInput" + limit,
                                    .input = InputKind::closed,
                                    .stack_limit = bytes,
                                    .exit_status = 6,
                                    .routine = "main",
                                    .bytes_before = 462});
        cases.push_back(FailureCase{.name = "FlushAtExit" + limit,
                                    .output = OutputKind::file,
                                    .file_size_limit = 300,
                                    .stack_limit = bytes,
                                    .exit_status = kWriteError,
                                    .routine = "flush_output_at_exit",
                                    .source = "console.cpp",
                                    .report_on = ReportStream::error,
                                    .backtrace_reaches_main = false});
    }
    // The dynamically linked twin, with the shim preloaded, needs about
    // 20 KiB for its normal run.
    cases.push_back(FailureCase{.name = "FlushAtExitDynamicallyLinked20KiB",
                                .output = OutputKind::file,
                                .shim = fail_write(2),
                                .stack_limit = std::size_t{20} * 1024,
                                .exit_status = kWriteError,
                                .routine = "flush_output_at_exit",
                                .source = "console.cpp",
                                .bytes_before = 256,
                                .backtrace_reaches_main = false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SmallStack, Failure, testing::ValuesIn(small_stack_failures()),
                         [](const auto& param_info) { return param_info.param.name; });

// Every write of the transcript fails in turn: each of the 44 statements on
// a terminal, and each of the 2 buffer flushes on a file.
std::vector<FailureCase> every_failing_write() {
    std::vector<FailureCase> sweep;
    const std::vector<std::size_t> sizes = statement_sizes();
    std::size_t bytes_before = 0;
    for (std::size_t statement = 1; statement <= sizes.size(); ++statement) {
        // Statements 3 to 42 are the counter items, five to a block, and the
        // second fiber writes every other block.
        const bool counter_item = statement >= 3 && statement <= 42;
        const bool on_second_fiber = counter_item && (statement - 3) / 5 % 2 == 1;
        // Room for any size_t, so that the compiler sees nothing truncated.
        std::array<char, sizeof "TerminalStatement" + 20> name{};
        std::snprintf(name.data(), name.size(), "TerminalStatement%02zu", statement);
        sweep.push_back(FailureCase{.name = name.data(),
                                    .output = OutputKind::terminal,
                                    .shim = fail_write(statement),
                                    .exit_status = kWriteError,
                                    .routine = counter_item ? "PROCEDURADRUHEHOVLAKNA" : "main",
                                    .bytes_before = bytes_before,
                                    .backtrace_reaches_main = !on_second_fiber,
                                    .ends_at_fiber_entry = on_second_fiber});
        bytes_before += sizes[statement - 1];
    }
    sweep.push_back(FailureCase{.name = "FileFirstBuffer",
                                .output = OutputKind::file,
                                .shim = fail_write(1),
                                .exit_status = kWriteError,
                                .routine = "PROCEDURADRUHEHOVLAKNA"});
    // After main has returned: the check lies in the runtime's exit code,
    // and the run must not end with 0, as the last 206 bytes were lost.
    sweep.push_back(FailureCase{.name = "FileFlushAtExit",
                                .output = OutputKind::file,
                                .shim = fail_write(2),
                                .exit_status = kWriteError,
                                .routine = "flush_output_at_exit",
                                .source = "console.cpp",
                                .bytes_before = 256,
                                .backtrace_reaches_main = false});
    return sweep;
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, Failure, testing::ValuesIn(every_failing_write()),
                         [](const auto& param_info) { return param_info.param.name; });

// Whatever signal state the program inherits, and whatever becomes of a
// signal, the report comes out once and whole: a pending signal that the
// parent blocked, a signal whose sending "succeeds" without effect, a handler
// whose installation does. Where ignoring SIGPIPE and SIGXFSZ "succeeds" so,
// a closed pipe and the file-size limit still fail the write rather than end
// the program.
std::vector<FailureCase> inherited_signal_states() {
    const std::vector<std::string> pending = {"--block=USR1", "--raise=USR1"};
    const auto on_dev_full = [](const char* name, std::vector<std::string> signal_state) {
        return FailureCase{.name = name,
                           .output = OutputKind::dev_full,
                           .exit_status = kWriteError,
                           .routine = "main",
                           .report_on = ReportStream::error,
                           .signal_state = std::move(signal_state)};
    };
    return {FailureCase{.name = "PendingSignalClosedStandardInput",
                        .input = InputKind::closed,
                        .exit_status = 6,
                        .routine = "main",
                        .bytes_before = 462,
                        .signal_state = pending},
            on_dev_full("PendingSignalOnDevFull", pending),
            on_dev_full("SwallowedTgkill", {"--swallow=tgkill"}),
            on_dev_full("SwallowedSigaction", {"--swallow=rt_sigaction"}),
            FailureCase{.name = "SwallowedSigactionClosedPipe",
                        .output = OutputKind::closed_pipe,
                        .exit_status = kWriteError,
                        .routine = "PROCEDURADRUHEHOVLAKNA",
                        .report_on = ReportStream::error,
                        .signal_state = {"--swallow=rt_sigaction"}},
            FailureCase{.name = "SwallowedSigactionFileSizeLimit",
                        .output = OutputKind::file,
                        .file_size_limit = 100,
                        .exit_status = kWriteError,
                        .routine = "PROCEDURADRUHEHOVLAKNA",
                        .report_on = ReportStream::error,
                        .signal_state = {"--swallow=rt_sigaction"}}};
}

INSTANTIATE_TEST_SUITE_P(InheritedSignals, Failure, testing::ValuesIn(inherited_signal_states()),
                         [](const auto& param_info) { return param_info.param.name; });

// Names and lines with every descriptor in use when the report is made: the
// limit at the three standard streams and below, and a soft limit of 0 under
// a higher hard one. With standard input closed its number is free already,
// but at a soft limit of 0 no number is.
struct DescriptorLimit {
    const char* name;
    const char* value;  // as with_limits takes it
};

std::vector<FailureCase> descriptor_limits() {
    const DescriptorLimit soft_zero{"Soft0", "0:64"};
    std::vector<FailureCase> cases;
    for (const DescriptorLimit& limit : {DescriptorLimit{"3", "3"}, DescriptorLimit{"2", "2"},
                                         DescriptorLimit{"1", "1"}, soft_zero}) {
        cases.push_back(FailureCase{.name = std::string("DevFullAtDescriptorLimit") + limit.name,
                                    .output = OutputKind::dev_full,
                                    .input = InputKind::dev_null,
                                    .exit_status = kWriteError,
                                    .routine = "main",
                                    .report_on = ReportStream::error,
                                    .descriptor_limit = limit.value});
    }
    for (const DescriptorLimit& limit : {DescriptorLimit{"1", "1"}, soft_zero}) {
        cases.push_back(
            FailureCase{.name = std::string("ClosedStandardInputAtDescriptorLimit") + limit.name,
                        .input = InputKind::closed,
                        .exit_status = 6,
                        .routine = "main",
                        .bytes_before = 462,
                        .descriptor_limit = limit.value});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DescriptorLimits, Failure, testing::ValuesIn(descriptor_limits()),
                         [](const auto& param_info) { return param_info.param.name; });

// The report reads the debug information of each module that the loader
// lists, but never a file in the working directory that bears the vDSO's
// name, which the loader gives without a path, whatever that file is.
std::vector<FailureCase> vdso_namesakes() {
    std::vector<FailureCase> cases;
    for (const auto& [name, kind] :
         {std::pair{"Fifo", VdsoNamesake::fifo}, std::pair{"TruncatedElf", VdsoNamesake::truncated},
          std::pair{"Directory", VdsoNamesake::directory}}) {
        cases.push_back(FailureCase{.name = std::string(name) + "NamedLikeTheVdso",
                                    .output = OutputKind::dev_full,
                                    .input = InputKind::dev_null,
                                    .exit_status = kWriteError,
                                    .routine = "main",
                                    .report_on = ReportStream::error,
                                    .vdso_namesake = kind});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WorkingDirectory, Failure, testing::ValuesIn(vdso_namesakes()),
                         [](const auto& param_info) { return param_info.param.name; });

struct SignalDuringReportCase {
    const char* name;
    std::vector<std::string> signal_state;  // options of with_signals
    bool may_end_by_the_signal;
};

void PrintTo(const SignalDuringReportCase& signal, std::ostream* out) { *out << signal.name; }

class SignalDuringTheReport : public testing::TestWithParam<SignalDuringReportCase> {};

// A SIGUSR1 from outside while the report's first frame waits for room in a
// full pipe. Blocked or ignored, it changes nothing; at its default it may end
// the process, as it would end any program. Never does the backtrace come out
// twice.
TEST_P(SignalDuringTheReport, NeverWritesTheBacktraceTwice) {
    SKIP_UNDER_WINE("the signal would go to Wine's process, not to the program's thread");
    RunSpec undisturbed_run = program();
    undisturbed_run.input_kind = InputKind::closed;
    const RunResult undisturbed = test_support::run(undisturbed_run);
    const Report expected = parse_report(undisturbed.output);
    ASSERT_NE(expected.offset, std::string::npos) << undisturbed.output;
    ASSERT_TRUE(expected.ends_with_empty_line) << undisturbed.output;

    RunSpec spec = program();
    spec.input_kind = InputKind::closed;
    spec.command.insert(spec.command.begin(), GetParam().signal_state.begin(),
                        GetParam().signal_state.end());
    spec.command.insert(spec.command.begin(), WITH_SIGNALS_COMMAND);
    // Room for the transcript and the report's first line, not for a frame.
    spec.output_room = undisturbed.output.find("\r\n", expected.offset) + 2;
    spec.signal_when_blocked = SIGUSR1;
    const RunResult result = test_support::run(spec);
    ASSERT_FALSE(result.timed_out) << "the program hung";

    const std::string first_frame = "\r\n  $" + expected.address;
    std::size_t backtraces = 0;
    for (std::size_t at = result.output.find(first_frame); at != std::string::npos;
         at = result.output.find(first_frame, at + 1)) {
        ++backtraces;
    }
    EXPECT_LE(backtraces, 1U) << result.output;
    if (result.exited || !GetParam().may_end_by_the_signal) {
        ASSERT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.exit_status, 6);
        // One report, whole, with nothing after it. (The C library's frames
        // may lie elsewhere from one run to the next.)
        const Report report = parse_report(result.output);
        EXPECT_EQ(result.output.substr(0, report.offset),
                  undisturbed.output.substr(0, expected.offset));
        EXPECT_TRUE(report.ends_with_empty_line) << result.output;
        EXPECT_EQ(report.frames.size(), expected.frames.size()) << result.output;
    } else {
        EXPECT_EQ(result.signal, SIGUSR1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, SignalDuringTheReport,
    testing::Values(SignalDuringReportCase{"BlockedByTheParent", {"--block=USR1"}, false},
                    SignalDuringReportCase{"IgnoredByTheParent", {"--ignore=USR1"}, false},
                    SignalDuringReportCase{"AtItsDefault", {}, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
