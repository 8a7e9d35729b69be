/*
 * The x86-64 System V fiber switch.
 *
 *   void fiber_asm_switch(void** save_stack_pointer,
 *                         void* const* load_stack_pointer);
 *
 * The caller's `call` has pushed its return address. The switch grows the
 * stack by the rest of a frame, saves in it what the ABI obliges a callee to
 * preserve, stores the stack pointer through save_stack_pointer (%rdi), then
 * loads the one at load_stack_pointer (%rsi) and takes apart the frame that
 * it finds there. The load comes after the store, so a fiber that switches
 * to itself resumes at once.
 * The stack pointer of every suspended fiber points at such a frame:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *    0x00   MXCSR                          32 bits
 *    0x04   x87 control word               16 bits, then 16 bits unused
 *    0x08   r12
 *    0x10   r13
 *    0x18   r14
 *    0x20   r15
 *    0x28   rbx
 *    0x30   rbp
 *    0x38   resume address                 the return address of `call`
 *    0x40   the suspended code's own frames
 *
 * The frame is 16-byte aligned: `call` leaves rsp 8 bytes past a 16-byte
 * boundary, and 0x38 more bytes make 0x40.
 *
 * What the switch does not save, and why it need not:
 *   - rax, rcx, rdx, rsi, rdi, r8 to r11 and every vector register: the
 *     compiler treats them as clobbered by any call, this one included.
 *   - The x87 status word, tag word and register stack: the x87 stack is
 *     empty at every call, and the exception flags are no part of what the
 *     ABI has a callee preserve, so fibers share the x87 flags. MXCSR's
 *     flags sit in the register with its control bits and travel with them,
 *     so each fiber keeps its own SSE flags.
 *   - The direction flag, which is clear at every call.
 *   - The signal mask. ucontext saves it, with a system call on every
 *     switch; that is most of why that backend is slower.
 *   - The fs base: all fibers of a thread share its thread-local storage.
 *   - The shadow stack pointer. The switch does not move the shadow stack
 *     and resumes with `jmp` rather than `ret`, so it cannot run with the
 *     shadow stack on; the property note at the end claims indirect branch
 *     tracking only, which leaves the shadow stack off for the executable.
 *
 * Resuming pops the resume address and jumps to it instead of returning with
 * `ret`. The return stack buffer predicts a return to this switch's own
 * caller, never to the other fiber's, so a `ret` here always mispredicts
 * (the README gives the cost measured).
 * The jump lands on a return address, which carries no endbr64, hence
 * `notrack`: with indirect branch tracking on, a tracked jump there would
 * fault.
 *
 * The .cfi_ lines emit no code: they tell debuggers and unwinders where the
 * caller's frame and registers are at each instruction.
 */

#include <cet.h>

#include "frame.h"

    .text

    .p2align 4
    .globl  fiber_asm_switch
    .hidden fiber_asm_switch
    .type   fiber_asm_switch, @function
fiber_asm_switch:
    .cfi_startproc
    _CET_ENDBR
    leaq    -FIBER_FRAME_RIP(%rsp), %rsp
    .cfi_adjust_cfa_offset FIBER_FRAME_RIP
    stmxcsr FIBER_FRAME_MXCSR(%rsp)
    fnstcw  FIBER_FRAME_X87_CW(%rsp)
    movq    %r12, FIBER_FRAME_R12(%rsp)
    .cfi_rel_offset r12, FIBER_FRAME_R12
    movq    %r13, FIBER_FRAME_R13(%rsp)
    .cfi_rel_offset r13, FIBER_FRAME_R13
    movq    %r14, FIBER_FRAME_R14(%rsp)
    .cfi_rel_offset r14, FIBER_FRAME_R14
    movq    %r15, FIBER_FRAME_R15(%rsp)
    .cfi_rel_offset r15, FIBER_FRAME_R15
    movq    %rbx, FIBER_FRAME_RBX(%rsp)
    .cfi_rel_offset rbx, FIBER_FRAME_RBX
    movq    %rbp, FIBER_FRAME_RBP(%rsp)
    .cfi_rel_offset rbp, FIBER_FRAME_RBP

    /* The switch: from here on rsp is the other fiber's. Its frame has the
       same shape, so the CFI above describes it as well. */
    movq    %rsp, (%rdi)
    movq    (%rsi), %rsp

    /* Loaded unconditionally. Loading only where the resumed fiber's value
       differs needs the value just stored read back first, and that read
       stalls longer than both loads take. */
    ldmxcsr FIBER_FRAME_MXCSR(%rsp)
    fldcw   FIBER_FRAME_X87_CW(%rsp)
    movq    FIBER_FRAME_R12(%rsp), %r12
    movq    FIBER_FRAME_R13(%rsp), %r13
    movq    FIBER_FRAME_R14(%rsp), %r14
    movq    FIBER_FRAME_R15(%rsp), %r15
    movq    FIBER_FRAME_RBX(%rsp), %rbx
    movq    FIBER_FRAME_RBP(%rsp), %rbp
    leaq    FIBER_FRAME_RIP(%rsp), %rsp
    .cfi_adjust_cfa_offset -FIBER_FRAME_RIP
    .cfi_same_value r12
    .cfi_same_value r13
    .cfi_same_value r14
    .cfi_same_value r15
    .cfi_same_value rbx
    .cfi_same_value rbp
    popq    %r8
    .cfi_adjust_cfa_offset -8
    .cfi_register rip, r8
    notrack jmp *%r8
    .cfi_endproc
    .size   fiber_asm_switch, .-fiber_asm_switch

/*
 * Where the first switch into a new fiber lands. prepare_context()
 * in context.h built that fiber's first frame with
 *   r12  the entry function        rbx  its argument
 *   rbp  0, which ends frame-pointer chains
 * and placed it so that rsp is now 16-byte aligned and points at a null
 * return address, the base of the fiber's stack. The call below therefore
 * enters the function with the alignment the ABI requires. The entry
 * function never returns.
 *
 * .cfi_undefined rip says that this frame has no caller, so unwinders and
 * debuggers end a fiber's backtrace here.
 */
    .p2align 4
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, @function
fiber_asm_entry:
    .cfi_startproc
    .cfi_undefined rip
    _CET_ENDBR
    movq    %rbx, %rdi
    call    *%r12
    ud2
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
