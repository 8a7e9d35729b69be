# Reads the Windows image's headers and code back:
#   cmake -DOBJDUMP=... -DIMAGE=fiberdemo.exe -DCPU=x86|x64 -DRESERVE=bytes -DCOMMIT=bytes -P this
# The default stack must be the configured one, the image must need no DLL
# beyond the system's, and PROCEDURADRUHEHOVLAKNA must follow the calling
# convention of a fiber start routine as the CPU has it:
#   x86  stdcall: the routine removes its own argument ("ret $0x4").
#   x64  the one convention, under which the caller removes the arguments;
#        what the routine owes the system there is an entry in the image's
#        function table (.pdata) with unwind information (.xdata) that says
#        how its prologue saved registers: the system unwinds every frame
#        from those tables, for the report's backtrace too, and takes a
#        routine without an entry for a leaf that saved nothing.
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed")
endif()

foreach(field IN ITEMS Reserve Commit)
  string(TOUPPER ${field} variable)
  math(EXPR expected "${${variable}}" OUTPUT_FORMAT HEXADECIMAL)
  if(NOT headers MATCHES "SizeOfStack${field}[ \t]+([0-9a-fA-F]+)")
    message(FATAL_ERROR "no SizeOfStack${field} in the image headers")
  endif()
  math(EXPR found "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
  message(STATUS "SizeOfStack${field}: ${found}")
  if(NOT found EQUAL expected)
    message(FATAL_ERROR "SizeOfStack${field} is ${found}, not ${expected}")
  endif()
endforeach()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
message(STATUS "Imports: ${imports}")
foreach(import IN LISTS imports)
  if(NOT import MATCHES "DLL Name: (KERNEL32|msvcrt|ntdll|USER32|ADVAPI32)\\.dll$")
    message(FATAL_ERROR "the image needs a DLL that Windows does not ship: ${import}")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -d ${IMAGE} OUTPUT_VARIABLE code)
string(REGEX MATCH "([0-9a-f]+) <[^>]*PROCEDURADRUHEHOVLAKNA[^>]*>:.*" routine "${code}")
set(start ${CMAKE_MATCH_1})
string(REGEX MATCH "^[^\n]*\n(([^\n]+\n)*)" routine "${routine}")
if(NOT routine)
  message(FATAL_ERROR "no PROCEDURADRUHEHOVLAKNA in the code of ${IMAGE}")
endif()
if(CPU STREQUAL "x86")
  if(NOT routine MATCHES "ret +\\$0x4")
    message(FATAL_ERROR "PROCEDURADRUHEHOVLAKNA does not return with ret $0x4:\n${routine}")
  endif()
  message(STATUS "PROCEDURADRUHEHOVLAKNA returns with ret $0x4 (stdcall)")
elseif(CPU STREQUAL "x64")
  # objdump -p shows each function's unwind information as
  #  ADDRESS (rva: RVA): BEGIN - END
  #  	Version: 1, Flags: none
  #  	Nbr codes: N, Prologue size: ...
  #  	  pc+0x01: push rbp ...
  if(NOT headers MATCHES "\\): 0*${start} - [0-9a-f]+\n\tVersion: [^\n]+\n\tNbr codes: ([0-9]+)[^\n]*\n(([^\n]*pc\\+[^\n]+\n)*)")
    message(FATAL_ERROR "PROCEDURADRUHEHOVLAKNA, at ${start}, has no unwind information in the function table")
  endif()
  set(codes "${CMAKE_MATCH_2}")
  if(CMAKE_MATCH_1 EQUAL 0 OR NOT codes MATCHES "push")
    message(FATAL_ERROR "the unwind information of PROCEDURADRUHEHOVLAKNA records no saved register:\n${CMAKE_MATCH_0}")
  endif()
  message(STATUS "PROCEDURADRUHEHOVLAKNA has unwind information:\n${codes}")
else()
  message(FATAL_ERROR "Unknown CPU '${CPU}': x86 or x64")
endif()
