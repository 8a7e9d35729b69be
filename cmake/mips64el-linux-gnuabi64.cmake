# Cross-compiles for 64-bit little-endian MIPS Linux (MIPS64 release 2, the
# n64 ABI, 64-bit floating-point registers) with Debian's
# g++-mips64el-linux-gnuabi64, and runs what it builds under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64)

set(triplet mips64el-linux-gnuabi64)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_ASM_COMPILER ${triplet}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# qemu's default CPU for an n64 executable, the 5KEf, ignores every write to
# FCSR: fesetround would report success and change nothing. The generic
# MIPS64 release 2 CPU, the release that Debian builds for, keeps them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el-static -cpu MIPS64R2-generic -L /usr/${triplet})
