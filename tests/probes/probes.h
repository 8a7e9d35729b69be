// Register probes for the fiber tests: one assembly file per CPU beside
// this header, built where the CPU has one (FIBER_TEST_PROBES).
#pragma once

#include <cstddef>
#include <cstdint>

// The registers that the CPU's calling convention obliges a callee to
// preserve, general and floating-point, in the order the probe plants them.
#if defined(__x86_64__)
inline constexpr std::size_t kCalleeSavedRegisters = 6;  // rbx rbp r12-r15
#elif defined(__i386__)
inline constexpr std::size_t kCalleeSavedRegisters = 4;  // ebx esi edi ebp
#elif defined(__aarch64__)
inline constexpr std::size_t kCalleeSavedRegisters = 19;  // x19-x29 d8-d15
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::size_t kCalleeSavedRegisters = 24;  // s0-s11 fs0-fs11
#elif defined(__arm__)
inline constexpr std::size_t kCalleeSavedRegisters = 24;  // r4-r11, d8-d15 two words each
#elif defined(__mips__) && _MIPS_SIM == _ABI64
inline constexpr std::size_t kCalleeSavedRegisters = 18;  // s0-s7 s8 gp f24-f31
#elif defined(__powerpc64__) && _CALL_ELF == 2
// r14-r31 f14-f31, v20-v31 as two words each, cr2-cr4 in one, VRSAVE
inline constexpr std::size_t kCalleeSavedRegisters = 62;
#elif defined(__s390x__)
inline constexpr std::size_t kCalleeSavedRegisters = 16;  // r6-r13 f8-f15
#endif

extern "C" {
// Plants kCalleeSavedRegisters values in those registers, calls
// call(argument), and stores what the registers hold afterwards in `found`.
// Its own caller's registers are kept.
void probe_callee_saved(void (*call)(void*), void* argument, const std::uintptr_t* planted,
                        std::uintptr_t* found);

// The stack pointer as it was just before the call to this function, which
// the ABI wants aligned: to 8 bytes on 32-bit Arm and IBM Z, to 16
// elsewhere.
std::uintptr_t stack_pointer_before_call();
}
