/*
 * The 32-bit Arm fiber switch, ARMv7-A with the hard-float AAPCS-VFP
 * calling convention, in Thumb-2 code: the four versions, the entry of a
 * new fiber and the stub of a deleted one that fiber/src/README.md
 * describes for every CPU. This file says what is 32-bit Arm's own.
 *
 * The caller's `bl` or `blx` has put its return address in lr. The switch
 * pushes lr and what the ABI obliges a callee to preserve, stores the stack
 * pointer through save_stack_pointer (r0), then loads the one at
 * load_stack_pointer (r1) and pops the frame that it finds there, a float
 * fiber's FPSCR with it:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *    0x00   d8                             all 64 bits
 *    0x08   d9
 *    0x10   d10
 *    0x18   d11
 *    0x20   d12
 *    0x28   d13
 *    0x30   d14
 *    0x38   d15
 *    0x40   FPSCR                          a float fiber's only
 *    0x44   r4
 *    0x48   r5
 *    0x4c   r6
 *    0x50   r7                             Thumb code's frame pointer
 *    0x54   r8
 *    0x58   r9
 *    0x5c   r10
 *    0x60   r11                            Arm code's frame pointer
 *    0x64   lr, the resume address         bit 0 set for Thumb code
 *    0x68   the suspended code's own frames
 *
 * The ABI wants sp 8-byte aligned at every call, and the caller has it so.
 * Nine core registers and d8 to d15 fill 0x64 bytes; one word more keeps
 * the frame, and so sp, aligned, and that word is FPSCR's slot. The push
 * takes r2 along to make it: a float fiber's switch has read FPSCR into r2
 * just before, and a plain fiber's pushes whatever r2 holds, which nothing
 * reads. So every fiber's frame has one shape, and the pop puts the slot
 * back into r2, which the caller takes for clobbered.
 *
 * FPSCR holds the modes (the rounding mode, flush-to-zero, default NaN,
 * alternative half-precision, the exception trap enables) and, beside
 * them, the cumulative exception flags. The modes are part of what a float
 * fiber keeps, and the flags come at no cost: a float fiber's switch moves
 * FPSCR whole, as the C library's swapcontext does, so each float fiber
 * keeps its own flags as well (README.md). The rest of FPSCR moves along
 * unread: the comparison flags, which no code reads across a call, and the
 * vector length and stride, which the ABI has zero at every call. A plain
 * fiber runs with the FPSCR that the fiber before it left.
 *
 * What the switch does not save, besides what README.md lists:
 *   - r0 to r3, r12, d0 to d7 and d16 to d31, which a caller saves. (NEON's
 *     q4 to q7 are d8 to d15, saved whole.)
 *   - The condition flags and the GE bits of APSR: clobbered by any call.
 *   - TPIDRURO, the thread pointer.
 *
 * Arm and Thumb. The switch is Thumb-2 code, as is all the code that
 * Debian's compiler emits, and it resumes code of either instruction set.
 * A return address carries its instruction set in bit 0, set for Thumb,
 * which the caller's `bl` or `blx` put into lr. Resuming pops the saved lr
 * straight into pc, and on ARMv7 a load into pc interworks: it takes bit 0
 * for the instruction set and branches to the rest. (A `mov pc, lr` would
 * not: it stays in Thumb state.) The switch is reached by an interworking
 * branch too, `bx` or `blx` through a register, at an address that carries
 * bit 0, as the linker sets it for a Thumb function. The tests' register
 * probe is Arm code, so the switch resumes callers of both kinds.
 *
 * Resuming pops into pc, which the return stack predicts as a return, paired
 * with the call that led here, as a `ret` is on the other CPUs; a branch
 * through another register would skip that pop and leave the entry for a
 * later return of the resumed fiber to mispredict on.
 *
 * Two kinds of unwind information, for two kinds of unwinder:
 *   - The .cfi_ lines, for debuggers. `.cfi_sections .debug_frame` puts
 *     them into .debug_frame, as GCC does for Arm code, since nothing at
 *     run time reads .eh_frame here.
 *   - libgcc's unwinder on Arm Linux, which C++ exceptions and
 *     _Unwind_Backtrace (the runtime error report's backtrace) use, reads
 *     the exception tables of the Arm EHABI instead (.ARM.exidx, made from
 *     .fnstart to .fnend): one list of unwind instructions per routine,
 *     right in its body between prologue and epilogue, which is all a walk
 *     from a call site needs. A switch has no such body: from one
 *     instruction to the next sp points at the frame being built, then at
 *     the other fiber's. Nor does a walk of the running fiber ever pass a
 *     switch, which is no part of its calls. So each version is marked
 *     `.cantunwind`: a walk begun inside one (in a signal handler) stops
 *     there instead of going astray.
 */

