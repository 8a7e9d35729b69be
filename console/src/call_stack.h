// Stack walking and symbols for the runtime error report. One source file
// per platform implements it; the build picks which.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace console {

// Stores the return addresses of the calling frames, innermost first, and
// returns how many it stored.
std::size_t capture_return_addresses(std::span<std::uintptr_t> addresses);

// What the executable tells about a code address; each field is empty or 0
// where it is not known. The strings stay valid until the next call.
struct CodeLocation {
    std::string_view routine;
    std::string_view file;
    int line = 0;
};

// Describes the code at `address`.
CodeLocation describe_code(std::uintptr_t address);

}  // namespace console
