/*
 * The RISC-V 64 fiber switch, LP64D calling convention (RV64GC): the four
 * versions, the entry of a new fiber and the stub of a deleted one that
 * fiber/src/README.md describes for every CPU. This file says what is
 * RISC-V's own.
 *
 * The caller's call has left its return address in ra and the stack as it
 * was. The switch grows the stack by a frame, saves in it ra and what the
 * ABI obliges a callee to preserve, stores the stack pointer through
 * save_stack_pointer (a0), then loads the one at load_stack_pointer (a1) and
 * takes apart the frame that it finds there, a float fiber's fcsr with it:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *    0x00   ra                             the resume address
 *    0x08   s0                             the frame pointer
 *    0x10   s1
 *    0x18   s2
 *    0x20   s3
 *    0x28   s4
 *    0x30   s5
 *    0x38   s6
 *    0x40   s7
 *    0x48   s8
 *    0x50   s9
 *    0x58   s10
 *    0x60   s11
 *    0x68   fs0                            all 64 bits
 *    0x70   fs1
 *    0x78   fs2
 *    0x80   fs3
 *    0x88   fs4
 *    0x90   fs5
 *    0x98   fs6
 *    0xa0   fs7
 *    0xa8   fs8
 *    0xb0   fs9
 *    0xb8   fs10
 *    0xc0   fs11
 *    0xc8   fcsr                           32 bits, then 32 bits unused;
 *                                          a float fiber's only
 *    0xd0   the suspended code's own frames
 *
 * The ABI wants sp 16-byte aligned at every call. A call pushes nothing, so
 * sp is aligned on entry here, and 0xd0 bytes, a multiple of 16, keep it so
 * for the frame and for the fiber resumed. The callee-saved registers fill
 * 0xc8 bytes, so the slot for fcsr lies in what the alignment adds anyway:
 * every fiber's frame has one shape, and a plain fiber's switch moves sp
 * by as much as a float fiber's.
 *
 * fcsr holds the rounding mode (frm) and the accrued exception flags
 * (fflags) in one register. The rounding mode is part of what a fiber
 * keeps, and the flags come at no cost: a float fiber's switch moves fcsr
 * whole, as the C library's swapcontext does, so each float fiber keeps
 * its own flags as well (README.md). A plain fiber runs with the fcsr that
 * the fiber before it left, flags and rounding mode alike.
 *
 * What the switch does not save, besides what README.md lists:
 *   - t0 to t6, a0 to a7, ft0 to ft11 and fa0 to fa7, which a caller saves.
 *   - gp, the global pointer: one value for the whole program, which the
 *     linker's relaxations rely on.
 *   - tp, the thread pointer.
 *   - Vector registers: RV64GC has none.
 *
 * No landing pads: RV64GC has no instruction that an indirect jump must land
 * on. Zicfilp adds one (lpad), and Zicfiss a shadow stack, but this
 * toolchain knows neither, so the jumps into the resumed code and into the
 * entry function land on plain instructions, and no property note is
 * emitted.
 *
 * Resuming returns with `ret` through ra as restored, which by the ISA's
 * hints pairs the pop of a return-address stack with the push of the call
 * that led here; a jump through another register would skip that pop and
 * leave the entry for a later return of the resumed fiber to mispredict on.
 * That is the reasoning alone: no RISC-V machine was at hand to measure it
 * on, and timings under qemu mean nothing.
 */

#include "frame.h"

    .text

.macro FIBER_SWITCH left, resumed
    .p2align 2
    .globl  fiber_asm_switch_\left\()_to_\resumed
    .hidden fiber_asm_switch_\left\()_to_\resumed
    .type   fiber_asm_switch_\left\()_to_\resumed, @function
