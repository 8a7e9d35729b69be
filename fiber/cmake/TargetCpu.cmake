# fiber_target_cpu(CPU_VARIABLE [WHY_VARIABLE]): sets CPU_VARIABLE to the
# name of the CPU and ABI that the build is for as the layers' per-CPU
# folders name it (fiber/src/x86_64, console/src/x86_64, ...), where a
# hand-written switch serves that ABI; otherwise to the empty string, and
# WHY_VARIABLE to why none does. What the compiler predefines decides it,
# not the processor's name: armv7l is as likely soft-float as hard-float,
# and mips64 may be the n32 ABI, which a switch for n64 would corrupt.
include_guard(GLOBAL)
include(CheckCSourceCompiles)

function(fiber_target_cpu cpu_variable)
  # The checks compile, and link nothing: a cross toolchain needs no
  # emulator or sysroot for them.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  # Each row: the folder, the CPU family as the preprocessor tells it, the
  # ABI that the family's switch serves, and what is left out where the
  # family is right and the ABI is not.
  set(rows
    "x86_64|defined(__x86_64__)|!defined(__ILP32__)|x32, whose pointers are 32 bits wide: the x86_64 switch serves the LP64 System V ABI"
    "i386|defined(__i386__)|1|"
    "aarch64|defined(__aarch64__)|!defined(__ILP32__)|the ILP32 ABI: the aarch64 switch serves LP64"
    "riscv64|defined(__riscv) && __riscv_xlen == 64|defined(__riscv_float_abi_double)|a 64-bit RISC-V ABI other than LP64D: the riscv64 switch serves LP64D alone, saving fs0-fs11"
    "armhf|defined(__arm__)|__ARM_ARCH >= 7 && __ARM_ARCH_PROFILE == 'A' && __ARM_ARCH_ISA_THUMB >= 2 && defined(__ARM_FP) && defined(__ARM_PCS_VFP)|32-bit Arm without ARMv7-A, Thumb-2, VFP and the hard-float calling convention (AAPCS-VFP), which the armhf switch needs"
    "mips64|defined(__mips__)|defined(_MIPS_SIM) && _MIPS_SIM == _ABI64 && _MIPS_FPSET == 32 && defined(__mips_hard_float)|a MIPS ABI other than n64 with hard float and 64-bit floating-point registers (o32, n32, soft float): the mips64 switch serves n64 alone"
    "ppc64le|defined(__powerpc64__)|defined(_CALL_ELF) && _CALL_ELF == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__|64-bit POWER other than little-endian ELFv2: the ppc64le switch serves that ABI alone"
    "s390x|defined(__s390x__)|1|")
  set(found "")
  set(why "a CPU that it has no code for (${CMAKE_SYSTEM_PROCESSOR})")
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 cpu)
    list(GET row 1 family)
    list(GET row 2 abi)
    check_c_source_compiles("#if !(${family})\n#error\n#endif\nint fiber_target;"
                            FIBER_TARGET_IS_${cpu})
    if(FIBER_TARGET_IS_${cpu})
      check_c_source_compiles("#if !(${abi})\n#error\n#endif\nint fiber_target;"
                              FIBER_TARGET_ABI_FITS_${cpu})
      if(FIBER_TARGET_ABI_FITS_${cpu})
        set(found ${cpu})
        set(why "")
      else()
        list(GET row 3 why)
      endif()
      break()
    endif()
  endforeach()
  set(${cpu_variable} "${found}" PARENT_SCOPE)
  if(ARGC GREATER 1)
    set(${ARGV1} "${why}" PARENT_SCOPE)
  endif()
endfunction()
