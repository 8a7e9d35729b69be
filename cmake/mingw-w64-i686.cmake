# Cross-compiles for 32-bit Windows (x86) with mingw-w64, Debian's
# g++-mingw-w64-i686, and runs what it builds under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(FIBERDEMO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
