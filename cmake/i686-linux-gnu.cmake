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
# The fiber switch saves and restores MXCSR, the control register that came
# with SSE, so the executables need a CPU with SSE whatever the compiler is
# told. -msse tells it that, for all the code alike: the switch's C++ half
# and the tests then reach MXCSR and SSE through the intrinsics, as on
# x86-64. It asks for nothing beyond what the switch needs: floating-point
# arithmetic stays on the x87 unit, the ABI's default.
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS_INIT "-msse")
endforeach()
