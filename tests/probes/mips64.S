/*
 * Register probes for the fiber tests, MIPS64 n64 (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[18], uintptr_t found[18]);
 *
 * Plants 18 values in s0 to s7, s8, gp and, bit for bit, in f24 to f31,
 * calls call(argument), and stores what those registers hold afterwards in
 * found, in the same order. Its own caller's registers are kept. The call
 * goes through t9, from which abicalls code computes its own gp: the value
 * planted in gp is no code's global pointer.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns sp as it was just before the call, which the ABI wants 16-byte
 * aligned. A call pushes nothing, so that is sp on entry.
 *
 * Both are assembled `noreorder`: what stands after a jump is its delay
 * slot, as written.
 */

    .text

    .p2align 3
    .globl  probe_callee_saved
    .type   probe_callee_saved, @function
probe_callee_saved:
    .set    noreorder
    .set    nomacro
    /* ra, the 18 registers and `found`: 20 slots, a multiple of 16 bytes. */
    daddiu  $sp, $sp, -0xa0
    sd      $ra, 0x00($sp)
    sd      $s0, 0x08($sp)
    sd      $s1, 0x10($sp)
    sd      $s2, 0x18($sp)
    sd      $s3, 0x20($sp)
    sd      $s4, 0x28($sp)
    sd      $s5, 0x30($sp)
    sd      $s6, 0x38($sp)
    sd      $s7, 0x40($sp)
    sd      $s8, 0x48($sp)
    sd      $gp, 0x50($sp)
    sdc1    $f24, 0x58($sp)
    sdc1    $f25, 0x60($sp)
    sdc1    $f26, 0x68($sp)
    sdc1    $f27, 0x70($sp)
    sdc1    $f28, 0x78($sp)
    sdc1    $f29, 0x80($sp)
    sdc1    $f30, 0x88($sp)
    sdc1    $f31, 0x90($sp)
    sd      $a3, 0x98($sp)
    move    $t9, $a0
    ld      $s0, 0x00($a2)
    ld      $s1, 0x08($a2)
    ld      $s2, 0x10($a2)
    ld      $s3, 0x18($a2)
    ld      $s4, 0x20($a2)
    ld      $s5, 0x28($a2)
    ld      $s6, 0x30($a2)
    ld      $s7, 0x38($a2)
    ld      $s8, 0x40($a2)
    ld      $gp, 0x48($a2)
    ldc1    $f24, 0x50($a2)
    ldc1    $f25, 0x58($a2)
    ldc1    $f26, 0x60($a2)
    ldc1    $f27, 0x68($a2)
    ldc1    $f28, 0x70($a2)
    ldc1    $f29, 0x78($a2)
    ldc1    $f30, 0x80($a2)
    ldc1    $f31, 0x88($a2)
    jalr    $t9
    /* The delay slot: the argument, in place as the call lands. */
    move    $a0, $a1
    ld      $t0, 0x98($sp)
    sd      $s0, 0x00($t0)
    sd      $s1, 0x08($t0)
    sd      $s2, 0x10($t0)
    sd      $s3, 0x18($t0)
    sd      $s4, 0x20($t0)
    sd      $s5, 0x28($t0)
    sd      $s6, 0x30($t0)
    sd      $s7, 0x38($t0)
    sd      $s8, 0x40($t0)
    sd      $gp, 0x48($t0)
    sdc1    $f24, 0x50($t0)
    sdc1    $f25, 0x58($t0)
    sdc1    $f26, 0x60($t0)
    sdc1    $f27, 0x68($t0)
    sdc1    $f28, 0x70($t0)
    sdc1    $f29, 0x78($t0)
    sdc1    $f30, 0x80($t0)
    sdc1    $f31, 0x88($t0)
    ld      $s0, 0x08($sp)
    ld      $s1, 0x10($sp)
    ld      $s2, 0x18($sp)
    ld      $s3, 0x20($sp)
    ld      $s4, 0x28($sp)
    ld      $s5, 0x30($sp)
    ld      $s6, 0x38($sp)
    ld      $s7, 0x40($sp)
    ld      $s8, 0x48($sp)
    ld      $gp, 0x50($sp)
    ldc1    $f24, 0x58($sp)
    ldc1    $f25, 0x60($sp)
    ldc1    $f26, 0x68($sp)
    ldc1    $f27, 0x70($sp)
    ldc1    $f28, 0x78($sp)
    ldc1    $f29, 0x80($sp)
    ldc1    $f30, 0x88($sp)
    ldc1    $f31, 0x90($sp)
    ld      $ra, 0x00($sp)
    jr      $ra
    /* The delay slot: pops the frame. */
    daddiu  $sp, $sp, 0xa0
    .set    macro
    .set    reorder
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 3
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, @function
stack_pointer_before_call:
    .set    noreorder
    .set    nomacro
    jr      $ra
    /* The delay slot: the result, in place as the jump lands. */
    move    $v0, $sp
    .set    macro
    .set    reorder
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    .section .note.GNU-stack, "", @progbits
