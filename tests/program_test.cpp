// fiberdemo as a process: what it writes, how it reads, how it fails.
//
// The executable under test is the build's own, run natively or, where it
// was cross-built for another CPU, under the build's emulator (qemu); with
// FIBERDEMO_TARGET=windows it is the Windows one, run under Wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fiber/fiber.h"
#include "support/process.h"

namespace {

using test_support::InputKind;
using test_support::OutputKind;
using test_support::RunResult;
using test_support::RunSpec;

const std::string kCounterLine =
    "{V2: 1} {V2: 2} {V2: 3} {V2: 4} {V2: 5} {V2: 1} {V2: 2} {V2: 3} {V2: 4} {V2: 5} "
    "{V2: 6} {V2: 7} {V2: 8} {V2: 9} {V2: 10} {V2: 6} {V2: 7} {V2: 8} {V2: 9} {V2: 10} "
    "{V2: 11} {V2: 12} {V2: 13} {V2: 14} {V2: 15} {V2: 11} {V2: 12} {V2: 13} {V2: 14} {V2: 15} "
    "{V2: 16} {V2: 17} {V2: 18} {V2: 19} {V2: 20} {V2: 16} {V2: 17} {V2: 18} {V2: 19} {V2: 20} ";
const std::string kClosingLine =
    "Hlavni program: skoncil cyklus, stiskni ENTER pro ukonceni ...\r\n";
const std::string kTranscript =
    "Hlavni program: zde!\r\n"
    "Hlavni program: stale bezi ...\r\n" +
    kCounterLine + "\r\n" + kClosingLine;

constexpr int kWriteError = 101;

// The outermost frame that a report on the main fiber names, and the frames
// past it, which it cannot name: _start and none, where the report can name
// it. 32-bit Arm's unwinder does not report _start, whose EHABI entry says
// that it cannot be unwound, and MIPS's symbol table cannot name __start,
// which it gives no size: there the C library's start-up, which _start
// calls, shows that the walk got there, and on MIPS __start follows, as a
// bare address. On POWER, _start branches to the C library's start-up with
// lr cleared rather than calling it, so that the walk ends there.
#if defined(__arm__) || defined(__powerpc64__)
constexpr const char* kThreadStart = "__libc_start_main";
constexpr std::size_t kUnnamedFramesPastTheThreadStart = 0;
#elif defined(__mips__)
constexpr const char* kThreadStart = "__libc_start_main";
constexpr std::size_t kUnnamedFramesPastTheThreadStart = 1;
#else
constexpr const char* kThreadStart = "_start";
constexpr std::size_t kUnnamedFramesPastTheThreadStart = 0;
#endif

// GCC names the sanitizers by macros; clang 14 answers __has_feature only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitized = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitized = false;
#endif

enum class Launcher { none, emulator, wine };

struct Target {
    std::string executable;
    Launcher launcher = Launcher::none;
    std::vector<std::string> launch_command;  // runs the executable, where it is not native
    std::string addr2line;
    std::vector<std::string> environment;
    // The same code with the shim over its output and input calls, and what
    // a run of it needs besides the shim's settings.
    std::string shim_executable;
    std::vector<std::string> shim_environment;
};

// "qemu-aarch64-static|-cpu|max" as its words.
std::vector<std::string> words_of(const std::string& list) {
    std::vector<std::string> words;
    std::istringstream stream(list);
    for (std::string word; std::getline(stream, word, '|');) {
        words.push_back(word);
    }
    return words;
}

const Target& target() {
    static const Target chosen = [] {
        const char* name = std::getenv("FIBERDEMO_TARGET");
        if (name != nullptr && std::string(name) == "windows") {
#if defined(FIBERDEMO_WINDOWS_EXE)
            // Quiet, and without offers to install Mono or Gecko.
            return Target{FIBERDEMO_WINDOWS_EXE,
                          Launcher::wine,
                          {FIBERDEMO_WINDOWS_LAUNCHER},
                          FIBERDEMO_WINDOWS_ADDR2LINE,
                          {"WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="},
                          FIBERDEMO_WINDOWS_SHIM_EXE,
                          {}};
#else
            std::fprintf(stderr, "this build has no Windows executable to test\n");
            std::exit(EXIT_FAILURE);
#endif
        }
        const std::vector<std::string> emulator = words_of(FIBERDEMO_EMULATOR);
        return Target{FIBERDEMO_EXE,
                      emulator.empty() ? Launcher::none : Launcher::emulator,
                      emulator,
                      FIBERDEMO_ADDR2LINE,
                      {},
                      FIBERDEMO_DYNAMIC_EXE,
                      {std::string("LD_PRELOAD=") + IO_SHIM_PATH}};
    }();
    return chosen;
}

const std::string& executable() { return target().executable; }

bool launched() { return target().launcher != Launcher::none; }

bool under_wine() { return target().launcher == Launcher::wine; }

std::vector<std::string> command_line() {
    std::vector<std::string> command = target().launch_command;
    command.push_back(executable());
    return command;
}

// A launcher (Wine, an emulator) takes its time to start a program.
std::chrono::milliseconds patience(std::chrono::milliseconds native) {
    return launched() ? native * 6 : native;
}

// What a launched executable cannot show; each test that skips says why.
#define SKIP_UNDER_LAUNCHER(reason) \
    if (launched()) {               \
        GTEST_SKIP() << (reason);   \
    }

#define SKIP_UNDER_WINE(reason)   \
    if (under_wine()) {           \
        GTEST_SKIP() << (reason); \
    }

RunSpec program(std::vector<std::string> arguments = {}) {
    RunSpec spec;
    spec.timeout = patience(spec.timeout);
    spec.command = command_line();
    spec.environment = target().environment;
    spec.command.insert(spec.command.end(), arguments.begin(), arguments.end());
    spec.input = "\n";
    return spec;
}

// The dynamically linked twin of a static release executable: the same
// code, with write() and read() calls that a preloaded shim can see.
std::string dynamic_executable() { return FIBERDEMO_DYNAMIC_EXE; }

// The executable that a run with the shim runs.
const std::string& shim_executable() { return target().shim_executable; }

// The program with the shim over its output and input calls, which logs to
// `log`: on Linux the write()/read() shim preloaded into the dynamically
// linked twin (an emulator, qemu-user, hands the environment on to the
// program, whose own loader then preloads the shim, built for the same CPU);
// under Wine the Windows executable's test copy, linked with the shim over
// WriteFile, ReadFile and GetFileType, which reads the same settings.
RunSpec program_with_shim(const std::string& log, std::vector<std::string> environment = {}) {
    RunSpec spec = program();
    spec.command = target().launch_command;
    spec.command.push_back(shim_executable());
    spec.environment.insert(spec.environment.end(), environment.begin(), environment.end());
    spec.environment.insert(spec.environment.end(), target().shim_environment.begin(),
                            target().shim_environment.end());
    spec.environment.push_back("IO_SHIM_LOG=" + log);
    return spec;
}

// The output of a run with the shim, where the test reads back the bytes the
// program wrote. Under Wine a pseudo-terminal is a console, which Wine draws
// on it with escape sequences and line wraps of its own; a pipe stands in
// for the terminal there, which the shim has GetFileType call a character
// device, as it calls a console, so that each statement goes out on its own.
void read_back_output(RunSpec& spec, OutputKind kind) {
    if (kind == OutputKind::terminal && under_wine()) {
        spec.output_kind = OutputKind::pipe;
        spec.environment.emplace_back("IO_SHIM_CHARACTER_OUTPUT=1");
        return;
    }
    spec.output_kind = kind;
}

void expect_clean_run(const RunResult& result) {
    EXPECT_FALSE(result.timed_out) << "the program did not end";
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, kTranscript);
    EXPECT_EQ(result.error, "");
}

