/*
 * The x86-64 fiber switch, System V AMD64 ABI: the four versions, the entry
 * of a new fiber and the stub of a deleted one that fiber/src/README.md
 * describes for every CPU. This file says what is x86-64's own.
 *
 * The caller's `call` has pushed its return address. The switch pushes what
 * the ABI obliges a callee to preserve, stores the stack pointer through
 * save_stack_pointer (%rdi), then loads the one at load_stack_pointer (%rsi)
 * and pops the frame that it finds there, a float fiber's MXCSR and x87
 * control word with it:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *   -0x08   MXCSR                          32 bits   a float fiber's only
 *   -0x04   x87 control word               16 bits,  then 16 bits unused
 *    0x00   r12
 *    0x08   r13
 *    0x10   r14
 *    0x18   r15
 *    0x20   rbx
 *    0x28   rbp
 *    0x30   resume address                 the return address of `call`
 *    0x38   the suspended code's own frames
 *
 * A float fiber keeps its control state just below its stack pointer, in the
 * ABI's red zone: nothing runs on the stack of a suspended fiber, and a
 * signal handler on the running one starts below the red zone. So every
 * fiber's frame has one shape, and the switch moves the stack pointer by
 * pushes and pops alone.
 *
 * What the switch does not save, besides what README.md lists:
 *   - rax, rcx, rdx, rsi, rdi, r8 to r11 and every vector register, which
 *     a caller saves.
 *   - The x87 status word, tag word and register stack: the x87 stack is
 *     empty at every call, and the exception flags are no part of what the
 *     ABI has a callee preserve, so fibers share the x87 flags. MXCSR's
 *     flags sit in the register with its control bits and travel with them,
 *     so each float fiber keeps its own SSE flags.
 *   - The direction flag, which is clear at every call.
 *   - The fs base, the thread pointer.
 *   - The shadow stack pointer. The switch does not move the shadow stack
 *     and resumes with `jmp` rather than `ret`, so it cannot run with the
 *     shadow stack on; the property note at the end claims indirect branch
 *     tracking only, which leaves the shadow stack off for the executable.
 *
 * Resuming pops the resume address and jumps to it instead of returning with
 * `ret`, which would always mispredict (the README gives the cost measured).
 * The jump lands on a return address, which carries no endbr64, hence
 * `notrack`: with indirect branch tracking on, a tracked jump there would
 * fault.
 */

#include <cet.h>

#include "frame.h"

    .text

.macro FIBER_SWITCH left, resumed
    .p2align 4
    .globl  fiber_asm_switch_\left\()_to_\resumed
    .hidden fiber_asm_switch_\left\()_to_\resumed
    .type   fiber_asm_switch_\left\()_to_\resumed, @function
fiber_asm_switch_\left\()_to_\resumed:
    .cfi_startproc
    _CET_ENDBR
    pushq   %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    pushq   %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbx, 0
    pushq   %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r15, 0
    pushq   %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r14, 0
    pushq   %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r13, 0
    pushq   %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r12, 0
.ifc \left, float
    stmxcsr FIBER_FLOAT_MXCSR(%rsp)
    fnstcw  FIBER_FLOAT_X87_CW(%rsp)
.endif

    /* The switch: from here on rsp is the other fiber's. */
    movq    %rsp, (%rdi)
    movq    (%rsi), %rsp

.ifc \resumed, float
    ldmxcsr FIBER_FLOAT_MXCSR(%rsp)
    fldcw   FIBER_FLOAT_X87_CW(%rsp)
.endif
    popq    %r12
    .cfi_adjust_cfa_offset -8
    .cfi_restore r12
    popq    %r13
    .cfi_adjust_cfa_offset -8
    .cfi_restore r13
    popq    %r14
    .cfi_adjust_cfa_offset -8
    .cfi_restore r14
    popq    %r15
    .cfi_adjust_cfa_offset -8
    .cfi_restore r15
    popq    %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore rbx
    popq    %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore rbp
    popq    %r8
    .cfi_adjust_cfa_offset -8
    .cfi_register rip, r8
    notrack jmp *%r8
    .cfi_endproc
    .size   fiber_asm_switch_\left\()_to_\resumed, .-fiber_asm_switch_\left\()_to_\resumed
