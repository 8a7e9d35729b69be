/*
 * The i386 fiber switch, System V i386 ABI with SSE: the four versions, the
 * entry of a new fiber and the stub of a deleted one that
 * fiber/src/README.md describes for every CPU, each version declared
 * __attribute__((regparm(2))). This file says what is i386's own.
 *
 * The two arguments arrive in eax and edx (asm_switch.h says why not on the
 * stack), and the caller's `call` has pushed its return address. The switch
 * grows the stack by the rest of a frame, saves in it what the ABI obliges
 * a callee to preserve, stores the stack pointer through save_stack_pointer
 * (%eax), then loads the one at load_stack_pointer (%edx) and takes apart
 * the frame that it finds there:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *    0x00   MXCSR                          32 bits   a float fiber's only
 *    0x04   x87 control word               16 bits,  then 16 bits unused
 *    0x08   edi
 *    0x0c   esi
 *    0x10   ebx
 *    0x14   ebp
 *    0x18   resume address                 the return address of `call`
 *    0x1c   the suspended code's own frames
 *
 * i386 has no red zone: a signal handler may start right at the stack
 * pointer, and Valgrind reports a write below it. So the control state lives
 * inside the frame, and a plain fiber leaves its slot as it finds it. So
 * every fiber's frame has one shape. The frame is written and read with
 * `mov` at offsets from one stack-pointer adjustment each way: on i386 that
 * measures faster than pushes and pops, and faster than a plain fiber's
 * frame without the slot (the README gives the figures).
 *
 * The frame needs no alignment beyond 4 bytes. Each fiber gets its stack
 * pointer back as it left it, so the 16-byte alignment that its code keeps
 * at every call holds after the switch as before.
 *
 * What the switch does not save, besides what README.md lists:
 *   - eax, ecx, edx and every vector register, which a caller saves.
 *   - The x87 status word, tag word and register stack: the x87 stack is
 *     empty at every call, and the exception flags are no part of what the
 *     ABI has a callee preserve, so fibers share the x87 flags. MXCSR's
 *     flags sit in the register with its control bits and travel with them,
 *     so each float fiber keeps its own SSE flags.
 *   - The direction flag, which is clear at every call.
 *   - The gs segment and its base, the thread pointer.
 *   - The shadow stack pointer. The switch does not move the shadow stack
 *     and resumes with `jmp` rather than `ret`, so it cannot run with the
 *     shadow stack on; the property note at the end claims indirect branch
 *     tracking only, which leaves the shadow stack off for the executable.
 *
 * MXCSR came with SSE: the toolchain file builds for CPUs that have it.
 *
 * Resuming pops the resume address and jumps to it instead of returning with
 * `ret`, which would always mispredict (the README gives the cost measured).
 * The jump lands on a return address, which carries no endbr32, hence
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
    leal    -FIBER_FRAME_RESUME_ADDRESS(%esp), %esp
    .cfi_adjust_cfa_offset FIBER_FRAME_RESUME_ADDRESS
.ifc \left, float
    stmxcsr FIBER_FRAME_MXCSR(%esp)
    fnstcw  FIBER_FRAME_X87_CW(%esp)
.endif
    movl    %edi, FIBER_FRAME_EDI(%esp)
    .cfi_rel_offset edi, FIBER_FRAME_EDI
    movl    %esi, FIBER_FRAME_ESI(%esp)
    .cfi_rel_offset esi, FIBER_FRAME_ESI
    movl    %ebx, FIBER_FRAME_EBX(%esp)
    .cfi_rel_offset ebx, FIBER_FRAME_EBX
    movl    %ebp, FIBER_FRAME_EBP(%esp)
    .cfi_rel_offset ebp, FIBER_FRAME_EBP

    /* The switch: from here on esp is the other fiber's. */
    movl    %esp, (%eax)
    movl    (%edx), %esp

