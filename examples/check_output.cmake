# Runs an example and checks what it did:
#   cmake -DPROGRAM=path -DEXPECTED=file [-DEMULATOR=words|joined|by|bars] -P this
# The program must end with status 0, and its standard output must match
# the regular expression in EXPECTED as a whole.
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE error)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0 OR NOT output MATCHES "^${expected}$")
  message(FATAL_ERROR "${PROGRAM} ended with ${status}, printing:\n${output}${error}\n"
                      "where it should print:\n${expected}")
endif()
message(STATUS "${PROGRAM}:\n${output}")
