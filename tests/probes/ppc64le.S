/*
 * Register probes for the fiber tests, POWER ELFv2 (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[62], uintptr_t found[62]);
 *
 * Plants 62 values in r14 to r31, bit for bit in f14 to f31, two each in
 * v20 to v31, one in the fields cr2 to cr4 of the condition register and
 * one in VRSAVE, calls call(argument), and stores what those registers hold
 * afterwards in found, in the same order. Of the last two values only the
 * bits of cr2 to cr4 (0x00fff000) and the low 32 bits are the registers';
 * found gives the rest of each as planted. Its own caller's registers are
 * kept.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns r1 as it was just before the call, which the ABI wants 16-byte
 * aligned. A call pushes nothing, so that is r1 on entry.
 *
 * Neither reads data through the TOC, so neither sets r2 at its entry; the
 * probe keeps its own r2 across the call through a pointer, as ELFv2 has a
 * caller do, since the callee sets its own.
 */

    .abiversion 2
    .text

    .p2align 4
    .globl  probe_callee_saved
    .type   probe_callee_saved, @function
probe_callee_saved:
    /* lr and cr in the caller's frame; a frame of 0x220 bytes: the header,
       r14 to r31, f14 to f31, v20 to v31, VRSAVE, found and planted. */
    mflr    %r0
    mfcr    %r12
    std     %r0, 16(%r1)
    stw     %r12, 8(%r1)
    stdu    %r1, -0x220(%r1)
    std     %r14, 0x020(%r1)
    std     %r15, 0x028(%r1)
    std     %r16, 0x030(%r1)
    std     %r17, 0x038(%r1)
    std     %r18, 0x040(%r1)
    std     %r19, 0x048(%r1)
    std     %r20, 0x050(%r1)
    std     %r21, 0x058(%r1)
    std     %r22, 0x060(%r1)
    std     %r23, 0x068(%r1)
    std     %r24, 0x070(%r1)
    std     %r25, 0x078(%r1)
    std     %r26, 0x080(%r1)
    std     %r27, 0x088(%r1)
    std     %r28, 0x090(%r1)
    std     %r29, 0x098(%r1)
    std     %r30, 0x0a0(%r1)
    std     %r31, 0x0a8(%r1)
    stfd    %f14, 0x0b0(%r1)
    stfd    %f15, 0x0b8(%r1)
    stfd    %f16, 0x0c0(%r1)
    stfd    %f17, 0x0c8(%r1)
    stfd    %f18, 0x0d0(%r1)
    stfd    %f19, 0x0d8(%r1)
    stfd    %f20, 0x0e0(%r1)
    stfd    %f21, 0x0e8(%r1)
    stfd    %f22, 0x0f0(%r1)
    stfd    %f23, 0x0f8(%r1)
    stfd    %f24, 0x100(%r1)
    stfd    %f25, 0x108(%r1)
    stfd    %f26, 0x110(%r1)
    stfd    %f27, 0x118(%r1)
    stfd    %f28, 0x120(%r1)
    stfd    %f29, 0x128(%r1)
    stfd    %f30, 0x130(%r1)
    stfd    %f31, 0x138(%r1)
    li      %r0, 0x140
    stvx    %v20, %r1, %r0
    li      %r0, 0x150
    stvx    %v21, %r1, %r0
    li      %r0, 0x160
    stvx    %v22, %r1, %r0
    li      %r0, 0x170
    stvx    %v23, %r1, %r0
    li      %r0, 0x180
    stvx    %v24, %r1, %r0
    li      %r0, 0x190
    stvx    %v25, %r1, %r0
    li      %r0, 0x1a0
    stvx    %v26, %r1, %r0
    li      %r0, 0x1b0
    stvx    %v27, %r1, %r0
    li      %r0, 0x1c0
    stvx    %v28, %r1, %r0
    li      %r0, 0x1d0
    stvx    %v29, %r1, %r0
    li      %r0, 0x1e0
    stvx    %v30, %r1, %r0
    li      %r0, 0x1f0
    stvx    %v31, %r1, %r0
    mfvrsave %r0
    stw     %r0, 0x200(%r1)
    std     %r6, 0x208(%r1)
    std     %r5, 0x210(%r1)
    std     %r2, 24(%r1)
    mr      %r12, %r3
    mtctr   %r12
    mr      %r3, %r4
    ld      %r14, 0x000(%r5)
    ld      %r15, 0x008(%r5)
    ld      %r16, 0x010(%r5)
    ld      %r17, 0x018(%r5)
    ld      %r18, 0x020(%r5)
    ld      %r19, 0x028(%r5)
    ld      %r20, 0x030(%r5)
    ld      %r21, 0x038(%r5)
    ld      %r22, 0x040(%r5)
    ld      %r23, 0x048(%r5)
    ld      %r24, 0x050(%r5)
    ld      %r25, 0x058(%r5)
    ld      %r26, 0x060(%r5)
    ld      %r27, 0x068(%r5)
    ld      %r28, 0x070(%r5)
    ld      %r29, 0x078(%r5)
    ld      %r30, 0x080(%r5)
    ld      %r31, 0x088(%r5)
    lfd     %f14, 0x090(%r5)
    lfd     %f15, 0x098(%r5)
    lfd     %f16, 0x0a0(%r5)
    lfd     %f17, 0x0a8(%r5)
    lfd     %f18, 0x0b0(%r5)
    lfd     %f19, 0x0b8(%r5)
    lfd     %f20, 0x0c0(%r5)
    lfd     %f21, 0x0c8(%r5)
    lfd     %f22, 0x0d0(%r5)
    lfd     %f23, 0x0d8(%r5)
    lfd     %f24, 0x0e0(%r5)
    lfd     %f25, 0x0e8(%r5)
    lfd     %f26, 0x0f0(%r5)
    lfd     %f27, 0x0f8(%r5)
    lfd     %f28, 0x100(%r5)
    lfd     %f29, 0x108(%r5)
    lfd     %f30, 0x110(%r5)
    lfd     %f31, 0x118(%r5)
    /* VSX loads and stores take any alignment; vs52 to vs63 are v20 to v31. */
    li      %r0, 0x120
    lxvd2x  %vs52, %r5, %r0
    li      %r0, 0x130
    lxvd2x  %vs53, %r5, %r0
    li      %r0, 0x140
    lxvd2x  %vs54, %r5, %r0
    li      %r0, 0x150
    lxvd2x  %vs55, %r5, %r0
    li      %r0, 0x160
    lxvd2x  %vs56, %r5, %r0
    li      %r0, 0x170
    lxvd2x  %vs57, %r5, %r0
    li      %r0, 0x180
    lxvd2x  %vs58, %r5, %r0
    li      %r0, 0x190
    lxvd2x  %vs59, %r5, %r0
    li      %r0, 0x1a0
    lxvd2x  %vs60, %r5, %r0
    li      %r0, 0x1b0
    lxvd2x  %vs61, %r5, %r0
    li      %r0, 0x1c0
    lxvd2x  %vs62, %r5, %r0
    li      %r0, 0x1d0
    lxvd2x  %vs63, %r5, %r0
    ld      %r9, 0x1e0(%r5)
    mtcrf   0x38, %r9
    ld      %r9, 0x1e8(%r5)
    mtvrsave %r9
    bctrl
    ld      %r2, 24(%r1)
    ld      %r9, 0x208(%r1)
    ld      %r10, 0x210(%r1)
    std     %r14, 0x000(%r9)
    std     %r15, 0x008(%r9)
    std     %r16, 0x010(%r9)
    std     %r17, 0x018(%r9)
    std     %r18, 0x020(%r9)
    std     %r19, 0x028(%r9)
    std     %r20, 0x030(%r9)
    std     %r21, 0x038(%r9)
    std     %r22, 0x040(%r9)
    std     %r23, 0x048(%r9)
    std     %r24, 0x050(%r9)
    std     %r25, 0x058(%r9)
    std     %r26, 0x060(%r9)
    std     %r27, 0x068(%r9)
    std     %r28, 0x070(%r9)
    std     %r29, 0x078(%r9)
    std     %r30, 0x080(%r9)
    std     %r31, 0x088(%r9)
    stfd    %f14, 0x090(%r9)
    stfd    %f15, 0x098(%r9)
    stfd    %f16, 0x0a0(%r9)
    stfd    %f17, 0x0a8(%r9)
    stfd    %f18, 0x0b0(%r9)
    stfd    %f19, 0x0b8(%r9)
    stfd    %f20, 0x0c0(%r9)
    stfd    %f21, 0x0c8(%r9)
    stfd    %f22, 0x0d0(%r9)
    stfd    %f23, 0x0d8(%r9)
    stfd    %f24, 0x0e0(%r9)
    stfd    %f25, 0x0e8(%r9)
    stfd    %f26, 0x0f0(%r9)
    stfd    %f27, 0x0f8(%r9)
    stfd    %f28, 0x100(%r9)
    stfd    %f29, 0x108(%r9)
    stfd    %f30, 0x110(%r9)
    stfd    %f31, 0x118(%r9)
    li      %r0, 0x120
    stxvd2x %vs52, %r9, %r0
    li      %r0, 0x130
    stxvd2x %vs53, %r9, %r0
    li      %r0, 0x140
    stxvd2x %vs54, %r9, %r0
    li      %r0, 0x150
    stxvd2x %vs55, %r9, %r0
    li      %r0, 0x160
    stxvd2x %vs56, %r9, %r0
    li      %r0, 0x170
    stxvd2x %vs57, %r9, %r0
    li      %r0, 0x180
    stxvd2x %vs58, %r9, %r0
    li      %r0, 0x190
    stxvd2x %vs59, %r9, %r0
    li      %r0, 0x1a0
    stxvd2x %vs60, %r9, %r0
    li      %r0, 0x1b0
    stxvd2x %vs61, %r9, %r0
    li      %r0, 0x1c0
    stxvd2x %vs62, %r9, %r0
    li      %r0, 0x1d0
    stxvd2x %vs63, %r9, %r0
    mfcr    %r11
    ld      %r12, 0x1e0(%r10)
    rlwimi  %r12, %r11, 0, 8, 19
    std     %r12, 0x1e0(%r9)
    mfvrsave %r11
    ld      %r12, 0x1e8(%r10)
    rldimi  %r12, %r11, 0, 32
    std     %r12, 0x1e8(%r9)
    lwz     %r0, 0x200(%r1)
    mtvrsave %r0
    li      %r0, 0x140
    lvx     %v20, %r1, %r0
    li      %r0, 0x150
    lvx     %v21, %r1, %r0
    li      %r0, 0x160
    lvx     %v22, %r1, %r0
    li      %r0, 0x170
    lvx     %v23, %r1, %r0
    li      %r0, 0x180
    lvx     %v24, %r1, %r0
    li      %r0, 0x190
    lvx     %v25, %r1, %r0
    li      %r0, 0x1a0
    lvx     %v26, %r1, %r0
    li      %r0, 0x1b0
    lvx     %v27, %r1, %r0
    li      %r0, 0x1c0
    lvx     %v28, %r1, %r0
    li      %r0, 0x1d0
    lvx     %v29, %r1, %r0
    li      %r0, 0x1e0
    lvx     %v30, %r1, %r0
    li      %r0, 0x1f0
    lvx     %v31, %r1, %r0
    lfd     %f14, 0x0b0(%r1)
    lfd     %f15, 0x0b8(%r1)
    lfd     %f16, 0x0c0(%r1)
    lfd     %f17, 0x0c8(%r1)
    lfd     %f18, 0x0d0(%r1)
    lfd     %f19, 0x0d8(%r1)
    lfd     %f20, 0x0e0(%r1)
    lfd     %f21, 0x0e8(%r1)
    lfd     %f22, 0x0f0(%r1)
    lfd     %f23, 0x0f8(%r1)
    lfd     %f24, 0x100(%r1)
    lfd     %f25, 0x108(%r1)
    lfd     %f26, 0x110(%r1)
    lfd     %f27, 0x118(%r1)
    lfd     %f28, 0x120(%r1)
    lfd     %f29, 0x128(%r1)
    lfd     %f30, 0x130(%r1)
    lfd     %f31, 0x138(%r1)
    ld      %r14, 0x020(%r1)
    ld      %r15, 0x028(%r1)
    ld      %r16, 0x030(%r1)
    ld      %r17, 0x038(%r1)
    ld      %r18, 0x040(%r1)
    ld      %r19, 0x048(%r1)
    ld      %r20, 0x050(%r1)
    ld      %r21, 0x058(%r1)
    ld      %r22, 0x060(%r1)
    ld      %r23, 0x068(%r1)
    ld      %r24, 0x070(%r1)
    ld      %r25, 0x078(%r1)
    ld      %r26, 0x080(%r1)
    ld      %r27, 0x088(%r1)
    ld      %r28, 0x090(%r1)
    ld      %r29, 0x098(%r1)
    ld      %r30, 0x0a0(%r1)
    ld      %r31, 0x0a8(%r1)
    addi    %r1, %r1, 0x220
    ld      %r0, 16(%r1)
    lwz     %r12, 8(%r1)
    mtlr    %r0
    mtcrf   0x38, %r12
    blr
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 4
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, @function
stack_pointer_before_call:
    mr      %r3, %r1
    blr
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    .section .note.GNU-stack, "", @progbits
