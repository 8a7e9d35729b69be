# Reads back which runtime an executable carries:
#   cmake -DREADELF=readelf -DEXECUTABLE=fiberdemo [-DDYNAMIC=fiberdemo-dynamic] -P this
# Fails if the executable holds any part of the C++ runtime (exception
# handling, guarded statics, thread-exit destructors: each pulls in much of
# the rest), or if the dynamically linked twin needs a shared library
# besides the C library's own (libc; libm for the floating-point environment
# that the ucontext backend carries across a switch; the dynamic loader,
# which some CPUs' executables name and which is mapped anyway): loading
# another would be most of its start-up.
execute_process(COMMAND ${READELF} -sW ${EXECUTABLE} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} -sW ${EXECUTABLE} failed")
endif()
foreach(symbol IN ITEMS __gxx_personality_v0 __cxa_begin_catch __cxa_guard_acquire
                        __cxa_thread_atexit)
  if(symbols MATCHES " ${symbol}\n")
    message(FATAL_ERROR "${EXECUTABLE} holds the C++ runtime's ${symbol}")
  endif()
endforeach()
message(STATUS "${EXECUTABLE}: no part of the C++ runtime")

if(DYNAMIC)
  execute_process(COMMAND ${READELF} -dW ${DYNAMIC} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${READELF} -dW ${DYNAMIC} failed")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
  list(FILTER needed EXCLUDE REGEX "\\[(lib[cm]\\.so\\.6|ld-linux[^]]*|ld(64)?\\.so\\.[0-9]+)\\]")
  if(needed)
    message(FATAL_ERROR "${DYNAMIC} needs more than the C library: ${needed}")
  endif()
  message(STATUS "${DYNAMIC}: needs the C library alone")
endif()
