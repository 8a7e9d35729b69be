/*
 * Register probes for the fiber tests, IBM Z s390x (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[16], uintptr_t found[16]);
 *
 * Plants sixteen values in r6 to r13 and, bit for bit, in f8 to f15, calls
 * call(argument), and stores what those registers hold afterwards in found,
 * in the same order. Its own caller's registers are kept.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns r15 as it was just before the call, which the ABI wants 8-byte
 * aligned. A call pushes nothing, so that is r15 on entry.
 */

    .text

    .p2align 3
    .globl  probe_callee_saved
    .type   probe_callee_saved, @function
probe_callee_saved:
    /* r5 (found) and r6 to r15 in the caller's save area; a frame of the
       160-byte save area that the call needs, and f8 to f15. */
    stmg    %r5, %r15, 40(%r15)
    lay     %r15, -0xe0(%r15)
    std     %f8, 0xa0(%r15)
    std     %f9, 0xa8(%r15)
    std     %f10, 0xb0(%r15)
    std     %f11, 0xb8(%r15)
    std     %f12, 0xc0(%r15)
    std     %f13, 0xc8(%r15)
    std     %f14, 0xd0(%r15)
    std     %f15, 0xd8(%r15)
    lgr     %r1, %r2
    lgr     %r2, %r3
    lmg     %r6, %r13, 0x00(%r4)
    ld      %f8, 0x40(%r4)
    ld      %f9, 0x48(%r4)
    ld      %f10, 0x50(%r4)
    ld      %f11, 0x58(%r4)
    ld      %f12, 0x60(%r4)
    ld      %f13, 0x68(%r4)
    ld      %f14, 0x70(%r4)
    ld      %f15, 0x78(%r4)
    basr    %r14, %r1
    lg      %r1, 0xe0 + 40(%r15)
    stmg    %r6, %r13, 0x00(%r1)
    std     %f8, 0x40(%r1)
    std     %f9, 0x48(%r1)
    std     %f10, 0x50(%r1)
    std     %f11, 0x58(%r1)
    std     %f12, 0x60(%r1)
    std     %f13, 0x68(%r1)
    std     %f14, 0x70(%r1)
    std     %f15, 0x78(%r1)
    ld      %f8, 0xa0(%r15)
    ld      %f9, 0xa8(%r15)
    ld      %f10, 0xb0(%r15)
    ld      %f11, 0xb8(%r15)
    ld      %f12, 0xc0(%r15)
    ld      %f13, 0xc8(%r15)
    ld      %f14, 0xd0(%r15)
    ld      %f15, 0xd8(%r15)
    lmg     %r6, %r15, 0xe0 + 48(%r15)
    br      %r14
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 3
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, @function
stack_pointer_before_call:
    lgr     %r2, %r15
    br      %r14
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    .section .note.GNU-stack, "", @progbits
