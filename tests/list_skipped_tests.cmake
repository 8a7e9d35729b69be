# Lists the tests that skipped, grouped by the reason that each gave, from
# the gtest reports of a run (one XML file per test, in REPORTS):
#   cmake -DREPORTS=folder -P this
file(GLOB_RECURSE reports ${REPORTS}/*.xml)
list(LENGTH reports run)
set(skipped 0)
set(reasons "")
foreach(report IN LISTS reports)
  file(READ ${report} xml)
  # <testcase name="N" ... classname="C"> and, where it skipped,
  # <skipped message="file:line&#x0A;reason">
  if(NOT xml MATCHES "<testcase name=\"([^\"]*)\"[^>]*classname=\"([^\"]*)\"[^>]*>[ \t\r\n]*<skipped message=\"([^\"]*)\"")
    continue()
  endif()
  set(test "${CMAKE_MATCH_2}.${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[^&]*&#x0A;" "" reason "${CMAKE_MATCH_3}")
  string(REPLACE "&#x0A;" " " reason "${reason}")
  string(REPLACE "&quot;" "\"" reason "${reason}")
  string(REPLACE "&apos;" "'" reason "${reason}")
  string(REPLACE "&lt;" "<" reason "${reason}")
  string(REPLACE "&gt;" ">" reason "${reason}")
  string(REPLACE "&amp;" "&" reason "${reason}")
  # A semicolon would split the lists below.
  string(REPLACE ";" "," reason "${reason}")
  # The reason as a variable's name: any text will do.
  if(NOT DEFINED "tests_of_${reason}")
    list(APPEND reasons "${reason}")
  endif()
  list(APPEND "tests_of_${reason}" "${test}")
  math(EXPR skipped "${skipped} + 1")
endforeach()

if(run EQUAL 0)
  message(FATAL_ERROR "no test reports in ${REPORTS}: run the tests first")
endif()
message("${skipped} of the ${run} process tests skipped:")
foreach(reason IN LISTS reasons)
  list(LENGTH "tests_of_${reason}" count)
  message("\n${count}: ${reason}")
  list(SORT "tests_of_${reason}")
  foreach(test IN LISTS "tests_of_${reason}")
    message("    ${test}")
  endforeach()
endforeach()