TEST(Transcript, IsExactlyTheFourLines) {
    ASSERT_EQ(kTranscript.size(), 462U);
    expect_clean_run(test_support::run(program()));
}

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

// The sizes of the write() calls of one run, as the shim logged them.
std::vector<std::size_t> write_sizes(const std::string& log) {
    std::istringstream lines(test_support::read_file(log));
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; lines >> size;) {
        sizes.push_back(size);
    }
    return sizes;
}

// One write per statement: two lines, forty counter items in the order of
// the alternation, the line end alone, the closing line.
std::vector<std::size_t> statement_sizes() {
    std::vector<std::size_t> sizes = {22, 32};
    for (int block = 0; block < 8; ++block) {
        for (int count = 1; count <= 5; ++count) {
            const int item = block / 2 * 5 + count;
            sizes.push_back(item < 10 ? 8 : 9);
        }
    }
    sizes.push_back(2);
    sizes.push_back(kClosingLine.size());
    return sizes;
}

struct WritePatternCase {
    const char* name;
    OutputKind output;
    std::vector<std::size_t> sizes;
};

void PrintTo(const WritePatternCase& pattern, std::ostream* out) { *out << pattern.name; }

class WritePattern : public testing::TestWithParam<WritePatternCase> {};

// The shim logs the program's own calls, so under Wine the terminal is a real
// console: what Wine draws on it does not matter here.
TEST_P(WritePattern, FollowsTheKindOfOutput) {
    const std::string log = test_support::temporary_path("writes");
    RunSpec spec = program_with_shim(log);
    spec.output_kind = GetParam().output;
    const RunResult result = test_support::run(spec);
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(write_sizes(log), GetParam().sizes);
    unlink(log.c_str());
}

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
    const char* name;
    OutputKind output = OutputKind::pipe;
    std::vector<std::string> shim{};
    bool non_blocking_input = false;
    bool full_output = false;        // a non-blocking pipe, full at first
    std::string descriptor_limit{};  // RLIMIT_NOFILE; empty: as inherited
};

