# Finds libiberty, the GNU utility library, for its C++ demangler:
# libiberty/demangle.h and libiberty.a (Debian's libiberty-dev). Defines
# Libiberty::Libiberty.
find_library(Libiberty_LIBRARY NAMES libiberty.a iberty)
find_path(Libiberty_INCLUDE_DIR libiberty/demangle.h)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libiberty REQUIRED_VARS Libiberty_LIBRARY Libiberty_INCLUDE_DIR)

if(Libiberty_FOUND AND NOT TARGET Libiberty::Libiberty)
  add_library(Libiberty::Libiberty UNKNOWN IMPORTED)
  set_target_properties(Libiberty::Libiberty PROPERTIES
                        IMPORTED_LOCATION "${Libiberty_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${Libiberty_INCLUDE_DIR}"
                        # The C library declares basename, for C++ in a form
                        # that libiberty's own declaration of it contradicts.
                        INTERFACE_COMPILE_DEFINITIONS HAVE_DECL_BASENAME=1)
endif()
mark_as_advanced(Libiberty_LIBRARY Libiberty_INCLUDE_DIR)
