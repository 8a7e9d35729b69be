# FIBERDEMO_CPU names the CPU that the build is for as the layers' per-CPU
# folders do (fiber/src/x86_64, console/src/x86_64, ...), empty for a CPU
# unknown here. Each layer takes its folder for the CPU where it has one.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(FIBERDEMO_CPU x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  set(FIBERDEMO_CPU i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(FIBERDEMO_CPU aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "riscv64")
  set(FIBERDEMO_CPU riscv64)
# 32-bit Arm and MIPS64: the fiber switch refuses an ABI it does not serve
# (Arm without VFP, MIPS n32), which FIBER_BACKEND=ucontext then builds.
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(FIBERDEMO_CPU armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips64")
  set(FIBERDEMO_CPU mips64)
# POWER and IBM Z: little-endian POWER alone, as its ABI (ELFv2) is the
# switch's.
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc64le|powerpc64le)$")
  set(FIBERDEMO_CPU ppc64le)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
  set(FIBERDEMO_CPU s390x)
else()
  set(FIBERDEMO_CPU "")
endif()
