/*
 * Register probes for the fiber tests, 32-bit Arm AAPCS-VFP (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[24], uintptr_t found[24]);
 *
 * Plants 24 words in r4 to r11 and in d8 to d15, two to each (as s16 to
 * s31), calls call(argument), and stores what those registers hold
 * afterwards in found, in the same order. Its own caller's registers are
 * kept.
 *
 * This is Arm code, and the code that calls it and that it calls, the
 * switch included, is Thumb code: the switch that resumes a fiber in its
 * probe returns from Thumb into Arm state, where every other return of the
 * tests stays in Thumb. So the probe shows a switch that resumes without
 * interworking, as well as one that loses a register.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns sp as it was just before the call (`bl` leaves sp alone), which
 * the ABI wants 8-byte aligned.
 */

    .syntax unified
    .arch   armv7-a
    .fpu    vfpv3-d16
    .arm

    .text

    .p2align 2
    .globl  probe_callee_saved
    .type   probe_callee_saved, %function
probe_callee_saved:
    /* `found` for after the call, the registers, lr: ten words, which keep
       sp 8-byte aligned. */
    push    {r3, r4-r11, lr}
    vpush   {d8-d15}
    mov     r12, r0
    mov     r0, r1
    ldm     r2!, {r4-r11}
    vldm    r2, {d8-d15}
    blx     r12
    ldr     r3, [sp, #0x40]
    stm     r3!, {r4-r11}
    vstm    r3, {d8-d15}
    vpop    {d8-d15}
    pop     {r3, r4-r11, pc}
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 2
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, %function
stack_pointer_before_call:
    mov     r0, sp
    bx      lr
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    .section .note.GNU-stack, "", %progbits
