/*
 * The error report's switch to a stack of its own, 64-bit POWER, ELFv2 ABI:
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine (r3) with the stack pointer at stack_top (r4), and returns
 * once it has returned. The report walks the stack from inside the routine,
 * so the walk passes through this frame: its CFI is what leads the unwinder
 * from the other stack back onto the caller's.
 *
 * The caller's `bl` has put its return address in lr. The routine keeps it
 * in the LR slot that ELFv2 reserves for a callee in its caller's frame,
 * saves r31, grows the caller's stack by a frame of its own with stdu, and
 * keeps that frame's address in r31, which the routine called preserves, as
 * the ABI obliges it to. Then it moves r1 to the header of a frame at
 * stack_top and calls routine there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   r31+0x40  LR slot: the return address    stack_top        (not written)
 *             to the caller                  stack_top-0x08   TOC slot: r2
 *   r31+0x30  the caller's frame header      stack_top-0x10   LR slot, for
 *   r31+0x28  the caller's r31                                routine's use
 *   r31+0x20  unused: keeps the frame        stack_top-0x18   CR slot, the same
 *             16-byte aligned                stack_top-0x20   back chain: r31
 *   r31+0x18  TOC slot, unused               below            routine's frames
 *   r31+0x10  LR slot, unused
 *   r31+0x08  CR slot, unused
 *   r31+0x00  back chain: the caller's r1
 *
 * From the moment r31 holds the stack pointer until r1 has it back, the CFA
 * is r31+0x30, wherever r1 points: that is all an unwinder needs to find the
 * caller's frame.
 *
 * The frame at stack_top is the 32-byte header that ELFv2 has every caller
 * keep at its stack pointer: the routine called stores its return address
 * and cr in it, and the TOC slot keeps r2 across the call through a pointer,
 * as ELFv2 has the caller of one do, since the callee may set r2 to a TOC of
 * its own; the caller of this routine expects r2 as it left it. The header's
 * back chain is this routine's frame on the caller's stack, not 0: ELFv2 has
 * every frame's back chain lead to the frame before it, and walkers that
 * follow the chain instead of the CFI (the C library's backtrace() on POWER
 * does) go on from the other stack onto the caller's as the unwinder does.
 * stdu stores it with r4 as the base, so that r1 points at a frame with its
 * back chain in place from the instruction on which it moves.
 *
 * ELFv2 wants r1 16-byte aligned at all times: the frame is 48 bytes, the
 * header 32, and stack_top is 16-byte aligned.
 *
 * What it does not save, and why it need not:
 *   - r14 to r30, f14 to f31, v20 to v31, VRSAVE, cr2 to cr4: routine is an
 *     ordinary call, and preserves them.
 *   - Every other register: the compiler treats them as clobbered by any
 *     call, this one included.
 *
 * The call goes to routine's global entry point with r12 holding its
 * address, as ELFv2 has a call through a pointer do; bctrl is the call
 * through ctr. This routine reaches no data through the TOC, so its global
 * and local entry points coincide.
 *
 * The .cfi_ lines emit no code: they tell debuggers and unwinders where the
 * caller's frame and registers are at each instruction.
 */

    .abiversion 2
    .text
    .p2align 4
    .globl  console_run_on_stack
    .hidden console_run_on_stack
    .type   console_run_on_stack, @function
console_run_on_stack:
    .cfi_startproc
    mflr    %r0
    std     %r0, 0x10(%r1)
    .cfi_rel_offset lr, 0x10
    std     %r31, -0x08(%r1)
    .cfi_rel_offset %r31, -0x08
    stdu    %r1, -0x30(%r1)
    .cfi_adjust_cfa_offset 0x30
    mr      %r31, %r1
    .cfi_def_cfa_register %r31

    /* From here until the return of routine, r1 is on the other stack. */
    stdu    %r31, -0x20(%r4)
    mr      %r1, %r4
    std     %r2, 0x18(%r1)
    mr      %r12, %r3
    mtctr   %r12
    bctrl
    ld      %r2, 0x18(%r1)
    mr      %r1, %r31

    .cfi_def_cfa_register %r1
    ld      %r0, 0x40(%r1)
    mtlr    %r0
    .cfi_restore lr
    ld      %r31, 0x28(%r1)
    .cfi_restore %r31
    addi    %r1, %r1, 0x30
    .cfi_adjust_cfa_offset -0x30
    blr
    .cfi_endproc
    .size   console_run_on_stack, .-console_run_on_stack

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
