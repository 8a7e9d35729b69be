# Cross-compiles for 64-bit Windows (x64) with mingw-w64, Debian's
# g++-mingw-w64-x86-64, and runs what it builds under Wine's 64-bit loader,
# which Debian's wine64 keeps out of PATH, in /usr/lib/wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(FIBERDEMO_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

find_program(FIBERDEMO_WINE64 wine64 PATHS /usr/lib/wine DOC "Wine's 64-bit loader")
if(FIBERDEMO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FIBERDEMO_WINE64})
endif()
