# Finds the C++ demangler that GCC's libstdc++ carries: the callback form in
# its cp-demangle object, which needs the C library alone. The shared
# libstdc++ does not export it, so this takes the static archive, from
# which a link pulls that one object. Defines CxxDemangler::CxxDemangler.
# A clang that cross-compiles names the target's archive only when told the
# target.
if(CMAKE_CXX_COMPILER_TARGET)
  set(_libstdcxx_target ${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET})
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_libstdcxx_target} -print-file-name=libstdc++.a
                OUTPUT_VARIABLE _libstdcxx_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${_libstdcxx_archive}" AND EXISTS "${_libstdcxx_archive}")
  set(CxxDemangler_LIBRARY "${_libstdcxx_archive}" CACHE FILEPATH
      "libstdc++'s static archive, for its demangler")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CxxDemangler REQUIRED_VARS CxxDemangler_LIBRARY)

if(CxxDemangler_FOUND AND NOT TARGET CxxDemangler::CxxDemangler)
  add_library(CxxDemangler::CxxDemangler STATIC IMPORTED)
  set_target_properties(CxxDemangler::CxxDemangler PROPERTIES
                        IMPORTED_LOCATION "${CxxDemangler_LIBRARY}")
endif()
mark_as_advanced(CxxDemangler_LIBRARY)
