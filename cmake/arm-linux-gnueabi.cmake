# Cross-compiles for 32-bit soft-float Arm Linux (Debian's armel: ARMv5TE,
# the base AAPCS with floating point in core registers) with Debian's
# g++-arm-linux-gnueabi, and runs what it builds under qemu-user. No switch
# of the fiber layer's own serves that ABI: the build takes the ucontext
# backend.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)

set(triplet arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_ASM_COMPILER ${triplet}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/${triplet})
