# Finds GCC's libbacktrace: backtrace.h and libbacktrace.a, which GCC ships
# among its own runtime files. Clang on Linux links against GCC's runtime
# folder and names its files the same way. Defines
# Libbacktrace::Libbacktrace.
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  # A clang that cross-compiles names the target's file only when told the
  # target.
  if(CMAKE_CXX_COMPILER_TARGET)
    set(_libbacktrace_target ${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET})
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_libbacktrace_target} -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE _libbacktrace_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${_libbacktrace_archive}")
    get_filename_component(_libbacktrace_dir "${_libbacktrace_archive}" DIRECTORY)
  endif()
endif()

# The compiler names a path of its own, which a cross build's root path must
# not move. Only the static archive will do: the console runtime defines the
# functions by which libbacktrace opens and reads files, in place of the
# archive's own, which a shared library would keep calling.
find_library(Libbacktrace_LIBRARY NAMES libbacktrace.a HINTS ${_libbacktrace_dir}
             NO_CMAKE_FIND_ROOT_PATH)
find_path(Libbacktrace_INCLUDE_DIR backtrace.h HINTS ${_libbacktrace_dir}/include
          NO_CMAKE_FIND_ROOT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libbacktrace
                                  REQUIRED_VARS Libbacktrace_LIBRARY Libbacktrace_INCLUDE_DIR)

if(Libbacktrace_FOUND AND NOT TARGET Libbacktrace::Libbacktrace)
  add_library(Libbacktrace::Libbacktrace UNKNOWN IMPORTED)
  set_target_properties(Libbacktrace::Libbacktrace PROPERTIES
                        IMPORTED_LOCATION "${Libbacktrace_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${Libbacktrace_INCLUDE_DIR}")
endif()
mark_as_advanced(Libbacktrace_LIBRARY Libbacktrace_INCLUDE_DIR)
