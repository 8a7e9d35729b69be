# Cross-compiles for 32-bit little-endian MIPS Linux (Debian's mipsel:
# MIPS32 release 2, the o32 ABI) with Debian's g++-mipsel-linux-gnu, and
# runs what it builds under qemu-user. No switch of the fiber layer's own
# serves o32: the build takes the ucontext backend.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(triplet mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_ASM_COMPILER ${triplet}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static -L /usr/${triplet})
