# Reads an ELF executable's program headers, dynamic section and code back:
#   cmake -DREADELF=readelf -DOBJDUMP=objdump -DEXECUTABLE=fiberdemo -DCPU=x86_64
#         -DDYNAMIC=fiberdemo-dynamic -P this
# and, with -DSWITCH_OBJECT=switch.S.o and -DRUN_ON_STACK_OBJECT=run_on_stack.S.o,
# the assembly objects' notes.
# Fails if the stack is executable, RELRO is missing or, in a dynamically
# linked executable, not full (BIND_NOW), the hardened calls are missing, or
# an assembly object claims the shadow stack (x86) or fails to claim
# indirect branch tracking (x86) or BTI and PAC (AArch64).
function(read_elf output)
  execute_process(COMMAND ${READELF} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${READELF} ${ARGN} failed")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

read_elf(segments -lW ${EXECUTABLE})
if(NOT segments MATCHES "GNU_STACK[^\n]* (RW?E?) ")
  message(FATAL_ERROR "no GNU_STACK program header")
endif()
message(STATUS "GNU_STACK: ${CMAKE_MATCH_1}")
if(CMAKE_MATCH_1 MATCHES "E")
  message(FATAL_ERROR "the stack is executable")
endif()
if(NOT segments MATCHES "GNU_RELRO")
  message(FATAL_ERROR "no GNU_RELRO program header")
endif()
message(STATUS "GNU_RELRO: present")

read_elf(dynamic -dW ${EXECUTABLE})
if(dynamic MATCHES "no dynamic section")
  message(STATUS "no dynamic section: linked statically, nothing is bound at run time")
elseif(dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" OR dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
  message(STATUS "BIND_NOW: present (full RELRO)")
else()
  message(FATAL_ERROR "RELRO is partial: no BIND_NOW")
endif()

# The fortified headers turn a call that could overrun its buffer into its
# checked form: GCC keeps the fiber layer's snprintf as __snprintf_chk;
# clang proves that one safe and keeps a memcpy of the demangler's as
# __memcpy_chk. They are read from the imports of the dynamically linked
# executable (fiberdemo itself where it is dynamic): a static C library
# holds checked calls whoever calls them, and a dynamic executable imports
# only those that its own code makes.
read_elf(imports -sW ${DYNAMIC})
# An import carries its symbol version, but for one that a sanitizer's
# runtime defines.
string(REGEX MATCHALL " UND __[a-z0-9]+_chk[@\n]" checked_calls "${imports}")
if(NOT checked_calls)
  message(FATAL_ERROR "no fortified calls: ${DYNAMIC} imports no __*_chk routine")
endif()
list(TRANSFORM checked_calls REPLACE " UND (__[a-z0-9]+_chk).*" "\\1")
list(REMOVE_DUPLICATES checked_calls)
message(STATUS "fortified calls: ${checked_calls}")

read_elf(symbols -sW ${EXECUTABLE})

# -fstack-protector-strong guards every routine with an array on its stack,
# and a guarded routine calls __stack_chk_fail when its canary is broken.
if(NOT symbols MATCHES "__stack_chk_fail")
  message(FATAL_ERROR "no stack protector: __stack_chk_fail is missing")
endif()
message(STATUS "stack protector: __stack_chk_fail")

# On x86-64 the canary itself is visible: a number item is formatted in an
# array on the stack, so that routine loads the canary from %fs:0x28.
if(CPU STREQUAL "x86_64")
  set(guarded _ZN7console10write_itemERNS_10TextOutputEi)
  execute_process(COMMAND ${OBJDUMP} -d --disassemble=${guarded} ${EXECUTABLE}
                  OUTPUT_VARIABLE code)
  if(NOT code MATCHES "%fs:0x28")
    message(FATAL_ERROR "no stack canary in ${guarded}")
  endif()
  message(STATUS "stack protector: canary in console::write_item")
endif()

# The linker claims a feature for the executable only where every object
# claims it, so each assembly object must claim what its code is fit for.
foreach(object IN ITEMS ${SWITCH_OBJECT} ${RUN_ON_STACK_OBJECT})
  get_filename_component(name ${object} NAME)
  read_elf(notes -nW ${object})
  if(CPU STREQUAL "aarch64")
    if(NOT notes MATCHES "AArch64 feature: BTI, PAC")
      message(FATAL_ERROR "${name} does not claim BTI and PAC:\n${notes}")
    endif()
    message(STATUS "${name}: AArch64 feature BTI, PAC")
  else()
    if(NOT notes MATCHES "x86 feature: IBT")
      message(FATAL_ERROR "${name} does not claim indirect branch tracking:\n${notes}")
    endif()
    if(notes MATCHES "SHSTK")
      message(FATAL_ERROR "${name} claims the shadow stack, which the executable cannot have: the fiber switch does not support it")
    endif()
    message(STATUS "${name}: x86 feature IBT, no SHSTK")
  endif()
endforeach()
