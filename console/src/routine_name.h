// Routine names for the error report, read from mangled C++ symbols.
#pragma once

#include <span>
#include <string_view>

namespace console {

// The qualified name of the routine that a symbol names, without its
// parameter list, its qualifiers, a template's return type or a clone's
// suffix:
//   _Z22PROCEDURADRUHEHOVLAKNAPv             PROCEDURADRUHEHOVLAKNA
//   _ZN7console12_GLOBAL__N_14openEv         console::(anonymous namespace)::open
//   _Z3maxIiET_S0_S0_.constprop.0            max<int>
// written into `buffer`, and cut off where it does not fit. A symbol that is
// not mangled (main, a C function) comes back unchanged.
std::string_view routine_name(std::string_view symbol, std::span<char> buffer);

}  // namespace console
