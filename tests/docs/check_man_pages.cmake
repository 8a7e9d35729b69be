# Renders each of the layer's manual pages as man does, and fails on any
# warning; a `.so` link that does not resolve is one. Each call that
# fiber.h declares must have a page.
#   cmake -DMAN=path -DPAGES=fiber/man -DHEADER=fiber/include/fiber/fiber.h -P this
# The pages are read from the source tree, from PAGES, as `.so` links name
# their target from there (man3/NAME.3); a Debian image may leave
# /usr/share/man out, so the installed pages are not what is read.
file(STRINGS ${HEADER} declarations REGEX "^[a-z][a-z0-9_]*[ *]+[A-Z][A-Za-z]+\\(")
set(calls)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "^[a-z][a-z0-9_]*[ *]+([A-Z][A-Za-z]+)\\(.*" "\\1" call "${declaration}")
  list(APPEND calls ${call})
endforeach()
list(LENGTH calls call_count)
if(call_count EQUAL 0)
  message(FATAL_ERROR "${HEADER} declares no call that this check can read")
endif()
foreach(call IN LISTS calls)
  if(NOT EXISTS ${PAGES}/man3/${call}.3)
    message(FATAL_ERROR "${call}, declared in fiber.h, has no page man3/${call}.3")
  endif()
endforeach()

file(GLOB pages RELATIVE ${PAGES} ${PAGES}/man3/*.3)
set(failures "")
foreach(page IN LISTS pages)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8
                          ${MAN} --warnings -l ${page}
                  WORKING_DIRECTORY ${PAGES} RESULT_VARIABLE status OUTPUT_VARIABLE rendered
                  ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR rendered STREQUAL "")
    string(APPEND failures "${page} (status ${status}):\n${warnings}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Pages that man renders with warnings:\n${failures}")
endif()
list(LENGTH pages page_count)
message(STATUS "${page_count} pages, for ${call_count} calls, render without a warning")
