/*
 * The error report's switch to a stack of its own, RISC-V 64, LP64D
 * calling convention:
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine (a0) with the stack pointer at stack_top (a1), and returns
 * once it has returned. The report walks the stack from inside the routine,
 * so the walk passes through this frame: its CFI is what leads the unwinder
 * from the other stack back onto the caller's.
 *
 * The caller's call has left its return address in ra. The routine saves
 * ra and s0 on the caller's stack, and keeps the caller's stack pointer, as
 * it was on entry, in s0, which the routine called preserves, as the ABI
 * obliges it to; then it moves sp to stack_top and calls routine there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   s0+0x00   the caller's own frames        stack_top        (not written)
 *   s0-0x08   ra, the return address         below            routine's frames
 *             to the caller
 *   s0-0x10   the caller's s0
 *
 * From the moment s0 holds the stack pointer until sp has it back, the CFA
 * is s0 itself, wherever sp points: that is all an unwinder needs to find
 * the caller's frame. The frame has the shape the compiler gives a routine
 * with a frame pointer, so frame-pointer walkers go through it too.
 *
 * The ABI wants sp 16-byte aligned at every call: the frame is 16 bytes,
 * and stack_top is 16-byte aligned.
 *
 * What it does not save, and why it need not:
 *   - s1 to s11 and fs0 to fs11: routine is an ordinary call, and preserves
 *     them.
 *   - Every other register: the compiler treats them as clobbered by any
 *     call, this one included.
 *
 * No landing pad: RV64GC has no instruction that an indirect call must
 * land on (fiber/src/riscv64/switch.S says more).
 *
 * The .cfi_ lines emit no code: they tell debuggers and unwinders where the
 * caller's frame and registers are at each instruction.
 */

    .text
    .p2align 2
    .globl  console_run_on_stack
    .hidden console_run_on_stack
    .type   console_run_on_stack, @function
console_run_on_stack:
    .cfi_startproc
    addi    sp, sp, -16
    .cfi_adjust_cfa_offset 16
    sd      ra, 8(sp)
    .cfi_rel_offset ra, 8
    sd      s0, 0(sp)
    .cfi_rel_offset s0, 0
    addi    s0, sp, 16
    .cfi_def_cfa s0, 0

    /* From here until the return of routine, sp is on the other stack. */
    mv      sp, a1
    jalr    a0
    addi    sp, s0, -16

    .cfi_def_cfa sp, 16
    ld      s0, 0(sp)
    .cfi_restore s0
    ld      ra, 8(sp)
    .cfi_restore ra
    addi    sp, sp, 16
    .cfi_adjust_cfa_offset -16
    ret
    .cfi_endproc
    .size   console_run_on_stack, .-console_run_on_stack

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