fiber_asm_switch_\left\()_to_\resumed:
    .cfi_startproc
    addi    sp, sp, -FIBER_FRAME_SIZE
    .cfi_adjust_cfa_offset FIBER_FRAME_SIZE
    sd      ra, FIBER_FRAME_RESUME_ADDRESS(sp)
    .cfi_rel_offset ra, FIBER_FRAME_RESUME_ADDRESS
    sd      s0, FIBER_FRAME_S0(sp)
    .cfi_rel_offset s0, FIBER_FRAME_S0
    sd      s1, FIBER_FRAME_S1(sp)
    .cfi_rel_offset s1, FIBER_FRAME_S1
    sd      s2, FIBER_FRAME_S2(sp)
    .cfi_rel_offset s2, FIBER_FRAME_S2
    sd      s3, FIBER_FRAME_S3(sp)
    .cfi_rel_offset s3, FIBER_FRAME_S3
    sd      s4, FIBER_FRAME_S4(sp)
    .cfi_rel_offset s4, FIBER_FRAME_S4
    sd      s5, FIBER_FRAME_S5(sp)
    .cfi_rel_offset s5, FIBER_FRAME_S5
    sd      s6, FIBER_FRAME_S6(sp)
    .cfi_rel_offset s6, FIBER_FRAME_S6
    sd      s7, FIBER_FRAME_S7(sp)
    .cfi_rel_offset s7, FIBER_FRAME_S7
    sd      s8, FIBER_FRAME_S8(sp)
    .cfi_rel_offset s8, FIBER_FRAME_S8
    sd      s9, FIBER_FRAME_S9(sp)
    .cfi_rel_offset s9, FIBER_FRAME_S9
    sd      s10, FIBER_FRAME_S10(sp)
    .cfi_rel_offset s10, FIBER_FRAME_S10
    sd      s11, FIBER_FRAME_S11(sp)
    .cfi_rel_offset s11, FIBER_FRAME_S11
    fsd     fs0, FIBER_FRAME_FS0(sp)
    .cfi_rel_offset fs0, FIBER_FRAME_FS0
    fsd     fs1, FIBER_FRAME_FS1(sp)
    .cfi_rel_offset fs1, FIBER_FRAME_FS1
    fsd     fs2, FIBER_FRAME_FS2(sp)
    .cfi_rel_offset fs2, FIBER_FRAME_FS2
    fsd     fs3, FIBER_FRAME_FS3(sp)
    .cfi_rel_offset fs3, FIBER_FRAME_FS3
    fsd     fs4, FIBER_FRAME_FS4(sp)
    .cfi_rel_offset fs4, FIBER_FRAME_FS4
    fsd     fs5, FIBER_FRAME_FS5(sp)
    .cfi_rel_offset fs5, FIBER_FRAME_FS5
    fsd     fs6, FIBER_FRAME_FS6(sp)
    .cfi_rel_offset fs6, FIBER_FRAME_FS6
    fsd     fs7, FIBER_FRAME_FS7(sp)
    .cfi_rel_offset fs7, FIBER_FRAME_FS7
    fsd     fs8, FIBER_FRAME_FS8(sp)
    .cfi_rel_offset fs8, FIBER_FRAME_FS8
    fsd     fs9, FIBER_FRAME_FS9(sp)
    .cfi_rel_offset fs9, FIBER_FRAME_FS9
    fsd     fs10, FIBER_FRAME_FS10(sp)
    .cfi_rel_offset fs10, FIBER_FRAME_FS10
    fsd     fs11, FIBER_FRAME_FS11(sp)
    .cfi_rel_offset fs11, FIBER_FRAME_FS11
.ifc \left, float
    frcsr   t0
    sw      t0, FIBER_FRAME_FCSR(sp)
.endif

    /* The switch: from here on sp is the other fiber's. Its frame has the
       same shape, so the CFI above describes it as well. */
    sd      sp, 0(a0)
    ld      sp, 0(a1)

.ifc \resumed, float
    lw      t0, FIBER_FRAME_FCSR(sp)
    fscsr   t0
.endif
    ld      ra, FIBER_FRAME_RESUME_ADDRESS(sp)
    ld      s0, FIBER_FRAME_S0(sp)
    ld      s1, FIBER_FRAME_S1(sp)
    ld      s2, FIBER_FRAME_S2(sp)
    ld      s3, FIBER_FRAME_S3(sp)
    ld      s4, FIBER_FRAME_S4(sp)
    ld      s5, FIBER_FRAME_S5(sp)
    ld      s6, FIBER_FRAME_S6(sp)
    ld      s7, FIBER_FRAME_S7(sp)
    ld      s8, FIBER_FRAME_S8(sp)
    ld      s9, FIBER_FRAME_S9(sp)
    ld      s10, FIBER_FRAME_S10(sp)
    ld      s11, FIBER_FRAME_S11(sp)
    fld     fs0, FIBER_FRAME_FS0(sp)
    fld     fs1, FIBER_FRAME_FS1(sp)
    fld     fs2, FIBER_FRAME_FS2(sp)
    fld     fs3, FIBER_FRAME_FS3(sp)
    fld     fs4, FIBER_FRAME_FS4(sp)
    fld     fs5, FIBER_FRAME_FS5(sp)
    fld     fs6, FIBER_FRAME_FS6(sp)
    fld     fs7, FIBER_FRAME_FS7(sp)
    fld     fs8, FIBER_FRAME_FS8(sp)
    fld     fs9, FIBER_FRAME_FS9(sp)
    fld     fs10, FIBER_FRAME_FS10(sp)
    fld     fs11, FIBER_FRAME_FS11(sp)
    addi    sp, sp, FIBER_FRAME_SIZE
    .cfi_adjust_cfa_offset -FIBER_FRAME_SIZE
    .cfi_restore ra
    .cfi_restore s0
    .cfi_restore s1
    .cfi_restore s2
    .cfi_restore s3
    .cfi_restore s4
    .cfi_restore s5
    .cfi_restore s6
    .cfi_restore s7
    .cfi_restore s8
    .cfi_restore s9
    .cfi_restore s10
    .cfi_restore s11
    .cfi_restore fs0
    .cfi_restore fs1
    .cfi_restore fs2
    .cfi_restore fs3
    .cfi_restore fs4
    .cfi_restore fs5
    .cfi_restore fs6
    .cfi_restore fs7
    .cfi_restore fs8
    .cfi_restore fs9
    .cfi_restore fs10
    .cfi_restore fs11
    ret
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
 *   s1  the entry function         s2  its argument
 *   s0  0
 * and lies so that sp is now the top of the fiber's stack, 16-byte
 * aligned. The call below therefore enters the function with the alignment
 * the ABI requires. unimp is the trap after the failure's call.
 */
    .p2align 2
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, @function
    .globl  fiber_asm_entry_resume
    .hidden fiber_asm_entry_resume
