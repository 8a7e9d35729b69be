/*
 * The error report's switch to a stack of its own, i386 System V:
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine with the stack pointer at stack_top, and returns once it
 * has returned. The report walks the stack from inside the routine, so the
 * walk passes through this frame: its CFI is what leads the unwinder from
 * the other stack back onto the caller's.
 *
 * The caller's `call` has pushed its return address above the two
 * arguments. The routine pushes ebp and keeps the caller's stack pointer in
 * ebp, which the routine called preserves, as the ABI obliges it to; then
 * it moves esp to stack_top and calls routine there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   ebp+0x0c  stack_top
 *   ebp+0x08  routine
 *   ebp+0x04  return address to the caller   stack_top        (not written)
 *   ebp+0x00  the caller's ebp               stack_top-0x04   return address
 *                                                             into this routine
 *                                            below            routine's frames
 *
 * From the moment ebp holds the stack pointer until esp has it back, the
 * CFA is ebp+8, wherever esp points: that is all an unwinder needs to find
 * the caller's frame. The frame has the shape the compiler gives a routine
 * with a frame pointer, so frame-pointer walkers go through it too. The
 * arguments are read through ebp, on the caller's stack.
 *
 * stack_top is 16-byte aligned: the call enters routine with esp+4 aligned,
 * as the ABI requires.
 *
 * What it does not save, and why it need not:
 *   - ebx, esi, edi: routine is an ordinary call, and preserves them.
 *   - eax, ecx, edx and every vector register: the compiler treats them as
 *     clobbered by any call, this one included.
 *   - The shadow stack pointer: the call and the return pair up, whatever
 *     stack esp points to.
 *
 * The entry starts with endbr32, as the compiler starts every function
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
    pushl   %ebp
    .cfi_adjust_cfa_offset 4
    .cfi_rel_offset ebp, 0
    movl    %esp, %ebp
    .cfi_def_cfa_register ebp

    /* From here until the return of routine, esp is on the other stack. */
    movl    12(%ebp), %esp
    call    *8(%ebp)
    movl    %ebp, %esp

    .cfi_def_cfa_register esp
    popl    %ebp
    .cfi_adjust_cfa_offset -4
    .cfi_restore ebp
    ret
    .cfi_endproc
    .size   console_run_on_stack, .-console_run_on_stack

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
