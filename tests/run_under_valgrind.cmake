# Runs a program under Valgrind's memcheck with standard input from
# /dev/null:
#   cmake -DVALGRIND=valgrind -DPROGRAM=path -P this
# Fails on any error Valgrind reports, and on its warning that the program
# switches stacks behind its back (a fiber stack that was not registered).
execute_process(COMMAND ${VALGRIND} --error-exitcode=99 --track-origins=yes ${PROGRAM}
                INPUT_FILE /dev/null
                OUTPUT_QUIET
                ERROR_VARIABLE report
                RESULT_VARIABLE status)
string(REGEX MATCH "ERROR SUMMARY: [^\n]*" summary "${report}")
message(STATUS "${PROGRAM}: ${summary}")
if(report MATCHES "client switching stacks")
  message(FATAL_ERROR "Valgrind saw unregistered stack switches:\n${report}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status} under Valgrind:\n${report}")
endif()
