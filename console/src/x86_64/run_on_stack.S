/*
 * The error report's switch to a stack of its own, x86-64 System V:
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine (%rdi) with the stack pointer at stack_top (%rsi), and
 * returns once it has returned. The report walks the stack from inside the
 * routine, so the walk passes through this frame: its CFI is what leads the
 * unwinder from the other stack back onto the caller's.
 *
 * The caller's `call` has pushed its return address. The routine pushes
 * rbp and keeps the caller's stack pointer in rbp, which the routine called
 * preserves, as the ABI obliges it to; then it moves rsp to stack_top and
 * calls routine there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   rbp+0x10  the caller's own frames
 *   rbp+0x08  return address to the caller   stack_top        (not written)
 *   rbp+0x00  the caller's rbp               stack_top-0x08   return address
 *                                                             into this routine
 *                                            below            routine's frames
 *
 * From the moment rbp holds the stack pointer until rsp has it back, the
 * CFA is rbp+16, wherever rsp points: that is all an unwinder needs to find
 * the caller's frame. The frame has the shape the compiler gives a routine
 * with a frame pointer, so frame-pointer walkers go through it too.
 *
 * stack_top is 16-byte aligned: the call enters routine with rsp+8 aligned,
 * as the ABI requires.
 *
 * What it does not save, and why it need not:
 *   - rbx, r12 to r15: routine is an ordinary call, and preserves them.
 *   - Every other register: the compiler treats them as clobbered by any
 *     call, this one included.
 *   - The shadow stack pointer: the call and the return pair up, whatever
 *     stack rsp points to.
 *
 * The entry starts with endbr64, as the compiler starts every function
 * under -fcf-protection, so that an indirect call may land there too. The
 * call of routine is an ordinary call through a pointer, which lands on a
 * function's entry.
 */

#include <cet.h>

    .text
    .p2align 4
    .globl  console_run_on_stack
    .hidden console_run_on_stack
    .type   console_run_on_stack, @function
console_run_on_stack:
    .cfi_startproc
    _CET_ENDBR
    pushq   %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    movq    %rsp, %rbp
    .cfi_def_cfa_register rbp

    /* From here until the return of routine, rsp is on the other stack. */
    movq    %rsi, %rsp
    call    *%rdi
    movq    %rbp, %rsp

    .cfi_def_cfa_register rsp
    popq    %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore rbp
    ret
    .cfi_endproc
    .size   console_run_on_stack, .-console_run_on_stack

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
