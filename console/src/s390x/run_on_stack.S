/*
 * The error report's switch to a stack of its own, IBM Z (s390x), ELF ABI
 * for Linux:
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine (r2) with the stack pointer at stack_top (r3), and returns
 * once it has returned. The report walks the stack from inside the routine,
 * so the walk passes through this frame: its CFI is what leads the unwinder
 * from the other stack back onto the caller's.
 *
 * The caller has left its return address in r14, and 160 bytes at its
 * stack pointer (r15) for its callee, the register save area. The routine
 * stores r11 to r15 there with one stmg, as a prologue does, and keeps the
 * caller's stack pointer in r11, the compiler's frame pointer, which the
 * routine called preserves, as the ABI obliges it to; then it moves r15 to
 * a register save area of its own at stack_top and calls routine there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   r11+0xa0  the caller's own frames        stack_top        (not written)
 *   r11+0x78  r15, the caller's stack        stack_top-0xa0   the save area for
 *             pointer                                         routine, its back
 *   r11+0x70  r14, the return address                         chain r11
 *             to the caller                  below            routine's frames
 *   r11+0x58  r11 to r13
 *   r11+0x00  the rest of the save area,
 *             the callee's to use
 *
 * From the moment r11 holds the stack pointer until r15 has it back, the
 * CFA is r11+160, wherever r15 points: that is all an unwinder needs to find
 * the caller's frame. The CFA on IBM Z is the caller's stack pointer plus
 * the 160 bytes of its save area, so the slots of the save area lie at fixed
 * offsets below it.
 *
 * The save area at stack_top is the one that the ABI has every caller
 * provide: the routine called stores its registers there. Its first word,
 * the back chain, is the caller's stack pointer, not 0: that is where the
 * frame before lies, and what the word holds in code that keeps a back
 * chain (-mbackchain), which a walk by back chains then follows from the
 * other stack onto the caller's, as the unwinder does. Linux code keeps
 * none (-mno-backchain) and unwinders read the CFI, so nothing here relies
 * on it. It is stored before r15 moves, so that r15 never points at a save
 * area without one.
 *
 * The ABI wants r15 8-byte aligned: the save area is 160 bytes, and
 * stack_top is 16-byte aligned.
 *
 * What it does not save, and why it need not:
 *   - r6 to r10 and f8 to f15: routine is an ordinary call, and preserves
 *     them. (r12 and r13 go with r11 in one stmg, and come back unchanged.)
 *   - Every other register: the compiler treats them as clobbered by any
 *     call, this one included.
 *
 * The routine returns with `br %r14`, through the return address that lmg
 * restored with r11 and r15. IBM Z has no landing pads to keep, nor a
 * property note to emit.
 *
 * The .cfi_ lines emit no code: they tell debuggers and unwinders where the
 * caller's frame and registers are at each instruction.
 */

    .text
    .p2align 3
    .globl  console_run_on_stack
    .hidden console_run_on_stack
    .type   console_run_on_stack, @function
console_run_on_stack:
    .cfi_startproc
    stmg    %r11, %r15, 0x58(%r15)
    .cfi_rel_offset %r11, 0x58
    .cfi_rel_offset %r12, 0x60
    .cfi_rel_offset %r13, 0x68
    .cfi_rel_offset %r14, 0x70
    .cfi_rel_offset %r15, 0x78
    lgr     %r11, %r15
    .cfi_def_cfa_register %r11

    /* From here until the return of routine, r15 is on the other stack. */
    stg     %r11, -0xa0(%r3)
    lay     %r15, -0xa0(%r3)
    basr    %r14, %r2

    /* r15 last of all, and the caller's stack with it. */
    lmg     %r11, %r15, 0x58(%r11)
    .cfi_def_cfa %r15, 0xa0
    .cfi_restore %r11
    .cfi_restore %r12
    .cfi_restore %r13
    .cfi_restore %r14
    .cfi_restore %r15
    br      %r14
    .cfi_endproc
    .size   console_run_on_stack, .-console_run_on_stack

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
