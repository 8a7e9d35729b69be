// Routine names for the error report, read from mangled C++ symbols.
#pragma once

#include <span>
#include <string_view>

namespace console {

// The qualified name of the routine that a symbol names, without its
// parameter list:
//   _Z22PROCEDURADRUHEHOVLAKNAPv                 PROCEDURADRUHEHOVLAKNA
//   _ZN7console12_GLOBAL__N_14openEv             console::(anonymous namespace)::open
//   _ZN5fiber6FibersINS_13AsmX64BackendEE3runEPv fiber::Fibers<...>::run
// It reads the plain and nested names of the Itanium C++ ABI, constructors
// and destructors among them, and shows template arguments as "<...>". That
// covers the routines of a program like this one, and keeps a complete
// demangler, and the C++ runtime that comes with it, out of the executable.
// A symbol it cannot read, or that is not mangled (main, a C function),
// comes back unchanged. The name is written into `buffer` where it differs
// from the symbol.
std::string_view routine_name(std::string_view symbol, std::span<char> buffer);

}  // namespace console
