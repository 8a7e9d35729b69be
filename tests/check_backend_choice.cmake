# Configures fiber/ alone, in WORK, with TOOLCHAIN_FILE (empty for this
# machine's compilers, C_COMPILER and CXX_COMPILER) and FLAGS, the compiler's options that pick an ABI:
# the backend that it chooses must be BACKEND. Then it builds the library,
# unless CONFIGURE_ONLY, for an ABI whose C library is not installed, whose
# configuration then links nothing either. Run with cmake -P; skipped, with
# the reason, where the compiler is not installed (the test takes
# "Skipped:" for that).
cmake_minimum_required(VERSION 3.25)

set(settings -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_FLAGS=${FLAGS}
             -DCMAKE_CXX_FLAGS=${FLAGS} -DCMAKE_ASM_FLAGS=${FLAGS})
if(TOOLCHAIN_FILE)
  include(${TOOLCHAIN_FILE})
  find_program(compiler NAMES ${CMAKE_C_COMPILER} NO_CACHE)
  if(NOT compiler)
    message("Skipped: ${CMAKE_C_COMPILER} is not installed")
    return()
  endif()
  list(APPEND settings -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  list(APPEND settings -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(CONFIGURE_ONLY)
  list(APPEND settings -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY)
endif()

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/fiber -B ${WORK} ${settings}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Configuring fiber/ with '${FLAGS}' failed (${status}):\n${output}")
endif()
string(REGEX MATCH "-- (Fiber backend: [^\n]*)" chosen "${output}")
if(NOT CMAKE_MATCH_1 MATCHES "^Fiber backend: ${BACKEND}(,|$)")
  message(FATAL_ERROR "fiber/ with '${FLAGS}' did not choose ${BACKEND}:\n${output}")
endif()
message(STATUS "${CMAKE_MATCH_1}")

if(NOT CONFIGURE_ONLY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Building fiber/ with '${FLAGS}' failed (${status}):\n${output}")
  endif()
endif()
