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

// The report is put together in a fixed buffer: it has to come out also when
// memory is what ran short. Text beyond the buffer is cut off.
class ReportText {
public:
    void append(std::string_view text) {
        const std::size_t count = std::min(text.size(), buffer_.size() - used_);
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

    [[nodiscard]] std::string_view text() const { return {buffer_.data(), used_}; }

private:
    std::array<char, 8192> buffer_{};
    std::size_t used_ = 0;
};

// "  $0040123A  PROCEDURE,  line 12 of file.cpp", as much as is known.
void append_frame(ReportText& report, std::uintptr_t address) {
    report.append("  $");
    report.append_address(address);
    const CodeLocation location = describe_return_address(address);
    if (!location.routine.empty()) {
        report.append("  ");
        report.append(location.routine);
    }
    if (!location.file.empty() && location.line > 0) {
        report.append(",  line ");
        report.append_decimal(location.line);
        report.append(" of ");
        report.append(location.file);
    }
    report.append(kLineEnd);
}

}  // namespace

void report_runtime_error(int error_number, std::uintptr_t check_address) {
    ReportText report;
    report.append("Runtime error ");
    report.append_decimal(error_number);
    report.append(" at $");
    report.append_address(check_address);
    report.append(kLineEnd);

    // The innermost frames are the runtime's own; the backtrace starts at the
    // routine whose check failed.
    std::array<std::uintptr_t, kMaxFrames> frames{};
    const std::span<const std::uintptr_t> stack(frames.data(), capture_return_addresses(frames));
    auto frame = std::find(stack.begin(), stack.end(), check_address);
    if (frame == stack.end()) {
        append_frame(report, check_address);
    }
    for (; frame != stack.end(); ++frame) {
        append_frame(report, *frame);
    }
    report.append(kLineEnd);

    const std::string_view text = report.text();
    if (!system::write_all(system::Stream::output, text.data(), text.size())) {
        system::write_all(system::Stream::error, text.data(), text.size());
    }
    system::terminate(error_number);
}

}  // namespace console
