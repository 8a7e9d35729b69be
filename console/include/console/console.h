// The console runtime: standard output and standard input as text streams.
//
//   write(Output, "{V2: ", I, "} ");   one write statement of three items
//   writeln(Output, "text");           the same, ended by CR LF
//   readln(Input);                     discards input up to the next line end
//
// Every item, and the end of every statement, is followed by an I/O check.
// When the system reports a failure, the check stops the program: it writes
// "Runtime error N at $ADDRESS", a backtrace and an empty line, and exits
// with status N (101 for a failed write). ADDRESS is the code address of the
// check, in the routine whose statement failed.
//
// When standard output is a character device, each statement's text goes to
// it in one piece as the statement ends. Otherwise the text collects in a
// 256-byte buffer that is passed on whenever it is full, and at normal exit.
// Nothing that starts from main leads there: the runtime's static
// initializer (console.cpp) registers the flush with atexit, and its I/O
// check reports a failure of that last write like any other.
#pragma once

#include <cstdint>
#include <string_view>

namespace console {

struct TextOutput;
struct TextInput;

extern TextOutput Output;
extern TextInput Input;

// Each of these calls is one item together with its I/O check: the check's
// address is the call's return address, so they must stay out-of-line.
[[gnu::noinline]] void write_item(TextOutput& output, std::string_view text);
[[gnu::noinline]] void write_item(TextOutput& output, std::int32_t number);
[[gnu::noinline]] void write_line_end(TextOutput& output);
[[gnu::noinline]] void end_statement(TextOutput& output);
[[gnu::noinline]] void read_line(TextInput& input);

// An empty barrier behind a statement's last check. Without it, a statement
// at the end of a routine could have its last call turned into a jump (a
// tail call), and that check's return address would lie in the caller.
[[gnu::always_inline]] inline void keep_call_site() { asm volatile(""); }

// The statements are expanded in place, so that the checks' calls sit in the
// routine that wrote the statement.
template <typename... Items>
[[gnu::always_inline]] inline void write(TextOutput& output, const Items&... items) {
    (write_item(output, items), ...);
    end_statement(output);
    keep_call_site();
}

template <typename... Items>
[[gnu::always_inline]] inline void writeln(TextOutput& output, const Items&... items) {
    (write_item(output, items), ...);
    write_line_end(output);
    end_statement(output);
    keep_call_site();
}

[[gnu::always_inline]] inline void readln(TextInput& input) {
    read_line(input);
    keep_call_site();
}

}  // namespace console
