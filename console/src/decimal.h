// Signed 32-bit integers in decimal: no field width, no leading zeros, a
// minus sign only when negative.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace console {

// Room for "-2147483648".
using DecimalDigits = std::array<char, 11>;

// Formats `value` at the end of `digits` and returns the text.
inline std::string_view format_decimal(std::int32_t value, DecimalDigits& digits) {
    std::size_t start = digits.size();
    // The magnitude is taken unsigned, where -2147483648 has one.
    auto magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        magnitude = 0U - magnitude;
    }
    do {
        digits[--start] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0U);
    if (value < 0) {
        digits[--start] = '-';
    }
    return {digits.data() + start, digits.size() - start};
}

}  // namespace console
