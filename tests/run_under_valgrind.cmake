# Runs a program under Valgrind's memcheck with standard input from
# /dev/null:
#   cmake -DVALGRIND=valgrind -DPROGRAM=path [-DOUTPUT=/dev/full -DSTATUS=101] -P this
# Fails on any error Valgrind reports, on its warning that the program
# switches stacks behind its back (a fiber stack, or the error report's,
# that was not registered), and on an exit status other than STATUS (0
# where not given). With OUTPUT, standard output goes to that file.
if(OUTPUT)
  set(output OUTPUT_FILE ${OUTPUT})
else()
  set(output OUTPUT_QUIET)
endif()
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
execute_process(COMMAND ${VALGRIND} --error-exitcode=99 --track-origins=yes ${PROGRAM}
                INPUT_FILE /dev/null
                ${output}
                ERROR_VARIABLE report
                RESULT_VARIABLE status)
string(REGEX MATCH "ERROR SUMMARY: [^\n]*" summary "${report}")
message(STATUS "${PROGRAM}: ${summary}")
if(report MATCHES "client switching stacks")
  message(FATAL_ERROR "Valgrind saw unregistered stack switches:\n${report}")
endif()
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "exit status ${status} under Valgrind:\n${report}")
endif()