fiber_asm_entry:
    .cfi_startproc
    .cfi_undefined ra
    nop
fiber_asm_entry_resume:
    mv      a0, s2
    jalr    s1
    call    fiber_fail_on_return_of_start_routine
    unimp
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber returns to, past the unimp (README.md).
 * 0(a0) is the left fiber's frame; the CFA is 0(a0) + FIBER_FRAME_SIZE
 * (DW_OP_breg10 0, DW_OP_deref, DW_OP_plus_uconst with the size as a
 * two-byte ULEB128) until sp is back on it. Every frame is a multiple of 16
 * bytes, so sp is aligned for the call.
 */
    .p2align 2
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, @function
fiber_asm_resume_deleted:
    .cfi_startproc
    .cfi_escape 0x0f, 6, 0x7a, 0, 0x06, 0x23, (FIBER_FRAME_SIZE & 0x7f) | 0x80, FIBER_FRAME_SIZE >> 7
    .cfi_offset ra, FIBER_FRAME_RESUME_ADDRESS - FIBER_FRAME_SIZE
    .cfi_offset s0, FIBER_FRAME_S0 - FIBER_FRAME_SIZE
    .cfi_offset s1, FIBER_FRAME_S1 - FIBER_FRAME_SIZE
    .cfi_offset s2, FIBER_FRAME_S2 - FIBER_FRAME_SIZE
    .cfi_offset s3, FIBER_FRAME_S3 - FIBER_FRAME_SIZE
    .cfi_offset s4, FIBER_FRAME_S4 - FIBER_FRAME_SIZE
    .cfi_offset s5, FIBER_FRAME_S5 - FIBER_FRAME_SIZE
    .cfi_offset s6, FIBER_FRAME_S6 - FIBER_FRAME_SIZE
    .cfi_offset s7, FIBER_FRAME_S7 - FIBER_FRAME_SIZE
    .cfi_offset s8, FIBER_FRAME_S8 - FIBER_FRAME_SIZE
    .cfi_offset s9, FIBER_FRAME_S9 - FIBER_FRAME_SIZE
    .cfi_offset s10, FIBER_FRAME_S10 - FIBER_FRAME_SIZE
    .cfi_offset s11, FIBER_FRAME_S11 - FIBER_FRAME_SIZE
    .cfi_offset fs0, FIBER_FRAME_FS0 - FIBER_FRAME_SIZE
    .cfi_offset fs1, FIBER_FRAME_FS1 - FIBER_FRAME_SIZE
    .cfi_offset fs2, FIBER_FRAME_FS2 - FIBER_FRAME_SIZE
    .cfi_offset fs3, FIBER_FRAME_FS3 - FIBER_FRAME_SIZE
    .cfi_offset fs4, FIBER_FRAME_FS4 - FIBER_FRAME_SIZE
    .cfi_offset fs5, FIBER_FRAME_FS5 - FIBER_FRAME_SIZE
    .cfi_offset fs6, FIBER_FRAME_FS6 - FIBER_FRAME_SIZE
    .cfi_offset fs7, FIBER_FRAME_FS7 - FIBER_FRAME_SIZE
    .cfi_offset fs8, FIBER_FRAME_FS8 - FIBER_FRAME_SIZE
    .cfi_offset fs9, FIBER_FRAME_FS9 - FIBER_FRAME_SIZE
    .cfi_offset fs10, FIBER_FRAME_FS10 - FIBER_FRAME_SIZE
    .cfi_offset fs11, FIBER_FRAME_FS11 - FIBER_FRAME_SIZE
    unimp
.Lresume_deleted:
    ld      sp, 0(a0)
    .cfi_def_cfa sp, FIBER_FRAME_SIZE
    call    fiber_fail_on_switch_to_deleted
    unimp
    .cfi_endproc
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber returns where frame.h does not say"
    .endif

    .section .note.GNU-stack, "", @progbits
