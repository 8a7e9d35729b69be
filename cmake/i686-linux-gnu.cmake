# Cross-compiles for 32-bit x86 Linux with Debian's g++-i686-linux-gnu. An
# x86-64 machine runs what it builds natively. Libraries of the target
# (Google Benchmark, Boost.Context) come from Debian's i386 packages, which
# multiarch installs beside the machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_ASM_COMPILER i686-linux-gnu-gcc)