#include "frame.h"

#if !defined(__ARM_FP) || __ARM_ARCH < 7
#error "this switch saves d8-d15 and FPSCR: it needs ARMv7 with VFP; build FIBER_BACKEND=ucontext"
#endif

    .syntax unified
    .arch   armv7-a
    .fpu    vfpv3-d16
    .thumb
    .cfi_sections .debug_frame

    .text

/* Where the frame keeps each register, from the CFA, just above the frame:
   what the push stores, and what the vpush does. */
.macro FIBER_FRAME_CFI_CORE
    .cfi_offset r4, FIBER_FRAME_R4 - FIBER_FRAME_SIZE
    .cfi_offset r5, FIBER_FRAME_R5 - FIBER_FRAME_SIZE
    .cfi_offset r6, FIBER_FRAME_R6 - FIBER_FRAME_SIZE
    .cfi_offset r7, FIBER_FRAME_R7 - FIBER_FRAME_SIZE
    .cfi_offset r8, FIBER_FRAME_R8 - FIBER_FRAME_SIZE
    .cfi_offset r9, FIBER_FRAME_R9 - FIBER_FRAME_SIZE
    .cfi_offset r10, FIBER_FRAME_R10 - FIBER_FRAME_SIZE
    .cfi_offset r11, FIBER_FRAME_R11 - FIBER_FRAME_SIZE
    .cfi_offset lr, FIBER_FRAME_RESUME_ADDRESS - FIBER_FRAME_SIZE
.endm

.macro FIBER_FRAME_CFI_VFP
    .cfi_offset d8, FIBER_FRAME_D8 - FIBER_FRAME_SIZE
    .cfi_offset d9, FIBER_FRAME_D9 - FIBER_FRAME_SIZE
    .cfi_offset d10, FIBER_FRAME_D10 - FIBER_FRAME_SIZE
    .cfi_offset d11, FIBER_FRAME_D11 - FIBER_FRAME_SIZE
    .cfi_offset d12, FIBER_FRAME_D12 - FIBER_FRAME_SIZE
    .cfi_offset d13, FIBER_FRAME_D13 - FIBER_FRAME_SIZE
    .cfi_offset d14, FIBER_FRAME_D14 - FIBER_FRAME_SIZE
    .cfi_offset d15, FIBER_FRAME_D15 - FIBER_FRAME_SIZE
.endm

.macro FIBER_SWITCH left, resumed
    .p2align 3
    .globl  fiber_asm_switch_\left\()_to_\resumed
    .hidden fiber_asm_switch_\left\()_to_\resumed
    .type   fiber_asm_switch_\left\()_to_\resumed, %function
    .thumb_func
fiber_asm_switch_\left\()_to_\resumed:
    .fnstart
    .cantunwind
    .cfi_startproc
.ifc \left, float
    vmrs    r2, fpscr
.endif
    push    {r2, r4-r11, lr}
    .cfi_adjust_cfa_offset FIBER_FRAME_SIZE - FIBER_FRAME_FPSCR
    FIBER_FRAME_CFI_CORE
    vpush   {d8-d15}
    .cfi_adjust_cfa_offset FIBER_FRAME_FPSCR
    FIBER_FRAME_CFI_VFP

    /* The switch: from here on sp is the other fiber's. Its frame has the
       same shape, so the CFI above describes it as well. */
    str     sp, [r0]
    ldr     sp, [r1]