.endm

    FIBER_SWITCH float, float
    FIBER_SWITCH float, plain
    FIBER_SWITCH plain, float
    FIBER_SWITCH plain, plain

/* The pushes above build the frame that frame.h describes. */
    .if FIBER_FRAME_R12 != 0x00 || FIBER_FRAME_R13 != 0x08 || FIBER_FRAME_R14 != 0x10 || FIBER_FRAME_R15 != 0x18 || FIBER_FRAME_RBX != 0x20 || FIBER_FRAME_RBP != 0x28 || FIBER_FRAME_RESUME_ADDRESS != 0x30
    .error "the pushes of the switch do not match frame.h"
    .endif

/*
 * Where the first switch into a new fiber lands, past the nop, as
 * README.md says. The fiber's first frame (context.h) holds
 *   r12  the entry function        rbx  its argument
 *   rbp  0
 * and lies so that rsp is now 16-byte aligned and points at a null return
 * address, the base of the fiber's stack. The call below therefore enters
 * the function with the alignment the ABI requires. ud2 is the trap after
 * the failure's call.
 *
 * No endbr64: the switch comes here by `notrack jmp`, which indirect branch
 * tracking does not check, and nothing calls this routine.
 */
    .p2align 4
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, @function
    .globl  fiber_asm_entry_resume
    .hidden fiber_asm_entry_resume
fiber_asm_entry:
    .cfi_startproc
    .cfi_undefined rip
    nop
fiber_asm_entry_resume:
    movq    %rbx, %rdi
    call    *%r12
    call    fiber_fail_on_return_of_start_routine
    ud2
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber lands, past the ud2 (README.md). (%rdi)
 * is the left fiber's frame; the CFA is (%rdi) + FIBER_FRAME_SIZE
 * (DW_OP_breg5 0, DW_OP_deref, DW_OP_plus_uconst) until rsp is back on it.
 * The return address is at CFA - 8, as the CIE says.
 *
 * The left fiber's rsp is 8 bytes past a 16-byte boundary: its caller's
 * call, then the six pushes. 8 bytes more, and the call below enters the
 * function with the alignment that the ABI requires.
 *
 * Only the switch's `notrack` jump comes here, so there is no endbr64.
 */
    .p2align 4
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, @function
fiber_asm_resume_deleted:
    .cfi_startproc
    .cfi_escape 0x0f, 5, 0x75, 0, 0x06, 0x23, FIBER_FRAME_SIZE
    .cfi_offset r12, FIBER_FRAME_R12 - FIBER_FRAME_SIZE
    .cfi_offset r13, FIBER_FRAME_R13 - FIBER_FRAME_SIZE
    .cfi_offset r14, FIBER_FRAME_R14 - FIBER_FRAME_SIZE
    .cfi_offset r15, FIBER_FRAME_R15 - FIBER_FRAME_SIZE
    .cfi_offset rbx, FIBER_FRAME_RBX - FIBER_FRAME_SIZE
    .cfi_offset rbp, FIBER_FRAME_RBP - FIBER_FRAME_SIZE
    ud2
.Lresume_deleted:
    movq    (%rdi), %rsp
    .cfi_def_cfa rsp, FIBER_FRAME_SIZE
    subq    $8, %rsp
    .cfi_adjust_cfa_offset 8
    call    fiber_fail_on_switch_to_deleted
    ud2
    .cfi_endproc
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber resumes where frame.h does not say"
    .endif
    .if FIBER_FRAME_RESUME_ADDRESS != FIBER_FRAME_SIZE - 8
    .error "the CIE's return address at CFA - 8 is not the frame's"
    .endif

    .section .note.GNU-stack, "", @progbits
