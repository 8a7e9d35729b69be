// fiberdemo as a process: the error report, when its lines, its output or its debug file are at
// their edges.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "support/process.h"
#include "support/program_test.h"

namespace {

using test_support::CodeOrigin;
using test_support::executable;
using test_support::InputKind;
using test_support::kThreadStart;
using test_support::kTranscript;
using test_support::kWriteError;
using test_support::names_routine;
using test_support::origin_of;
using test_support::OutputKind;
using test_support::parse_report;
using test_support::program;
using test_support::Report;
using test_support::RunResult;
using test_support::RunSpec;
using test_support::target;

// A source path longer than a report line (the executable's debug
// information names one 9,000 characters long): the frame keeps its routine,
// its line and the end of the path, and the report its empty line.
TEST(Report, ShortensAFileNameTooLongForItsLine) {
    SKIP_UNDER_WINE("the long path is built into the Linux executable only");
    if (REPORTS_NAME_ROUTINES == 0) {
        GTEST_SKIP() << "the report gives bare addresses";
    }
    RunSpec spec = program();
    spec.command = target().launch_command;
    spec.command.emplace_back(FIBERDEMO_LONG_PATH_EXE);
    spec.output_kind = OutputKind::dev_full;
    const RunResult result = test_support::run(spec);
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_status, kWriteError);

    const Report report = parse_report(result.error);
    ASSERT_NE(report.offset, std::string::npos) << result.error.substr(0, 200);
    EXPECT_TRUE(report.ends_with_empty_line);
    ASSERT_GE(report.frames.size(), 2U) << "the frames beyond the first are lost";
    const std::string& frame = report.frames.front();
    const CodeOrigin origin = origin_of(report.address, FIBERDEMO_LONG_PATH_EXE);
    EXPECT_EQ(frame.rfind("  $" + report.address + "  main,  line " + origin.line + " of ...", 0),
              0U)
        << frame.substr(0, 200);
    EXPECT_TRUE(frame.ends_with("/deep/deep/src/main.cpp")) << frame.substr(frame.size() - 200);
    // The frames beyond go on to the thread's start.
    EXPECT_TRUE(std::any_of(report.frames.begin(), report.frames.end(),
                            [](const std::string& line) {
                                return names_routine(line, kThreadStart, FIBERDEMO_LONG_PATH_EXE);
                            }))
        << report.frames.back();
}

// A report that fails part-way on standard output, as the file it goes to
// reaches its size limit (here inside the first frame line): that much stays
// in the file, and the whole report follows on standard error.
TEST(Report, CutOffOnStandardOutputComesOutWholeOnStandardError) {
    SKIP_UNDER_WINE("Wine's own server would inherit the file-size limit and fail");
    constexpr std::size_t kFileSizeLimit = 520;
    RunSpec spec = program();
    spec.command.insert(spec.command.begin(),
                        {WITH_LIMITS_COMMAND, "--fsize=" + std::to_string(kFileSizeLimit)});
    spec.input_kind = InputKind::closed;
    spec.output_kind = OutputKind::file;
    const RunResult result = test_support::run(spec);
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_status, 6);

    const Report report = parse_report(result.error);
    ASSERT_EQ(report.offset, 0U) << result.error;
    EXPECT_TRUE(report.ends_with_empty_line) << result.error;
    ASSERT_EQ(result.output.size(), kFileSizeLimit);
    const std::string whole = kTranscript + result.error;
    EXPECT_EQ(result.output, whole.substr(0, kFileSizeLimit));
}

// A copy of the program whose debug information lies in a separate file
// beside it, which the copy names by its .gnu_debuglink with the file's
// checksum; that file is truncated to its first page, which claims section
// headers past its end. The report reads nothing beyond the file's end and
// comes out whole; libbacktrace, which fails the copy's debug information
// as a whole, then names no frame.
TEST(Report, SurvivesATruncatedDebugFile) {
    SKIP_UNDER_WINE("the debug link is the Linux executable's");
    if (REPORTS_NAME_ROUTINES == 0) {
        GTEST_SKIP() << "the report gives bare addresses";
    }
    const std::string folder = test_support::temporary_path("debug-link");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
    const std::string copy = folder + "/fiberdemo";
    const std::string debug_file = copy + ".debug";
    const std::string objcopy = FIBERDEMO_OBJCOPY;
    const std::string split = objcopy + " --only-keep-debug '" + executable() + "' '" + debug_file +
                              "' && truncate -s 4096 '" + debug_file + "' && " + objcopy +
                              " --strip-debug --add-gnu-debuglink='" + debug_file + "' '" +
                              executable() + "' '" + copy + "'";
    ASSERT_EQ(std::system(split.c_str()), 0) << split;

    RunSpec spec = program();
    spec.command = target().launch_command;
    spec.command.push_back(copy);
    spec.output_kind = OutputKind::dev_full;
    const RunResult result = test_support::run(spec);
    unlink(copy.c_str());
    unlink(debug_file.c_str());
    rmdir(folder.c_str());
    ASSERT_FALSE(result.timed_out) << "the program hung";
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_status, kWriteError);

    const Report report = parse_report(result.error);
    ASSERT_NE(report.offset, std::string::npos) << result.error.substr(0, 200);
    EXPECT_TRUE(report.ends_with_empty_line);
    ASSERT_GE(report.frames.size(), 2U) << "the frames beyond the first are lost";
    EXPECT_EQ(report.frames.front().rfind("  $" + report.address, 0), 0U) << result.error;
}

}  // namespace
