# Cross-compiles for 32-bit Arm Linux (ARMv7-A, hard-float AAPCS-VFP) with
# Debian's g++-arm-linux-gnueabihf, and runs what it builds under qemu-user.
# The compiler emits Thumb-2 code by default, as Debian builds its armhf
# packages; the tests' register probe is Arm code, so that the switch
# resumes callers in both instruction sets.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_ASM_COMPILER ${triplet}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/${triplet})
