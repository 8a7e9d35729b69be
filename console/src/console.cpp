// Text streams on standard output and standard input, with the I/O checks.
#include "console/console.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "decimal.h"
#include "report.h"
#include "system.h"

namespace console {

struct TextOutput {
    std::array<char, 256> buffer{};
    std::size_t used = 0;
    // Set at start-up: a character device gets each statement as it ends.
    bool character_device = false;
};

struct TextInput {
    std::array<char, 4096> buffer{};
    std::size_t position = 0;
    std::size_t filled = 0;
    bool at_end = false;
};

TextOutput Output;
TextInput Input;

namespace {

constexpr int kWriteError = 101;
constexpr char kCtrlZ = 26;

// The I/O check's address: the return address of the item's call. Thumb
// code's return addresses carry bit 0, set for the instruction set to return
// in; the code address, which the unwinder gives for each frame too, has it
// clear.
#if defined(__thumb__)
#define CHECK_ADDRESS() \
    (reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) & ~std::uintptr_t{1})
#else
#define CHECK_ADDRESS() reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))
#endif

// Passes the buffered text on. Returns false when the system reports a
// failure; the text is dropped either way, as nothing could take it back.
bool flush(TextOutput& output) {
    const bool written = output.used == 0 || system::write_all(system::Stream::output,
                                                               output.buffer.data(), output.used);
    output.used = 0;
    return written;
}

bool append(TextOutput& output, std::string_view text) {
    while (!text.empty()) {
        const std::size_t count = std::min(text.size(), output.buffer.size() - output.used);
        std::memcpy(output.buffer.data() + output.used, text.data(), count);
        output.used += count;
        text.remove_prefix(count);
        if (output.used == output.buffer.size() && !flush(output)) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void fail_write(std::uintptr_t check_address) {
    report_runtime_error(kWriteError, check_address);
}

[[noreturn]] void fail_read(int error_number, std::uintptr_t check_address) {
    // The report follows whatever the program wrote before the read.
    flush(Output);
    report_runtime_error(error_number, check_address);
}

// The I/O check of the flush at exit; its address lies in
// flush_output_at_exit.
[[gnu::noinline]] void flush_remaining_output(TextOutput& output) {
    if (!flush(output)) {
        fail_write(CHECK_ADDRESS());
    }
}

void flush_output_at_exit() {
    flush_remaining_output(Output);
    keep_call_site();
}

bool start_up() {
    system::prepare_process();
    Output.character_device = system::output_is_character_device();
    std::atexit(&flush_output_at_exit);
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace

void write_item(TextOutput& output, std::string_view text) {
    if (!append(output, text)) [[unlikely]] {
        fail_write(CHECK_ADDRESS());
    }
}

void write_item(TextOutput& output, std::int32_t number) {
    DecimalDigits digits{};
    if (!append(output, format_decimal(number, digits))) [[unlikely]] {
        fail_write(CHECK_ADDRESS());
    }
}

void write_line_end(TextOutput& output) {
    if (!append(output, "\r\n")) [[unlikely]] {
        fail_write(CHECK_ADDRESS());
    }
}

void end_statement(TextOutput& output) {
    if (output.character_device && !flush(output)) [[unlikely]] {
        fail_write(CHECK_ADDRESS());
    }
}

void read_line(TextInput& input) {
    for (;;) {
        if (input.position == input.filled) {
            if (input.at_end) {
                return;
            }
            const system::ReadResult result =
                system::read_input(input.buffer.data(), input.buffer.size());
            if (result.error != 0) [[unlikely]] {
                fail_read(result.error, CHECK_ADDRESS());
            }
            if (result.count == 0) {
                input.at_end = true;
                return;
            }
            input.position = 0;
            input.filled = result.count;
        }
        while (input.position < input.filled) {
            const char character = input.buffer[input.position];
            if (character == kCtrlZ) {
                return;  // it marks the end of the input and stays unread
            }
            ++input.position;
            if (character == '\n') {
                return;
            }
            if (character == '\r') {
                // An LF right behind is part of the line end; one still to
                // come is not waited for.
                if (input.position < input.filled && input.buffer[input.position] == '\n') {
                    ++input.position;
                }
                return;
            }
        }
    }
}

}  // namespace console
