// Call stacks on POSIX systems: frames from the unwinder that exceptions use,
// names and lines from GCC's libbacktrace where the build found it, C++
// names demangled by libstdc++'s demangler where the build found that too.
#include <unwind.h>

#include "call_stack.h"

#if CONSOLE_HAVE_LIBBACKTRACE
#include <backtrace.h>

#if CONSOLE_HAVE_DEMANGLER
#include <array>

#include "routine_name.h"
#endif
#endif

namespace console {
namespace {

struct Capture {
    std::span<std::uintptr_t> addresses;
    std::size_t count;
};

_Unwind_Reason_Code capture_frame(_Unwind_Context* context, void* data) {
    auto* capture = static_cast<Capture*>(data);
    const std::uintptr_t address = _Unwind_GetIP(context);
    // The outermost frame (_start, a fiber's entry) has no return address.
    if (address == 0 || capture->count == capture->addresses.size()) {
        return _URC_END_OF_STACK;
    }
    capture->addresses[capture->count++] = address;
    return _URC_NO_REASON;
}

}  // namespace

std::size_t capture_return_addresses(std::span<std::uintptr_t> addresses) {
    Capture capture{.addresses = addresses, .count = 0};
    _Unwind_Backtrace(&capture_frame, &capture);
    return capture.count;
}

#if CONSOLE_HAVE_LIBBACKTRACE

namespace {

void ignore_error(void* /*data*/, const char* /*message*/, int /*error*/) {}

// libbacktrace reads the executable's debug information on first use, so
// nothing of it costs anything before a report.
backtrace_state* symbols = nullptr;

// libbacktrace reports the calls inlined at an address innermost first and
// the function that holds them last, with the line of the outermost call.
// That last one is the frame's routine and source line.
int take_outermost(void* data, std::uintptr_t /*pc*/, const char* file, int line,
                   const char* function) {
    auto* location = static_cast<CodeLocation*>(data);
    if (function != nullptr) {
        location->routine = function;
        location->file = file != nullptr ? file : "";
        location->line = line;
    }
    return 0;
}

// Where there is no debug information (the C library), the symbol table.
void take_symbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                 std::uintptr_t /*size*/) {
    if (symbol != nullptr) {
        static_cast<CodeLocation*>(data)->routine = symbol;
    }
}

}  // namespace

CodeLocation describe_code(std::uintptr_t address) {
    CodeLocation location;
    if (symbols == nullptr) {
        symbols = backtrace_create_state(nullptr, /*threaded=*/0, &ignore_error, nullptr);
        if (symbols == nullptr) {
            return location;
        }
    }
    backtrace_pcinfo(symbols, address, &take_outermost, &ignore_error, &location);
    if (location.routine.empty()) {
        backtrace_syminfo(symbols, address, &take_symbol, &ignore_error, &location);
    }
#if CONSOLE_HAVE_DEMANGLER
    static std::array<char, 512> name{};
    location.routine = routine_name(location.routine, name);
#endif
    return location;
}

#else

CodeLocation describe_code(std::uintptr_t /*address*/) { return {}; }

#endif

}  // namespace console
