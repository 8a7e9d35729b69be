# Runs a misuse on a fiber's smallest stack RUNS times, and fails unless
# every run ends with the one line MESSAGE on standard error and status 70:
#   cmake -DPROGRAM=path -DMISUSE=return|deleted|null -DMESSAGE=text
#         -DRUNS=n [-DEMULATOR=path] -P this
# An overflow of such a stack does not happen in every run that it can
# happen in, hence the many runs.
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${MISUSE}
                  INPUT_FILE /dev/null
                  OUTPUT_QUIET
                  ERROR_VARIABLE message
                  RESULT_VARIABLE status)
  if(NOT status STREQUAL "70" OR NOT message STREQUAL "${MESSAGE}\n")
    message(FATAL_ERROR "run ${run} of ${RUNS} ended with '${status}' and:\n${message}")
  endif()
endforeach()
message(STATUS "${RUNS} runs, each with its line and status 70")