void PrintTo(const StreamCase& stream, std::ostream* out) { *out << stream.name; }

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, CarryTheTranscriptThrough) {
    const StreamCase& stream = GetParam();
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
    RunSpec spec = stream.shim.empty() ? program() : program_with_shim(log, stream.shim);
    read_back_output(spec, stream.output);
    spec.non_blocking_input = stream.non_blocking_input;
    spec.full_output = stream.full_output;
    // Late input finds a non-blocking read with nothing to read yet; output
    // read late finds a non-blocking write with no room yet.
    const bool late = stream.non_blocking_input || stream.full_output;
    spec.input_delay = std::chrono::milliseconds(late ? 300 : 0);
    if (!stream.descriptor_limit.empty()) {
        spec.command.insert(spec.command.begin(),
                            {WITH_LIMITS_COMMAND, "--nofile=" + stream.descriptor_limit});
    }
    expect_clean_run(test_support::run(spec));
    unlink(log.c_str());
}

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

    const auto file_size = [&path] {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
    };
    for (int tries = 0; tries < 2000 && file_size() < 256; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(file_size(), 256) << "the closing line is written only at exit";
    EXPECT_TRUE(child.running()) << "the program waits for ENTER";

    child.send("\n");
    EXPECT_EQ(child.wait_for_exit_status(patience(std::chrono::seconds(10))), 0);
    EXPECT_EQ(test_support::read_file(path), kTranscript);
    unlink(path.c_str());
}

struct InputCase {
    const char* name;
    InputKind kind;
    std::string input;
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
    spec.timeout = patience(std::chrono::seconds(5));
    expect_clean_run(test_support::run(spec));
}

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
    ASSERT_GT(baseline.peak_memory_kib, 0) << "no peak memory read";

    RunSpec long_line = short_line;
    long_line.filler_bytes = std::size_t{64} * 1024 * 1024;
    long_line.timeout = patience(std::chrono::seconds(30));
    const RunResult result = test_support::run(long_line);
    expect_clean_run(result);
    EXPECT_LE(result.peak_memory_kib, baseline.peak_memory_kib + 256)
        << "64 MiB of input raised the peak RSS from " << baseline.peak_memory_kib << " KiB";
}

// The parts of a runtime error report.
struct Report {
    int error_number = 0;
    std::string address;              // eight or more hex digits
    std::vector<std::string> frames;  // the backtrace lines
    bool ends_with_empty_line = false;
    std::size_t offset = std::string::npos;  // where it starts in the text
};

Report parse_report(const std::string& text) {
    Report report;
    const std::string opening = "Runtime error ";
    const std::size_t start = text.find(opening);
    if (start == std::string::npos) {
        return report;
    }
    // "Runtime error N at $ADDRESS" and a line end.
    const std::size_t first_end = text.find("\r\n", start);
    std::istringstream first_line(text.substr(start + opening.size(), first_end - start));
    std::string at;
    std::string address;
    if (!(first_line >> report.error_number >> at >> address) || at != "at" || address.size() < 9 ||
        address[0] != '$' ||
        address.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos) {
        return report;
    }
    report.offset = start;
    report.address = address.substr(1);
    std::size_t position = first_end + 2;
    for (;;) {
        const std::size_t end = text.find("\r\n", position);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = text.substr(position, end - position);
        position = end + 2;
        if (line.empty()) {
            report.ends_with_empty_line = position == text.size();
            break;
        }
        report.frames.push_back(line);
    }
    return report;
}

