/*
 * The error report's switch to a stack of its own, MIPS64, n64 calling
 * convention:
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine (a0) with the stack pointer at stack_top (a1), and returns
 * once it has returned. The report walks the stack from inside the routine,
 * so the walk passes through this frame: its CFI is what leads the unwinder
 * from the other stack back onto the caller's.
 *
 * The caller's `jalr` has left its return address in ra and the stack as it
 * was. The routine saves ra and s8 on the caller's stack, and keeps the
 * caller's stack pointer, as it is after the save, in s8, the frame
 * pointer, which the routine called preserves, as the ABI obliges it to;
 * then it moves sp to stack_top and calls routine there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   s8+0x10   the caller's own frames        stack_top        (not written)
 *   s8+0x08   ra, the return address         below            routine's frames
 *             to the caller
 *   s8+0x00   the caller's s8
 *
 * From the moment s8 holds the stack pointer until sp has it back, the CFA
 * is s8+16, wherever sp points: that is all an unwinder needs to find the
 * caller's frame.
 *
 * The ABI wants sp 16-byte aligned at every call: the frame is 16 bytes,
 * and stack_top is page-aligned.
 *
 * What it does not save, and why it need not:
 *   - s0 to s7, gp and f24 to f31: routine is an ordinary call, and
 *     preserves them.
 *   - Every other register: the compiler treats them as clobbered by any
 *     call, this one included.
 *
 * The call goes through t9, as abicalls code calls any routine: routine
 * computes its gp from t9. This routine touches no global data and needs no
 * gp of its own.
 *
 * Delay slots: the instruction after a jump runs before the jump lands.
 * The routine is assembled `noreorder`, so that the assembler neither
 * moves an instruction into a delay slot nor fills one with a nop of its
 * own: what stands after a jump is its delay slot, as written, and each is
 * marked. `nomacro` keeps each line one instruction.
 *
 * The .cfi_ lines emit no code: they tell debuggers and unwinders where the
 * caller's frame and registers are at each instruction. The delay slot of
 * the closing `jr` pops the frame as the jump lands, so up to and including
 * the delay slot the frame is still there, as the CFI says.
 */

    .text
    .p2align 3
    .globl  console_run_on_stack
    .hidden console_run_on_stack
    .type   console_run_on_stack, @function
console_run_on_stack:
    .cfi_startproc
    .set    noreorder
    .set    nomacro
    daddiu  $sp, $sp, -16
    .cfi_adjust_cfa_offset 16
    sd      $ra, 8($sp)
    .cfi_rel_offset $ra, 8
    sd      $s8, 0($sp)
    .cfi_rel_offset $s8, 0
    move    $s8, $sp
    .cfi_def_cfa_register $s8

    /* From here until the return of routine, sp is on the other stack. */
    move    $t9, $a0
    jalr    $t9
    /* The delay slot: onto the other stack as routine starts. */
    move    $sp, $a1
    move    $sp, $s8

    .cfi_def_cfa_register $sp
    ld      $s8, 0($sp)
    .cfi_restore $s8
    ld      $ra, 8($sp)
    .cfi_restore $ra
    jr      $ra
    /* The delay slot: pops the frame as the jump lands. */
    daddiu  $sp, $sp, 16
    .set    macro
    .set    reorder
    .cfi_endproc
    .size   console_run_on_stack, .-console_run_on_stack

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
