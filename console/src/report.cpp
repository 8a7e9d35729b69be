#include "report.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "call_stack.h"
#include "decimal.h"
#include "system.h"

namespace console {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kMaxFrames = 64;

// One line of the report, formed in a fixed buffer: the report has to come
// out also when memory is what ran short. The line end always fits; text
// beyond the buffer does not.
class ReportLine {
public:
    void clear() { used_ = 0; }

    void append(std::string_view text) {
        const std::size_t count = std::min(text.size(), kRoom - used_);
        std::memcpy(buffer_.data() + used_, text.data(), count);
        used_ += count;
    }

    void append_decimal(std::int32_t value) {
        DecimalDigits digits{};
        append(format_decimal(value, digits));
    }

    // Upper-case hexadecimal, at least eight digits.
    void append_address(std::uintptr_t address) {
        std::array<char, 2 * sizeof address> digits{};
        std::size_t start = digits.size();
        do {
            digits[--start] = "0123456789ABCDEF"[address % 16U];
            address /= 16U;
        } while (address != 0U || digits.size() - start < 8);
        append({digits.data() + start, digits.size() - start});
    }

    // A file name too long for the rest of the line loses its start, so that
    // its last directories and the file's own name remain.
    void append_file_name(std::string_view name) {
        constexpr std::string_view kCut = "...";
        if (name.size() > kRoom - used_ && kRoom - used_ > kCut.size()) {
            append(kCut);
            name.remove_prefix(name.size() - (kRoom - used_));
        }
        append(name);
    }

    [[nodiscard]] std::string_view finish() {
        std::memcpy(buffer_.data() + used_, kLineEnd.data(), kLineEnd.size());
        return {buffer_.data(), used_ + kLineEnd.size()};
    }

private:
    // Room for a path as long as most systems allow, and the rest of a frame.
    static constexpr std::size_t kRoom = 4096 + 512;
    std::array<char, kRoom + kLineEnd.size()> buffer_{};
    std::size_t used_ = 0;
};

struct Report {
    ReportLine line;  // the one being formed
    int error_number = 0;
    std::uintptr_t check_address = 0;
    std::array<std::uintptr_t, kMaxFrames> frames{};
    std::span<const std::uintptr_t> backtrace;  // from the failed check outwards
    system::Stream stream = system::Stream::output;
};

// The report in the making. It is static, so that it takes none of the
// thread's stack, and since the backtrace is written on a stack of its own,
// which takes no arguments along.
Report report;

bool write_line() {
    const std::string_view text = report.line.finish();
    report.line.clear();
    return system::write_all(report.stream, text.data(), text.size());
}

// "Runtime error N at $ADDRESS"
bool write_opening() {
    ReportLine& line = report.line;
    line.append("Runtime error ");
    line.append_decimal(report.error_number);
    line.append(" at $");
    line.append_address(report.check_address);
    return write_line();
}

// "  $0040123A  PROCEDURE,  line 12 of file.cpp", as much as is known.
bool write_frame(std::uintptr_t return_address) {
    ReportLine& line = report.line;
    line.append("  $");
    line.append_address(return_address);
    // The call instruction ends just before the return address; its last
    // byte finds the call's line even where the call is a routine's last code.
    const CodeLocation location = describe_code(return_address - 1);
    if (!location.routine.empty()) {
        line.append("  ");
        line.append(location.routine);
    }
    if (!location.file.empty() && location.line > 0) {
        line.append(",  line ");
        line.append_decimal(location.line);
        line.append(" of ");
        line.append_file_name(location.file);
    }
    return write_line();
}

bool write_backtrace() {
    for (const std::uintptr_t frame : report.backtrace) {
        if (!write_frame(frame)) {
            return false;
        }
    }
    return write_line();  // empty
}

// Runs on the spare stack: walking the stack and reading the debug
// information take more stack than a small stack limit leaves the thread.
// The walk goes on through the switch, back onto the thread's stack.
void capture_and_write_backtrace() {
    // The innermost frames are the runtime's own; the backtrace starts at the
    // routine whose check failed.
    const std::span<const std::uintptr_t> stack(report.frames.data(),
                                                capture_return_addresses(report.frames));
    const auto check = std::find(stack.begin(), stack.end(), report.check_address);
    if (check != stack.end()) {
        report.backtrace = stack.subspan(static_cast<std::size_t>(check - stack.begin()));
    } else {
        report.frames[0] = report.check_address;
        report.backtrace = std::span(report.frames).first(1);
    }
    if (!write_backtrace() && report.stream == system::Stream::output) {
        report.stream = system::Stream::error;
        if (write_opening()) {
            write_backtrace();
        }
    }
}

}  // namespace

void report_runtime_error(int error_number, std::uintptr_t check_address) {
    report.error_number = error_number;
    report.check_address = check_address;
    // The first line goes out before anything that could run out of stack.
    if (!write_opening()) {
        report.stream = system::Stream::error;
        write_opening();
    }
    // Before the first look into the debug information: libbacktrace tries
    // to open the executable once, and gives up for good if it cannot.
    system::free_a_descriptor();
    system::run_on_spare_stack(&capture_and_write_backtrace);
    system::terminate(error_number);
}

}  // namespace console
