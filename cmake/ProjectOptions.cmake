# Compile options for the project's own targets.

# Warnings; in CI (the CI variable is set) they are errors.
if(DEFINED ENV{CI} AND NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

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
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
                                             -fasynchronous-unwind-tables)
  endif()
endfunction()
