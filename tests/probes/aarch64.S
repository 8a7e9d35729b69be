/*
 * Register probes for the fiber tests, AArch64 AAPCS64 (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[19], uintptr_t found[19]);
 *
 * Plants nineteen values in x19 to x28, x29 and d8 to d15 (the low 64 bits
 * of v8 to v15), calls call(argument), and stores what those registers hold
 * afterwards in found, in the same order. Its own caller's registers are
 * kept.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns sp as it was just before the call (`bl` leaves sp alone), which
 * the ABI wants 16-byte aligned.
 *
 * Both have the landing pad of an indirect call and sign the return address
 * they keep in memory, as the rest of the build does.
 */

    .text

    .p2align 4
    .globl  probe_callee_saved
    .type   probe_callee_saved, %function
probe_callee_saved:
    bti     c
    paciasp
    stp     x29, x30, [sp, #-0xb0]!
    stp     x19, x20, [sp, #0x10]
    stp     x21, x22, [sp, #0x20]
    stp     x23, x24, [sp, #0x30]
    stp     x25, x26, [sp, #0x40]
    stp     x27, x28, [sp, #0x50]
    stp     d8, d9, [sp, #0x60]
    stp     d10, d11, [sp, #0x70]
    stp     d12, d13, [sp, #0x80]
    stp     d14, d15, [sp, #0x90]
    /* found, for after the call */
    str     x3, [sp, #0xa0]
    mov     x9, x0
    mov     x0, x1
    ldp     x19, x20, [x2, #0x00]
    ldp     x21, x22, [x2, #0x10]
    ldp     x23, x24, [x2, #0x20]
    ldp     x25, x26, [x2, #0x30]
    ldp     x27, x28, [x2, #0x40]
    ldr     x29, [x2, #0x50]
    ldp     d8, d9, [x2, #0x58]
    ldp     d10, d11, [x2, #0x68]
    ldp     d12, d13, [x2, #0x78]
    ldp     d14, d15, [x2, #0x88]
    blr     x9
    ldr     x3, [sp, #0xa0]
    stp     x19, x20, [x3, #0x00]
    stp     x21, x22, [x3, #0x10]
    stp     x23, x24, [x3, #0x20]
    stp     x25, x26, [x3, #0x30]
    stp     x27, x28, [x3, #0x40]
    str     x29, [x3, #0x50]
    stp     d8, d9, [x3, #0x58]
    stp     d10, d11, [x3, #0x68]
    stp     d12, d13, [x3, #0x78]
    stp     d14, d15, [x3, #0x88]
    ldp     d14, d15, [sp, #0x90]
    ldp     d12, d13, [sp, #0x80]
    ldp     d10, d11, [sp, #0x70]
    ldp     d8, d9, [sp, #0x60]
    ldp     x27, x28, [sp, #0x50]
    ldp     x25, x26, [sp, #0x40]
    ldp     x23, x24, [sp, #0x30]
    ldp     x21, x22, [sp, #0x20]
    ldp     x19, x20, [sp, #0x10]
    ldp     x29, x30, [sp], #0xb0
    autiasp
    ret
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 4
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, %function
stack_pointer_before_call:
    bti     c
    mov     x0, sp
    ret
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    /* BTI and PAC, as in the fiber switch. */
    .section .note.gnu.property, "a", @note
    .p2align 3
    .long   4
    .long   16
    .long   5                   /* NT_GNU_PROPERTY_TYPE_0 */
    .asciz  "GNU"
    .long   0xc0000000          /* GNU_PROPERTY_AARCH64_FEATURE_1_AND */
    .long   4
    .long   3                   /* BTI and PAC */
    .long   0

    .section .note.GNU-stack, "", @progbits
