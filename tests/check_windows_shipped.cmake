# The shipped Windows image carries no part of the test shim that its test
# copy is linked with (io_shim_windows.c): neither a symbol that --wrap
# makes nor the name of a setting. The test copy must show both, or the
# marks looked for are not the shim's.
#   cmake -DNM=... -DSHIPPED=fiberdemo.exe -DTEST_COPY=fiberdemo-io-shim.exe -P this
function(shim_marks image result)
  execute_process(COMMAND ${NM} ${image} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} ${image} failed")
  endif()
  # ___wrap__imp__WriteFile@20 on x86, __wrap___imp_WriteFile on x64.
  string(REGEX MATCHALL "__(wrap|real)_[^\r\n]+" marks "${symbols}")
  file(STRINGS ${image} settings REGEX "IO_SHIM_")
  list(APPEND marks ${settings})
  set(${result} "${marks}" PARENT_SCOPE)
endfunction()

shim_marks(${TEST_COPY} copy_marks)
if(NOT copy_marks MATCHES "__wrap__+imp_+WriteFile" OR NOT copy_marks MATCHES "IO_SHIM_FAIL_WRITE")
  message(FATAL_ERROR "the test copy ${TEST_COPY} does not show the shim: ${copy_marks}")
endif()
shim_marks(${SHIPPED} shipped_marks)
if(shipped_marks)
  message(FATAL_ERROR "the shipped ${SHIPPED} carries the test shim: ${shipped_marks}")
endif()
message(STATUS "${SHIPPED} carries no shim; its test copy does")