.ifc \resumed, float
    ldmxcsr FIBER_FRAME_MXCSR(%esp)
    fldcw   FIBER_FRAME_X87_CW(%esp)
.endif
    movl    FIBER_FRAME_EDI(%esp), %edi
    .cfi_restore edi
    movl    FIBER_FRAME_ESI(%esp), %esi
    .cfi_restore esi
    movl    FIBER_FRAME_EBX(%esp), %ebx
    .cfi_restore ebx
    movl    FIBER_FRAME_EBP(%esp), %ebp
    .cfi_restore ebp
    leal    FIBER_FRAME_RESUME_ADDRESS(%esp), %esp
    .cfi_adjust_cfa_offset -FIBER_FRAME_RESUME_ADDRESS
    popl    %ecx
    .cfi_adjust_cfa_offset -4
    .cfi_register eip, ecx
    notrack jmp *%ecx
    .cfi_endproc
    .size   fiber_asm_switch_\left\()_to_\resumed, .-fiber_asm_switch_\left\()_to_\resumed
.endm

    FIBER_SWITCH float, float
    FIBER_SWITCH float, plain
    FIBER_SWITCH plain, float
    FIBER_SWITCH plain, plain

/*
 * Where the first switch into a new fiber lands, past the nop, as
 * README.md says. The fiber's first frame (context.h) holds
 *   esi  the entry function        ebx  its argument
 *   ebp  0
 * and lies so that esp now points at a null return address, the base
 * of the fiber's stack, 4 bytes past a 16-byte boundary. The entry function
 * takes its argument on the stack: the push below puts it on the boundary,
 * where the ABI wants the arguments of a call to begin, and there it stays
 * for the next call. ud2 is the trap after the failure's call.
 *
 * No endbr32: the switch comes here by `notrack jmp`, which indirect branch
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
    .cfi_undefined eip
    nop
fiber_asm_entry_resume:
    pushl   %ebx
    .cfi_adjust_cfa_offset 4
    call    *%esi
    call    fiber_fail_on_return_of_start_routine
    ud2
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber lands, past the ud2 (README.md). (%eax)
 * is the left fiber's frame; the CFA is (%eax) + FIBER_FRAME_SIZE
 * (DW_OP_breg0 0, DW_OP_deref, DW_OP_plus_uconst) until esp is back on it.
 * The return address is at CFA - 4, as the CIE says.
 *
 * The left fiber's esp is 4 bytes past a 16-byte boundary: its caller's
 * call left esp 12 bytes past one, and the switch grew it by 0x18. The
 * function takes its argument on the stack, cdecl: pushed, it lies on the
 * boundary, where the ABI wants the arguments of a call to begin.
 *
 * Only the switch's `notrack` jump comes here, so there is no endbr32.
 */
    .p2align 4
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, @function
fiber_asm_resume_deleted:
    .cfi_startproc
    .cfi_escape 0x0f, 5, 0x70, 0, 0x06, 0x23, FIBER_FRAME_SIZE
    .cfi_offset edi, FIBER_FRAME_EDI - FIBER_FRAME_SIZE
    .cfi_offset esi, FIBER_FRAME_ESI - FIBER_FRAME_SIZE
    .cfi_offset ebx, FIBER_FRAME_EBX - FIBER_FRAME_SIZE
    .cfi_offset ebp, FIBER_FRAME_EBP - FIBER_FRAME_SIZE
    ud2
.Lresume_deleted:
    movl    (%eax), %esp
    .cfi_def_cfa esp, FIBER_FRAME_SIZE
    pushl   %eax
    .cfi_adjust_cfa_offset 4
    call    fiber_fail_on_switch_to_deleted
    ud2
    .cfi_endproc
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber resumes where frame.h does not say"
    .endif
    .if FIBER_FRAME_RESUME_ADDRESS != FIBER_FRAME_SIZE - 4
    .error "the CIE's return address at CFA - 4 is not the frame's"
    .endif

    .section .note.GNU-stack, "", @progbits
