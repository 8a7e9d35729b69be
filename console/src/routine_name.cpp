// libiberty's demangler, through its callback form: it writes the name in
// pieces and takes no memory from the heap, which may be what ran short.
#include "routine_name.h"

#include <libiberty/demangle.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace console {
namespace {

struct Name {
    std::span<char> buffer;
    std::size_t used = 0;
};

void append_piece(const char* piece, std::size_t size, void* data) {
    auto* name = static_cast<Name*>(data);
    const std::size_t count = std::min(size, name->buffer.size() - name->used);
    std::memcpy(name->buffer.data() + name->used, piece, count);
    name->used += count;
}

}  // namespace

std::string_view routine_name(std::string_view symbol, std::span<char> buffer) {
    // The demangler reads a terminated string; a symbol too long for this
    // copy is left as it is.
    std::array<char, 1024> terminated{};
    if (symbol.size() >= terminated.size()) {
        return symbol;
    }
    std::memcpy(terminated.data(), symbol.data(), symbol.size());
    // Without DMGL_PARAMS, the name comes without its parameter list.
    Name name{.buffer = buffer};
    if (cplus_demangle_v3_callback(terminated.data(), DMGL_NO_OPTS, &append_piece, &name) == 0) {
        return symbol;
    }
    return {buffer.data(), name.used};
}

}  // namespace console
