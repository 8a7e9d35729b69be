// Call stacks on Windows: the frames as the system walks them, along the
// frame-pointer chain on 32-bit x86 and from the image's function table
// (.pdata, .xdata) on x64, and names and lines from the debug help library
// where it can read the image's symbols. The library is loaded only when a report needs it.
// Routine names come as the debug information holds them, plain, and where
// only the symbol table knows a routine (the C runtime's), as its symbol.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: dbghelp.h builds on its types.
#include <dbghelp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "call_stack.h"
#include "inlined_call.h"

namespace console {

std::size_t capture_return_addresses(std::span<std::uintptr_t> addresses) {
    // Older systems take at most 62 frames in one call.
    std::array<void*, 62> frames{};
    const auto wanted = static_cast<ULONG>(std::min(addresses.size(), frames.size()));
    const USHORT count = RtlCaptureStackBackTrace(0, wanted, frames.data(), nullptr);
    std::size_t stored = 0;
    // The walk ends at a null return address.
    while (stored < count && frames[stored] != nullptr) {
        addresses[stored] = reinterpret_cast<std::uintptr_t>(frames[stored]);
        ++stored;
    }
    return stored;
}

namespace {

// mingw-w64's dbghelp.h does not declare it.
using SymAddrIncludeInlineTraceFunction = DWORD(WINAPI*)(HANDLE process, DWORD64 address);

struct DebugHelp {
    decltype(&SymFromAddr) symbol_from_address = nullptr;
    decltype(&SymGetLineFromAddr64) line_from_address = nullptr;
    SymAddrIncludeInlineTraceFunction inlined_calls_at = nullptr;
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
        help.inlined_calls_at =
            look_up<SymAddrIncludeInlineTraceFunction>(library, "SymAddrIncludeInlineTrace");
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

// The image file's DWARF sections, mapped, and how far the image was moved
// from its preferred address; the sections name their COFF string table.
struct ImageDebugInformation {
    DebugSections sections;
    std::uintptr_t moved_by = 0;
};

std::span<const std::uint8_t> in_file(const std::uint8_t* file, std::size_t file_size,
                                      const IMAGE_SECTION_HEADER& section) {
    const std::size_t size = section.Misc.VirtualSize != 0
                                 ? std::min(section.Misc.VirtualSize, section.SizeOfRawData)
                                 : section.SizeOfRawData;
    if (section.PointerToRawData > file_size || size > file_size - section.PointerToRawData) {
        return {};
    }
    return {file + section.PointerToRawData, size};
}

ImageDebugInformation read_image_debug_information() {
    ImageDebugInformation found;
    std::array<char, MAX_PATH> path{};
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), path.size());
    if (length == 0 || length == path.size()) {
        return found;
    }
    const HANDLE file = CreateFileA(path.data(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return found;
    }
    LARGE_INTEGER file_size{};
    const HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view =
        mapping == nullptr ? nullptr : MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr || GetFileSizeEx(file, &file_size) == FALSE) {
        return found;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(view);
    const auto size = static_cast<std::size_t>(file_size.QuadPart);

    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS nt{};
    if (size < sizeof dos) {
        return found;
    }
    std::memcpy(&dos, bytes, sizeof dos);
    const auto nt_offset = static_cast<std::size_t>(dos.e_lfanew);
    if (nt_offset > size || size - nt_offset < sizeof nt) {
        return found;
    }
    std::memcpy(&nt, bytes + nt_offset, sizeof nt);
    const std::size_t sections_offset =
        nt_offset + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    const std::size_t strings_offset =
        nt.FileHeader.PointerToSymbolTable + std::size_t{nt.FileHeader.NumberOfSymbols} * 18;
    for (WORD index = 0; index < nt.FileHeader.NumberOfSections; ++index) {
        IMAGE_SECTION_HEADER section{};
        const std::size_t offset = sections_offset + index * sizeof section;
        if (offset > size || size - offset < sizeof section) {
            return found;
        }
        std::memcpy(&section, bytes + offset, sizeof section);
        // A long name is "/" and the decimal offset of the name in the
        // string table.
        std::string_view name(reinterpret_cast<const char*>(section.Name),
                              strnlen(reinterpret_cast<const char*>(section.Name), 8));
        if (name.starts_with('/') && nt.FileHeader.PointerToSymbolTable != 0) {
            std::size_t name_offset = 0;
            for (const char digit : name.substr(1)) {
                name_offset = name_offset * 10 + static_cast<std::size_t>(digit - '0');
            }
            if (strings_offset + name_offset >= size) {
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(bytes + strings_offset + name_offset);
            name = std::string_view(text, strnlen(text, size - strings_offset - name_offset));
        }
        if (name == ".debug_info") {
            found.sections.info = in_file(bytes, size, section);
        } else if (name == ".debug_abbrev") {
            found.sections.abbrev = in_file(bytes, size, section);
        } else if (name == ".debug_ranges") {
            found.sections.ranges = in_file(bytes, size, section);
        }
    }
    found.moved_by = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)) -
                     static_cast<std::uintptr_t>(nt.OptionalHeader.ImageBase);
    return found;
}

// The line of the call inlined at `address` that the routine's own source
// shows, or 0.
int inlined_call_line_in_image(std::uintptr_t address) {
    static const ImageDebugInformation image = read_image_debug_information();
    return inlined_call_line(image.sections, address - image.moved_by);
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
    // Where calls are inlined at the address, the debug help library gives
    // a line of the routine that is not the call's, so the line comes from
    // the call's own entry in the debug information, or is left out.
    if (help.inlined_calls_at != nullptr && help.inlined_calls_at(help.process, address) > 0) {
        location.line = inlined_call_line_in_image(address);
    }
    return location;
}

}  // namespace console
