# Compile options for the project's own targets. Included by the top level
# and by fiber/, which also configures alone: the first to include it sets
# the options for its folder and the folders below.
include_guard(GLOBAL)

# Warnings; in CI (the CI variable is set) they are errors, but not in a
# project that has taken this one in, whose compiler may warn where ours
# does not.
if(DEFINED ENV{CI} AND NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR AND PROJECT_IS_TOP_LEVEL)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
# clang's driver warns as it links too (of an argument that it did not use),
# which that setting leaves out before CMake 3.29.
if(CMAKE_COMPILE_WARNING_AS_ERROR)
  add_link_options($<$<LINK_LANG_AND_ID:C,Clang>:-Werror> $<$<LINK_LANG_AND_ID:CXX,Clang>:-Werror>)
endif()

if(NOT WIN32)
  # Hardening: stack canaries, checked string and memory calls (they need
  # optimization), the relocations read-only after start-up, and no
  # executable stack.
  add_compile_options(-fstack-protector-strong
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endif()

if(WIN32)
  # The debug help library names a report's frames from DWARF 4 at the most.
  # The system walks a report's backtrace along the frame-pointer chain on
  # 32-bit x86; on x64 it unwinds each frame from the image's function table
  # instead, which GCC writes for every routine, and rbp need not point to
  # the saved rbp there.
  add_compile_options(-gdwarf-4)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_compile_options(-fno-omit-frame-pointer)
  endif()
endif()

# Valgrind 3.19, Debian 12's, stops at the first of the DWARF 5 forms that
# clang writes by default (GCC 12's DWARF 5 it reads): DWARF 4 from clang,
# where it writes debug information at all.
add_compile_options($<$<COMPILE_LANG_AND_ID:C,Clang>:-fdebug-default-version=4>
                    $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-fdebug-default-version=4>
                    $<$<COMPILE_LANG_AND_ID:ASM,Clang>:-fdebug-default-version=4>)

function(fiberdemo_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion)
  endif()
endfunction()

# The program and its two layers throw nothing and ask nothing of run-time
# type information. Built without either, a static fiberdemo links no part
# of the C++ runtime: no exception machinery, and no emergency pool for
# exceptions allocated at every start. The reports still walk the stack,
# which needs unwind tables: GCC emits them without exceptions by default on
# x86 and AArch64, but on RISC-V only when asked.
function(fiberdemo_plain_code target)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE -fno-exceptions $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
                                             -fasynchronous-unwind-tables)
  endif()
endfunction()

# A static executable is position-dependent by -static alone. CMake would
# add -no-pie, which clang then warns it did not use, so the target's
# position independence is left unset.
function(fiberdemo_link_statically target)
  target_link_options(${target} PRIVATE -static)
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
endfunction()
