// The source line of an inlined call, read from DWARF 2 to 4 debug
// information, for the platforms whose own symbol services do not give it.
#pragma once

#include <cstdint>
#include <span>

namespace console {

// The sections of the executable's debug information that the reader needs.
struct DebugSections {
    std::span<const std::uint8_t> info;
    std::span<const std::uint8_t> abbrev;
    std::span<const std::uint8_t> ranges;
};

// The line, in the routine that holds `address`, of the outermost call
// inlined there whose code `address` lies in: the line that the routine's
// own source shows. 0 where the debug information does not say, also where
// that call is written in another file than the routine.
int inlined_call_line(const DebugSections& sections, std::uint64_t address);

}  // namespace console