.ifc \resumed, float
    ldr     r2, [sp, #FIBER_FRAME_FPSCR]
    vmsr    fpscr, r2
.endif
    vpop    {d8-d15}
    .cfi_adjust_cfa_offset -FIBER_FRAME_FPSCR
    .cfi_restore d8
    .cfi_restore d9
    .cfi_restore d10
    .cfi_restore d11
    .cfi_restore d12
    .cfi_restore d13
    .cfi_restore d14
    .cfi_restore d15
    pop     {r2, r4-r11, pc}
    .cfi_endproc
    .fnend
    .size   fiber_asm_switch_\left\()_to_\resumed, .-fiber_asm_switch_\left\()_to_\resumed
.endm

    FIBER_SWITCH float, float
    FIBER_SWITCH float, plain
    FIBER_SWITCH plain, float
    FIBER_SWITCH plain, plain

/* The pushes above build the frame that frame.h describes. */
    .if FIBER_FRAME_D8 != 0x00 || FIBER_FRAME_D15 != 0x38 || FIBER_FRAME_FPSCR != 0x40 || FIBER_FRAME_R4 != 0x44 || FIBER_FRAME_R11 != 0x60 || FIBER_FRAME_RESUME_ADDRESS != 0x64 || FIBER_FRAME_SIZE != 0x68
    .error "the pushes of the switch do not match frame.h"
    .endif

/*
 * Where the first switch into a new fiber resumes, past the nop, as
 * README.md says: here the halfword before the resume address lies in this
 * routine. The fiber's first frame (context.h) holds
 *   r4  the entry function         r5  its argument
 *   r7, r11  0
 * at the top of the fiber's stack, so that sp is now that top, 8-byte
 * aligned for the call below. udf is the trap after the failure's call.
 * This is Thumb code like the switch, so the first frame's resume address
 * has bit 0 set.
 *
 * For the EHABI unwinder, the entry's one unwind instruction refuses to
 * unwind (0x80 0x00): that unwinder reports the entry's frame, then ends the
 * walk. `.cantunwind`, which the C library's _start has, would end it one
 * frame short: the unwinder stops at such a routine without reporting it,
 * and the error report's backtrace would lack the entry, as a thread's
 * lacks _start. libgcc's _Unwind_Backtrace returns _URC_FAILURE at either
 * end, having found nothing to unwind to.
 */
    .p2align 3
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, %function
    .thumb_func
    .globl  fiber_asm_entry_resume
    .hidden fiber_asm_entry_resume
fiber_asm_entry:
    .fnstart
    .unwind_raw 0, 0x80, 0x00
    .cfi_startproc
    .cfi_undefined lr
    nop
fiber_asm_entry_resume:
    mov     r0, r5
    blx     r4
    bl      fiber_fail_on_return_of_start_routine
    udf     #0
    .cfi_endproc
    .fnend
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber resumes, past the udf (README.md): the
 * deleted frame's resume address carries the Thumb bit, and the switch pops
 * it into pc. [r0] is the left fiber's frame; the CFA is
 * [r0] + FIBER_FRAME_SIZE (DW_OP_breg0 0, DW_OP_deref, DW_OP_plus_uconst)
 * until sp is back on it.
 *
 * libgcc's EHABI unwinder (_Unwind_Backtrace, C++ exceptions) has no such
 * expression: its unwind instructions start from sp, and one list serves a
 * whole region of code. So there are two regions. The first, up to the
 * load of sp, cannot be unwound, as a switch cannot; a walk only begins
 * there in a signal handler. The second starts at the call, with sp on the left fiber's
 * frame. Its directives name what the switch pushed, in the order pushed,
 * and the assembler makes of them the pops, the other way round: d8 to
 * d15, the FPSCR slot, which is skipped, then r4 to r11 and lr, whose value
 * becomes pc. That is the region that a walk from the failure finds: libgcc
 * looks up a return address less 2, inside the call it returns from.
 *
 * The left fiber's frame is a multiple of 8 bytes below an sp that its
 * caller had 8-byte aligned, so sp is aligned for the call.
 */
    .p2align 3
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, %function
    .thumb_func
fiber_asm_resume_deleted:
    .fnstart
    .cantunwind
    .cfi_startproc
    .cfi_escape 0x0f, 5, 0x70, 0, 0x06, 0x23, FIBER_FRAME_SIZE
    FIBER_FRAME_CFI_CORE
    FIBER_FRAME_CFI_VFP
    udf     #0
.Lresume_deleted:
    ldr     sp, [r0]
    .cfi_def_cfa sp, FIBER_FRAME_SIZE
    .fnend

    .fnstart
    .save   {r4-r11, lr}
    .pad    #FIBER_FRAME_R4 - FIBER_FRAME_FPSCR
    .vsave  {d8-d15}
    bl      fiber_fail_on_switch_to_deleted
    udf     #0
    .cfi_endproc
    .fnend
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber resumes where frame.h does not say"
    .endif
    .if FIBER_FRAME_SIZE > 0x7f
    .error "the CFA expression takes the frame's size as a one-byte ULEB128"
    .endif

    .section .note.GNU-stack, "", %progbits
