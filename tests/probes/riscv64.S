/*
 * Register probes for the fiber tests, RISC-V 64 LP64D (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[24], uintptr_t found[24]);
 *
 * Plants 24 values in s0 to s11 and, bit for bit, in fs0 to fs11, calls
 * call(argument), and stores what those registers hold afterwards in found,
 * in the same order. Its own caller's registers are kept.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns sp as it was just before the call, which the ABI wants 16-byte
 * aligned. A call pushes nothing, so that is sp on entry.
 */

    .text

    .p2align 2
    .globl  probe_callee_saved
    .type   probe_callee_saved, @function
probe_callee_saved:
    /* ra, the 24 registers and `found`: 26 slots, a multiple of 16 bytes. */
    addi    sp, sp, -0xd0
    sd      ra, 0x00(sp)
    sd      s0, 0x08(sp)
    sd      s1, 0x10(sp)
    sd      s2, 0x18(sp)
    sd      s3, 0x20(sp)
    sd      s4, 0x28(sp)
    sd      s5, 0x30(sp)
    sd      s6, 0x38(sp)
    sd      s7, 0x40(sp)
    sd      s8, 0x48(sp)
    sd      s9, 0x50(sp)
    sd      s10, 0x58(sp)
    sd      s11, 0x60(sp)
    fsd     fs0, 0x68(sp)
    fsd     fs1, 0x70(sp)
    fsd     fs2, 0x78(sp)
    fsd     fs3, 0x80(sp)
    fsd     fs4, 0x88(sp)
    fsd     fs5, 0x90(sp)
    fsd     fs6, 0x98(sp)
    fsd     fs7, 0xa0(sp)
    fsd     fs8, 0xa8(sp)
    fsd     fs9, 0xb0(sp)
    fsd     fs10, 0xb8(sp)
    fsd     fs11, 0xc0(sp)
    sd      a3, 0xc8(sp)
    mv      t1, a0
    mv      a0, a1
    ld      s0, 0x00(a2)
    ld      s1, 0x08(a2)
    ld      s2, 0x10(a2)
    ld      s3, 0x18(a2)
    ld      s4, 0x20(a2)
    ld      s5, 0x28(a2)
    ld      s6, 0x30(a2)
    ld      s7, 0x38(a2)
    ld      s8, 0x40(a2)
    ld      s9, 0x48(a2)
    ld      s10, 0x50(a2)
    ld      s11, 0x58(a2)
    fld     fs0, 0x60(a2)
    fld     fs1, 0x68(a2)
    fld     fs2, 0x70(a2)
    fld     fs3, 0x78(a2)
    fld     fs4, 0x80(a2)
    fld     fs5, 0x88(a2)
    fld     fs6, 0x90(a2)
    fld     fs7, 0x98(a2)
    fld     fs8, 0xa0(a2)
    fld     fs9, 0xa8(a2)
    fld     fs10, 0xb0(a2)
    fld     fs11, 0xb8(a2)
    jalr    t1
    ld      t1, 0xc8(sp)
    sd      s0, 0x00(t1)
    sd      s1, 0x08(t1)
    sd      s2, 0x10(t1)
    sd      s3, 0x18(t1)
    sd      s4, 0x20(t1)
    sd      s5, 0x28(t1)
    sd      s6, 0x30(t1)
    sd      s7, 0x38(t1)
    sd      s8, 0x40(t1)
    sd      s9, 0x48(t1)
    sd      s10, 0x50(t1)
    sd      s11, 0x58(t1)
    fsd     fs0, 0x60(t1)
    fsd     fs1, 0x68(t1)
    fsd     fs2, 0x70(t1)
    fsd     fs3, 0x78(t1)
    fsd     fs4, 0x80(t1)
    fsd     fs5, 0x88(t1)
    fsd     fs6, 0x90(t1)
    fsd     fs7, 0x98(t1)
    fsd     fs8, 0xa0(t1)
    fsd     fs9, 0xa8(t1)
    fsd     fs10, 0xb0(t1)
    fsd     fs11, 0xb8(t1)
    ld      s0, 0x08(sp)
    ld      s1, 0x10(sp)
    ld      s2, 0x18(sp)
    ld      s3, 0x20(sp)
    ld      s4, 0x28(sp)
    ld      s5, 0x30(sp)
    ld      s6, 0x38(sp)
    ld      s7, 0x40(sp)
    ld      s8, 0x48(sp)
    ld      s9, 0x50(sp)
    ld      s10, 0x58(sp)
    ld      s11, 0x60(sp)
    fld     fs0, 0x68(sp)
    fld     fs1, 0x70(sp)
    fld     fs2, 0x78(sp)
    fld     fs3, 0x80(sp)
    fld     fs4, 0x88(sp)
    fld     fs5, 0x90(sp)
    fld     fs6, 0x98(sp)
    fld     fs7, 0xa0(sp)
    fld     fs8, 0xa8(sp)
    fld     fs9, 0xb0(sp)
    fld     fs10, 0xb8(sp)
    fld     fs11, 0xc0(sp)
    ld      ra, 0x00(sp)
    addi    sp, sp, 0xd0
    ret
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 2
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, @function
stack_pointer_before_call:
    mv      a0, sp
    ret
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    .section .note.GNU-stack, "", @progbits
