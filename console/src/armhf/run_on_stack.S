/*
 * The error report's switch to a stack of its own, 32-bit Arm (ARMv7-A,
 * AAPCS):
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine (r0) with the stack pointer at stack_top (r1), and returns
 * once it has returned. The report walks the stack from inside the routine,
 * so the walk passes through this frame: its unwind information is what
 * leads the unwinder from the other stack back onto the caller's.
 *
 * The caller's `bl` or `blx` has put its return address in lr. The routine
 * pushes lr and r4 on the caller's stack, and keeps the caller's stack
 * pointer, as it is after the push, in r4, which the routine called
 * preserves, as the ABI obliges it to; then it moves sp to stack_top and
 * calls routine there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   r4+0x08   the caller's own frames        stack_top        (not written)
 *   r4+0x04   lr, the return address         below            routine's frames
 *             to the caller
 *   r4+0x00   the caller's r4
 *
 * From the moment r4 holds the stack pointer until sp has it back, the CFA
 * is r4+8, wherever sp points: that is all an unwinder needs to find the
 * caller's frame.
 *
 * The ABI wants sp 8-byte aligned at every call: stack_top is page-aligned.
 * The push of two registers keeps the caller's sp as aligned as it was.
 *
 * What it does not save, and why it need not:
 *   - r5 to r11 and d8 to d15: routine is an ordinary call, and preserves
 *     them.
 *   - Every other register: the compiler treats them as clobbered by any
 *     call, this one included.
 *
 * Thumb-2 code, as all the code that Debian's compiler emits. `blx r0`
 * calls routine in the instruction set that bit 0 of its address names, and
 * the pop into pc returns to the caller in its own: on ARMv7 a load into pc
 * interworks.
 *
 * Two kinds of unwind information, for two kinds of unwinder:
 *   - The .cfi_ lines tell debuggers where the caller's frame and registers
 *     are at each instruction; they emit no code. `.cfi_sections
 *     .debug_frame` puts them into .debug_frame, as GCC does for Arm code.
 *   - libgcc's unwinder on Arm Linux, which the report's walk uses
 *     (_Unwind_Backtrace), reads the exception tables of the Arm EHABI
 *     (.ARM.exidx, made from .fnstart to .fnend): one list of unwind
 *     instructions for the whole routine, right where the routine has called
 *     routine, the one place where a walk passes it. `.setfp r4, sp` after
 *     `.save {r4, lr}` makes that list "vsp = r4", then "pop {r4, lr}": the
 *     unwinder takes the caller's sp from r4, as restored by the frames
 *     below, whatever stack sp is on, and pops the two registers from there;
 *     lr becomes the caller's pc.
 */

    .syntax unified
    .arch   armv7-a
    .thumb
    .cfi_sections .debug_frame

    .text
    .p2align 2
    .globl  console_run_on_stack
    .hidden console_run_on_stack
    .type   console_run_on_stack, %function
    .thumb_func
console_run_on_stack:
    .fnstart
    .cfi_startproc
    push    {r4, lr}
    .save   {r4, lr}
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r4, 0
    .cfi_rel_offset lr, 4
    mov     r4, sp
    .setfp  r4, sp
    .cfi_def_cfa_register r4

    /* From here until the return of routine, sp is on the other stack. */
    mov     sp, r1
    blx     r0
    mov     sp, r4

    .cfi_def_cfa_register sp
    pop     {r4, pc}
    .cfi_endproc
    .fnend
    .size   console_run_on_stack, .-console_run_on_stack

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", %progbits
