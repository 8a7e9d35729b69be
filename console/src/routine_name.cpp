#include "routine_name.h"

#include <cstddef>

namespace console {
namespace {

bool is_digit(char character) { return character >= '0' && character <= '9'; }

bool is_lower(char character) { return character >= 'a' && character <= 'z'; }

class NameReader {
public:
    NameReader(std::string_view mangled, std::span<char> buffer)
        : rest_(mangled), buffer_(buffer) {}

    // <mangled-name> ::= _Z <name> <parameter types>, the latter ignored.
    bool read() {
        if (!take("_Z")) {
            return false;
        }
        if (take("N")) {
            return read_nested_name();
        }
        if (take("St")) {
            append_component("std");
        }
        std::string_view name;
        if (!read_source_name(name)) {
            return false;
        }
        append_component(name);
        return !take("I") || read_template_arguments();
    }

    [[nodiscard]] std::string_view name() const { return {buffer_.data(), used_}; }

private:
    // <nested-name> ::= N [<qualifiers>] <component>+ E
    bool read_nested_name() {
        while (!rest_.empty() && (rest_[0] == 'r' || rest_[0] == 'V' || rest_[0] == 'K' ||
                                  rest_[0] == 'R' || rest_[0] == 'O')) {
            rest_.remove_prefix(1);
        }
        std::string_view last;
        while (!take("E")) {
            std::string_view name;
            if (take("St")) {
                append_component("std");
            } else if (take("I")) {
                if (!read_template_arguments()) {
                    return false;
                }
            } else if (rest_.size() >= 2 && (rest_[0] == 'C' || rest_[0] == 'D') &&
                       is_digit(rest_[1]) && !last.empty()) {
                // A constructor or a destructor: the class's name again.
                const bool destructor = rest_[0] == 'D';
                rest_.remove_prefix(2);
                append_component(destructor ? "~" : "");
                append(last);
            } else if (read_source_name(name)) {
                last = name;
                append_component(name == "_GLOBAL__N_1" ? "(anonymous namespace)" : name);
            } else {
                return false;  // substitutions, operators, local names
            }
        }
        return true;
    }

    // <source-name> ::= <length> <identifier>
    bool read_source_name(std::string_view& name) {
        std::size_t length = 0;
        std::size_t digits = 0;
        while (digits < rest_.size() && is_digit(rest_[digits])) {
            length = length * 10 + static_cast<std::size_t>(rest_[digits] - '0');
            ++digits;
            if (length > rest_.size()) {
                return false;
            }
        }
        if (digits == 0 || length == 0 || digits + length > rest_.size()) {
            return false;
        }
        name = std::string_view(rest_.data() + digits, length);
        rest_.remove_prefix(digits + length);
        return true;
    }

    // Skips <template-args> up to the E that closes them, after the I that
    // opened them: I, N, L and X open constructs that an E closes, source
    // names are skipped whole, and so are substitutions (S_, S0_, St).
    bool read_template_arguments() {
        int depth = 1;
        while (depth > 0) {
            if (rest_.empty()) {
                return false;
            }
            std::string_view ignored;
            if (is_digit(rest_[0])) {
                if (!read_source_name(ignored)) {
                    return false;
                }
                continue;
            }
            const char code = rest_[0];
            rest_.remove_prefix(1);
            if (code == 'S') {
                if (!rest_.empty() && is_lower(rest_[0])) {
                    rest_.remove_prefix(1);
                } else {
                    while (!rest_.empty() && rest_[0] != '_') {
                        rest_.remove_prefix(1);
                    }
                    if (!take("_")) {
                        return false;
                    }
                }
            } else if (code == 'I' || code == 'N' || code == 'L' || code == 'X') {
                ++depth;
            } else if (code == 'E') {
                --depth;
            }
        }
        append("<...>");
        return true;
    }

    bool take(std::string_view prefix) {
        if (!rest_.starts_with(prefix)) {
            return false;
        }
        rest_.remove_prefix(prefix.size());
        return true;
    }

    void append_component(std::string_view text) {
        if (used_ > 0) {
            append("::");
        }
        append(text);
    }

    void append(std::string_view text) {
        for (const char character : text) {
            if (used_ < buffer_.size()) {
                buffer_[used_++] = character;
            }
        }
    }

    std::string_view rest_;
    std::span<char> buffer_;
    std::size_t used_ = 0;
};

}  // namespace

std::string_view routine_name(std::string_view symbol, std::span<char> buffer) {
    NameReader reader(symbol, buffer);
    if (!reader.read()) {
        return symbol;
    }
    return reader.name();
}

}  // namespace console
