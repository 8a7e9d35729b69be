# Reads the Windows image's headers and code back:
#   cmake -DOBJDUMP=... -DIMAGE=fiberdemo.exe -DRESERVE=bytes -DCOMMIT=bytes -P this
# The default stack must be the configured one, the image must need no DLL
# beyond the system's, and PROCEDURADRUHEHOVLAKNA must remove its own
# argument (stdcall: "ret $0x4").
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
string(REGEX MATCH "PROCEDURADRUHEHOVLAKNA[^>]*>:.*" routine "${code}")
string(REGEX MATCH "^[^\n]*\n(([^\n]+\n)*)" routine "${routine}")
if(NOT routine MATCHES "ret +\\$0x4")
  message(FATAL_ERROR "PROCEDURADRUHEHOVLAKNA does not return with ret $0x4:\n${routine}")
endif()
message(STATUS "PROCEDURADRUHEHOVLAKNA returns with ret $0x4 (stdcall)")
