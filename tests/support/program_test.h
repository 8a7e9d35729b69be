// What the process tests share: the executable under test and how to run it, and how to read
// its error report.
//
// The executable under test is the build's own, run natively or, where it
// was cross-built for another CPU, under the build's emulator (qemu); with
// FIBERDEMO_TARGET=windows it is the Windows one, run under Wine.
#pragma once

#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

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
inline std::vector<std::string> words_of(const std::string& list) {
    std::vector<std::string> words;
    std::istringstream stream(list);
    for (std::string word; std::getline(stream, word, '|');) {
        words.push_back(word);
    }
    return words;
}

inline const Target& target() {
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

inline const std::string& executable() { return target().executable; }

inline bool launched() { return target().launcher != Launcher::none; }

inline bool under_wine() { return target().launcher == Launcher::wine; }

inline std::vector<std::string> command_line() {
    std::vector<std::string> command = target().launch_command;
    command.push_back(executable());
    return command;
}

// A launcher (Wine, an emulator) takes its time to start a program.
inline std::chrono::milliseconds patience(std::chrono::milliseconds native) {
    return launched() ? native * 6 : native;
}

// What a launched executable cannot show; each test that skips says why.
#define SKIP_UNDER_LAUNCHER(reason) \
    if (test_support::launched()) { \
        GTEST_SKIP() << (reason);   \
    }

#define SKIP_UNDER_WINE(reason)       \
    if (test_support::under_wine()) { \
        GTEST_SKIP() << (reason);     \
    }

inline RunSpec program(std::vector<std::string> arguments = {}) {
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
inline std::string dynamic_executable() { return FIBERDEMO_DYNAMIC_EXE; }

// The executable that a run with the shim runs.
inline const std::string& shim_executable() { return target().shim_executable; }

// The program with the shim over its output and input calls, which logs to
// `log`: on Linux the write()/read() shim preloaded into the dynamically
// linked twin (an emulator, qemu-user, hands the environment on to the
// program, whose own loader then preloads the shim, built for the same CPU);
// under Wine the Windows executable's test copy, linked with the shim over
// WriteFile, ReadFile and GetFileType, which reads the same settings.
inline RunSpec program_with_shim(const std::string& log,
                                 std::vector<std::string> environment = {}) {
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
inline void read_back_output(RunSpec& spec, OutputKind kind) {
    if (kind == OutputKind::terminal && under_wine()) {
        spec.output_kind = OutputKind::pipe;
        spec.environment.emplace_back("IO_SHIM_CHARACTER_OUTPUT=1");
        return;
    }
    spec.output_kind = kind;
}

inline void expect_clean_run(const RunResult& result) {
    EXPECT_FALSE(result.timed_out) << "the program did not end";
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, kTranscript);
    EXPECT_EQ(result.error, "");
}

// The sizes of the write() calls of one run, as the shim logged them.
inline std::vector<std::size_t> write_sizes(const std::string& log) {
    std::istringstream lines(test_support::read_file(log));
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; lines >> size;) {
        sizes.push_back(size);
    }
    return sizes;
}

// One write per statement: two lines, forty counter items in the order of
// the alternation, the line end alone, the closing line.
inline std::vector<std::size_t> statement_sizes() {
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

// The parts of a runtime error report.
struct Report {
    int error_number = 0;
    std::string address;              // eight or more hex digits
    std::vector<std::string> frames;  // the backtrace lines
    bool ends_with_empty_line = false;
    std::size_t offset = std::string::npos;  // where it starts in the text
};

inline Report parse_report(const std::string& text) {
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

inline CodeOrigin origin_of(const std::string& address, const std::string& executable) {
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
inline bool names_routine(const std::string& frame, const std::string& routine,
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
inline std::string vdso_name() {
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

inline void make_vdso_namesake(VdsoNamesake kind, const std::string& path) {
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

}  // namespace test_support
