// Call stacks on Windows: the frame-pointer chain as the system walks it,
// and names and lines from the debug help library where it can read the
// image's symbols. The library is loaded only when a report needs it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: dbghelp.h builds on its types.
#include <dbghelp.h>

#include <algorithm>
#include <array>

#include "call_stack.h"

namespace console {

std::size_t capture_return_addresses(std::span<std::uintptr_t> addresses) {
    // Older systems take at most 62 frames in one call.
    std::array<void*, 62> frames{};
    const auto wanted = static_cast<ULONG>(std::min(addresses.size(), frames.size()));
    const USHORT count = RtlCaptureStackBackTrace(0, wanted, frames.data(), nullptr);
    std::size_t stored = 0;
    // The chain ends at a null return address.
    while (stored < count && frames[stored] != nullptr) {
        addresses[stored] = reinterpret_cast<std::uintptr_t>(frames[stored]);
        ++stored;
    }
    return stored;
}

namespace {

struct DebugHelp {
    decltype(&SymFromAddr) symbol_from_address = nullptr;
    decltype(&SymGetLineFromAddr64) line_from_address = nullptr;
    HANDLE process = nullptr;
};

template <typename Function>
Function look_up(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

const DebugHelp& debug_help() {
    static const DebugHelp loaded = [] {
        DebugHelp help;
        const HMODULE library = LoadLibraryA("dbghelp.dll");
        if (library == nullptr) {
            return help;
        }
        const auto set_options = look_up<decltype(&SymSetOptions)>(library, "SymSetOptions");
        const auto initialize = look_up<decltype(&SymInitialize)>(library, "SymInitialize");
        help.symbol_from_address = look_up<decltype(&SymFromAddr)>(library, "SymFromAddr");
        help.line_from_address =
            look_up<decltype(&SymGetLineFromAddr64)>(library, "SymGetLineFromAddr64");
        if (set_options == nullptr || initialize == nullptr) {
            return DebugHelp{};
        }
        set_options(SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS);
        if (initialize(GetCurrentProcess(), nullptr, TRUE) == FALSE) {
            return DebugHelp{};
        }
        help.process = GetCurrentProcess();
        return help;
    }();
    return loaded;
}

}  // namespace

CodeLocation describe_code(std::uintptr_t address) {
    CodeLocation location;
    const DebugHelp& help = debug_help();
    if (help.process == nullptr) {
        return location;
    }
    static std::array<char, sizeof(SYMBOL_INFO) + MAX_SYM_NAME> symbol_storage{};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(symbol_storage.data());
    *symbol = SYMBOL_INFO{};
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = MAX_SYM_NAME;
    DWORD64 displacement = 0;
    if (help.symbol_from_address != nullptr &&
        help.symbol_from_address(help.process, address, &displacement, symbol) != FALSE) {
        location.routine = symbol->Name;
    }

    static IMAGEHLP_LINE64 line{};
    line = IMAGEHLP_LINE64{};
    line.SizeOfStruct = sizeof(line);
    DWORD line_displacement = 0;
    if (help.line_from_address != nullptr &&
        help.line_from_address(help.process, address, &line_displacement, &line) != FALSE) {
        location.file = line.FileName;
        location.line = static_cast<int>(line.LineNumber);
    }
    return location;
}

}  // namespace console