// The routine that holds a code address and its source line, from the
// executable's debug information, as an independent check of the report's
// own backtrace. addr2line -i lists the calls inlined there innermost first,
// each as a name and a location; the last is the routine itself, with the
// line its own source shows.
struct CodeOrigin {
    std::string routine;
    std::string line;  // decimal; empty where unknown
};

CodeOrigin origin_of(const std::string& address, const std::string& executable) {
    const unsigned long long call = std::stoull(address, nullptr, 16) - 1;
    std::ostringstream command;
    command << target().addr2line << " -f -i -C -e '" << executable << "' 0x" << std::hex << call;
    FILE* pipe = popen(command.str().c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    CodeOrigin origin;
    std::string location;
    std::array<char, 4096> line{};
    for (int index = 0; std::fgets(line.data(), line.size(), pipe) != nullptr; ++index) {
        (index % 2 == 0 ? origin.routine : location) = line.data();
    }
    pclose(pipe);
    if (!origin.routine.empty() && origin.routine.back() == '\n') {
        origin.routine.pop_back();
    }
    // "file:line", perhaps followed by " (discriminator N)".
    const std::size_t colon = location.rfind(':');
    if (colon != std::string::npos) {
        const std::size_t digits = location.find_first_not_of("0123456789", colon + 1);
        origin.line = location.substr(colon + 1, digits - colon - 1);
    }
    if (origin.line == "0") {
        origin.line.clear();
    }
    return origin;
}

// Whether `frame`, a line of a report, names `routine`. IBM Z's C library
// gives _start no size in its symbol table, so that the report, which names
// an address by the symbol whose extent holds it, gives the outermost frame
// of a thread by its address alone; addr2line, which takes the symbol before
// an address, names it there.
bool names_routine(const std::string& frame, const std::string& routine,
                   [[maybe_unused]] const std::string& executable) {
#if defined(__s390x__)
    if (frame.rfind("  $", 0) == 0 && frame.size() > 3 &&
        frame.find_first_not_of("0123456789ABCDEF", 3) == std::string::npos) {
        return origin_of(frame.substr(3), executable).routine == routine;
    }
#endif
    return frame.find("  " + routine) != std::string::npos;
}

enum class ReportStream { output, error };

// What the working directory holds under the vDSO's name, which the loader
// gives without a path.
enum class VdsoNamesake {
    none,
    fifo,       // opened for reading, it waits for a writer for ever
    truncated,  // the program's first page: its headers, none of its sections
    directory,
};

// The name under which the loader lists the vDSO; empty where the system
// (or the emulator) maps none. The test runs on the CPU and loader that the
// program does, so that it finds the same name.
std::string vdso_name() {
    struct Search {
        std::uintptr_t image;
        std::string name;
    };
    Search search{.image = getauxval(AT_SYSINFO_EHDR), .name = {}};
    if (search.image == 0) {
        return {};
    }
    // The vDSO's program headers follow its ELF header, in its first page.
    dl_iterate_phdr(
        [](dl_phdr_info* module, std::size_t /*size*/, void* data) {
            auto* wanted = static_cast<Search*>(data);
            const auto headers = reinterpret_cast<std::uintptr_t>(module->dlpi_phdr);
            if (headers < wanted->image || headers - wanted->image >= 4096) {
                return 0;
            }
            wanted->name = module->dlpi_name;
            return 1;
        },
        &search);
    return search.name;
}

void make_vdso_namesake(VdsoNamesake kind, const std::string& path) {
    switch (kind) {
        case VdsoNamesake::none:
            return;
        case VdsoNamesake::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
            return;
        case VdsoNamesake::truncated: {
            const std::string program = test_support::read_file(executable());
            std::ofstream(path, std::ios::binary) << program.substr(0, 4096);
            return;
        }
        case VdsoNamesake::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
            return;
    }
}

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
