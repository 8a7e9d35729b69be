// libstdc++'s demangler, through its callback form: it writes the name in
// pieces and takes no memory from the heap, which may be what ran short. Its
// object needs nothing but the C library. It prints a function's whole
// declaration,
//   [return type] qualified name(parameters)[ qualifiers][ [clone .suffix]]...
// of which the report keeps the qualified name; only a template function
// has its return type printed.
#include "routine_name.h"

#include <algorithm>
#include <array>
#include <cstring>

// libstdc++ declares it in no header.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the library's own name.
extern "C" int __gcclibcxx_demangle_callback(const char* mangled,
                                             void (*callback)(const char* piece, std::size_t size,
                                                              void* data),
                                             void* data);

namespace console {
namespace {

struct Text {
    std::span<char> buffer;
    std::size_t used = 0;
    bool cut = false;
};

void append_piece(const char* piece, std::size_t size, void* data) {
    auto* text = static_cast<Text*>(data);
    const std::size_t count = std::min(size, text->buffer.size() - text->used);
    std::memcpy(text->buffer.data() + text->used, piece, count);
    text->used += count;
    text->cut = text->cut || count < size;
}

// In place of std::string_view's substr, which may throw and so would bring
// in the C++ runtime's exceptions.
std::string_view first(std::string_view text, std::size_t count) { return {text.data(), count}; }

std::string_view from(std::string_view text, std::size_t index) {
    return {text.data() + index, text.size() - index};
}

std::string_view without_clone_suffixes(std::string_view declaration) {
    constexpr std::string_view kClone = " [clone ";
    std::size_t clone = 0;
    while (declaration.ends_with(']') &&
           (clone = declaration.rfind(kClone)) != std::string_view::npos) {
        declaration = first(declaration, clone);
    }
    return declaration;
}

// A member function's qualifiers, after its parameter list: " const &&".
std::string_view without_qualifiers(std::string_view declaration) {
    constexpr std::array<std::string_view, 5> kQualifiers = {" const", " volatile", " restrict",
                                                             " &&", " &"};
    for (bool found = true; found;) {
        found = false;
        for (const std::string_view qualifier : kQualifiers) {
            if (declaration.ends_with(qualifier)) {
                declaration.remove_suffix(qualifier.size());
                found = true;
            }
        }
    }
    return declaration;
}

// Where the parameter list that ends `declaration` opens, or npos. Matched
// from the end, it leaves alone the parameters of an enclosing function in
// a local class's name: "f(int)::S::g(char)".
std::size_t parameter_list(std::string_view declaration) {
    if (!declaration.ends_with(')')) {
        return std::string_view::npos;
    }
    int depth = 0;
    for (std::size_t index = declaration.size(); index-- > 0;) {
        if (declaration[index] == ')') {
            ++depth;
        } else if (declaration[index] == '(' && --depth == 0) {
            return index;
        }
    }
    return std::string_view::npos;
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_operator_at(std::string_view text, std::size_t index) {
    constexpr std::string_view kOperator = "operator";
    const std::size_t end = index + kOperator.size();
    return from(text, index).starts_with(kOperator) &&
           (index == 0 || !is_identifier_char(text[index - 1])) &&
           (end == text.size() || !is_identifier_char(text[end]));
}

// Where the qualified name starts: after the last space outside brackets
// that precedes it. Spaces from "operator" on belong to the name
// ("operator new", "operator< <int>"), whose brackets need not pair.
std::size_t name_start(std::string_view declaration) {
    if (!declaration.ends_with('>')) {
        return 0;  // not a template, so no return type
    }
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t index = 0; index < declaration.size(); ++index) {
        const char c = declaration[index];
        if (depth == 0 && is_operator_at(declaration, index)) {
            break;
        }
        if (c == '<' || c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == '>' || c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = index + 1;
        }
    }
    return start;
}

// The qualified name in a function's declaration; another declaration as it
// is.
std::string_view qualified_name(std::string_view declaration) {
    const std::string_view function = without_qualifiers(declaration);
    const std::size_t parameters = parameter_list(function);
    if (parameters == std::string_view::npos) {
        return declaration;
    }
    std::string_view name = first(function, parameters);
    name.remove_prefix(name_start(name));
    return name;
}

}  // namespace

std::string_view routine_name(std::string_view symbol, std::span<char> buffer) {
    // Only a C++ symbol: the demangler also reads type codes, and would take
    // the C function f for "float".
    if (!symbol.starts_with("_Z")) {
        return symbol;
    }
    // The demangler reads a terminated string; a symbol too long for this
    // copy, or whose declaration is too long for the next, is left as it is.
    std::array<char, 1024> terminated{};
    if (symbol.size() >= terminated.size()) {
        return symbol;
    }
    std::memcpy(terminated.data(), symbol.data(), symbol.size());
    std::array<char, 4096> declaration{};
    Text text{.buffer = declaration};
    if (__gcclibcxx_demangle_callback(terminated.data(), &append_piece, &text) != 0 || text.cut) {
        return symbol;
    }
    std::string_view name = without_clone_suffixes({declaration.data(), text.used});
    // Special names ("non-virtual thunk to ...", "guard variable for ...")
    // keep their whole text.
    if (!symbol.starts_with("_ZT") && !symbol.starts_with("_ZG")) {
        name = qualified_name(name);
    }
    const std::size_t count = std::min(name.size(), buffer.size());
    std::memcpy(buffer.data(), name.data(), count);
    return {buffer.data(), count};
}

}  // namespace console
