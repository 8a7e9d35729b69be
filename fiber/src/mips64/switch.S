/*
 * The MIPS64 fiber switch, n64 calling convention (64-bit floating-point
 * registers, FR=1): the four versions, the entry of a new fiber and the
 * stub of a deleted one that fiber/src/README.md describes for every CPU.
 * This file says what is MIPS64's own.
 *
 * The caller's `jalr` has left its return address in ra and the stack as it
 * was. The switch grows the stack by a frame, saves in it ra and what the
 * ABI obliges a callee to preserve, stores the stack pointer through
 * save_stack_pointer (a0), then loads the one at load_stack_pointer (a1) and
 * takes apart the frame that it finds there, a float fiber's FCSR with it:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *    0x00   ra                             the resume address
 *    0x08   s0
 *    0x10   s1
 *    0x18   s2
 *    0x20   s3
 *    0x28   s4
 *    0x30   s5
 *    0x38   s6
 *    0x40   s7
 *    0x48   s8                             the frame pointer
 *    0x50   gp                             the global pointer
 *    0x58   f24                            all 64 bits
 *    0x60   f25
 *    0x68   f26
 *    0x70   f27
 *    0x78   f28
 *    0x80   f29
 *    0x88   f30
 *    0x90   f31
 *    0x98   FCSR                           32 bits, then 32 bits unused;
 *                                          a float fiber's only
 *    0xa0   the suspended code's own frames
 *
 * The ABI wants sp 16-byte aligned at every call. A call pushes nothing, so
 * sp is aligned on entry here, and 0xa0 bytes, a multiple of 16, keep it so
 * for the frame and for the fiber resumed. The callee-saved registers fill
 * 0x98 bytes, so the slot for FCSR lies in what the alignment adds anyway:
 * every fiber's frame has one shape, and a plain fiber's switch moves sp
 * by as much as a float fiber's. n64 has a callee keep all of f24 to f31
 * (o32 and n32 keep even-numbered ones from f20 on), and gp, which o32
 * leaves to the caller.
 *
 * gp: code that follows the abicalls convention, as Linux code does, finds
 * its global offset table through gp, which a routine that uses it computes
 * on entry from its own address in t9, and gives back to its caller as it
 * found it. Another fiber's code may run with another gp, of another module,
 * so the switch keeps each fiber's. The switch itself touches no global
 * data and needs no gp of its own.
 *
 * FCSR holds the modes (the rounding mode, flush-to-zero FS, the exception
 * enables) and, beside them, the exception flags and the causes of the last
 * instruction. The modes are part of what a float fiber keeps, and the
 * flags come at no cost: a float fiber's switch moves FCSR whole, as the C
 * library's swapcontext does, so each float fiber keeps its own flags as
 * well (README.md). The rest moves along: the condition codes, which no
 * code reads across a call, and the causes, which never match an enable
 * once an instruction has completed, so that the load raises no exception.
 * A plain fiber runs with the FCSR that the fiber before it left.
 *
 * What the switch does not save, besides what README.md lists:
 *   - v0, v1, a0 to a7, t0 to t3, t8, t9, at, hi, lo and f0 to f23, which a
 *     caller saves.
 *   - k0 and k1, which belong to the kernel.
 *   - UserLocal, read by rdhwr, the thread pointer.
 *   - The wider parts of the MSA vector registers, where the CPU has them:
 *     an ordinary call such as this one clobbers them.
 *
 * Delay slots: the instruction after a jump runs before the jump lands.
 * Each routine is assembled `noreorder`, so that the assembler neither
 * moves an instruction into a delay slot nor fills one with a nop of its
 * own: what stands after a jump is its delay slot, as written, and each is
 * marked. `nomacro` keeps each line one instruction.
 *
 * Resuming returns with `jr ra` as restored, which the CPU predicts as a
 * return, paired with the call that led here. A jump through another
 * register would skip that pop and leave the entry for a later return of the
 * resumed fiber to mispredict on.
 *
 * In the CFI the assembler knows the floating-point registers by their
 * DWARF numbers alone, 32 + n for fn. The delay slot of the closing `jr` pops the frame as the jump
 * lands, so up to and including the delay slot the frame is still there,
 * as the CFI says.
 */

#include "frame.h"

#if _MIPS_SIM != _ABI64 || _MIPS_FPSET != 32
#error "this switch serves the n64 ABI with 64-bit floating-point registers; build FIBER_BACKEND=ucontext"
#endif

    .text

.macro FIBER_SWITCH left, resumed
    .p2align 3
    .globl  fiber_asm_switch_\left\()_to_\resumed
    .hidden fiber_asm_switch_\left\()_to_\resumed
    .type   fiber_asm_switch_\left\()_to_\resumed, @function
fiber_asm_switch_\left\()_to_\resumed:
    .cfi_startproc
    .set    noreorder
    .set    nomacro
    daddiu  $sp, $sp, -FIBER_FRAME_SIZE
    .cfi_adjust_cfa_offset FIBER_FRAME_SIZE
    sd      $ra, FIBER_FRAME_RESUME_ADDRESS($sp)
    .cfi_rel_offset $ra, FIBER_FRAME_RESUME_ADDRESS
    sd      $s0, FIBER_FRAME_S0($sp)
    .cfi_rel_offset $s0, FIBER_FRAME_S0
    sd      $s1, FIBER_FRAME_S1($sp)
    .cfi_rel_offset $s1, FIBER_FRAME_S1
    sd      $s2, FIBER_FRAME_S2($sp)
    .cfi_rel_offset $s2, FIBER_FRAME_S2
    sd      $s3, FIBER_FRAME_S3($sp)
    .cfi_rel_offset $s3, FIBER_FRAME_S3
    sd      $s4, FIBER_FRAME_S4($sp)
    .cfi_rel_offset $s4, FIBER_FRAME_S4
    sd      $s5, FIBER_FRAME_S5($sp)
    .cfi_rel_offset $s5, FIBER_FRAME_S5
    sd      $s6, FIBER_FRAME_S6($sp)
    .cfi_rel_offset $s6, FIBER_FRAME_S6
    sd      $s7, FIBER_FRAME_S7($sp)
    .cfi_rel_offset $s7, FIBER_FRAME_S7
    sd      $s8, FIBER_FRAME_S8($sp)
    .cfi_rel_offset $s8, FIBER_FRAME_S8
    sd      $gp, FIBER_FRAME_GP($sp)
    .cfi_rel_offset $gp, FIBER_FRAME_GP
    sdc1    $f24, FIBER_FRAME_F24($sp)
    .cfi_rel_offset 56, FIBER_FRAME_F24  /* f24 */
    sdc1    $f25, FIBER_FRAME_F25($sp)
    .cfi_rel_offset 57, FIBER_FRAME_F25  /* f25 */
    sdc1    $f26, FIBER_FRAME_F26($sp)
    .cfi_rel_offset 58, FIBER_FRAME_F26  /* f26 */
    sdc1    $f27, FIBER_FRAME_F27($sp)
    .cfi_rel_offset 59, FIBER_FRAME_F27  /* f27 */
    sdc1    $f28, FIBER_FRAME_F28($sp)
    .cfi_rel_offset 60, FIBER_FRAME_F28  /* f28 */
    sdc1    $f29, FIBER_FRAME_F29($sp)
    .cfi_rel_offset 61, FIBER_FRAME_F29  /* f29 */
    sdc1    $f30, FIBER_FRAME_F30($sp)
    .cfi_rel_offset 62, FIBER_FRAME_F30  /* f30 */
    sdc1    $f31, FIBER_FRAME_F31($sp)
    .cfi_rel_offset 63, FIBER_FRAME_F31  /* f31 */
.ifc \left, float
    cfc1    $t0, $31
    sw      $t0, FIBER_FRAME_FCSR($sp)
.endif

    /* The switch: from here on sp is the other fiber's. Its frame has the
       same shape, so the CFI above describes it as well. */
    sd      $sp, 0($a0)
    ld      $sp, 0($a1)

.ifc \resumed, float
    lw      $t0, FIBER_FRAME_FCSR($sp)
    ctc1    $t0, $31
.endif
    ld      $ra, FIBER_FRAME_RESUME_ADDRESS($sp)
    ld      $s0, FIBER_FRAME_S0($sp)
    ld      $s1, FIBER_FRAME_S1($sp)
    ld      $s2, FIBER_FRAME_S2($sp)
    ld      $s3, FIBER_FRAME_S3($sp)
    ld      $s4, FIBER_FRAME_S4($sp)
    ld      $s5, FIBER_FRAME_S5($sp)
    ld      $s6, FIBER_FRAME_S6($sp)
    ld      $s7, FIBER_FRAME_S7($sp)
    ld      $s8, FIBER_FRAME_S8($sp)
    ld      $gp, FIBER_FRAME_GP($sp)
    ldc1    $f24, FIBER_FRAME_F24($sp)
    ldc1    $f25, FIBER_FRAME_F25($sp)
    ldc1    $f26, FIBER_FRAME_F26($sp)
    ldc1    $f27, FIBER_FRAME_F27($sp)
    ldc1    $f28, FIBER_FRAME_F28($sp)
    ldc1    $f29, FIBER_FRAME_F29($sp)
    ldc1    $f30, FIBER_FRAME_F30($sp)
    ldc1    $f31, FIBER_FRAME_F31($sp)
    .cfi_restore $ra
    .cfi_restore $s0
    .cfi_restore $s1
    .cfi_restore $s2
    .cfi_restore $s3
    .cfi_restore $s4
    .cfi_restore $s5
    .cfi_restore $s6
    .cfi_restore $s7
    .cfi_restore $s8
    .cfi_restore $gp
    .cfi_restore 56  /* f24 */
    .cfi_restore 57  /* f25 */
    .cfi_restore 58  /* f26 */
    .cfi_restore 59  /* f27 */
    .cfi_restore 60  /* f28 */
    .cfi_restore 61  /* f29 */
    .cfi_restore 62  /* f30 */
    .cfi_restore 63  /* f31 */
    jr      $ra
    /* The delay slot: pops the frame as the jump lands. */
    daddiu  $sp, $sp, FIBER_FRAME_SIZE
    .set    macro
    .set    reorder
    .cfi_endproc
    .size   fiber_asm_switch_\left\()_to_\resumed, .-fiber_asm_switch_\left\()_to_\resumed
.endm

    FIBER_SWITCH float, float
    FIBER_SWITCH float, plain
    FIBER_SWITCH plain, float
    FIBER_SWITCH plain, plain

/*
 * Where the first switch into a new fiber returns to, past the nop, as
 * README.md says. The fiber's first frame (context.h) holds
 *   s0  the entry function         s1  its argument
 *   s2  fiber_fail_on_return_of_start_routine
 *   s8  0
 *   gp  its creator's
 * and lies so that sp is now the top of the fiber's stack, 16-byte
 * aligned. The call below therefore enters the function with the alignment
 * the ABI requires. Each call goes through t9, as abicalls code calls any
 * routine: the function computes its gp from t9. So the failure's address,
 * too, comes in the frame: this routine has no gp of its own to find it
 * with. `break` is the trap after the failure's call, past its delay
 * slot.
 */
    .p2align 3
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, @function
    .globl  fiber_asm_entry_resume
    .hidden fiber_asm_entry_resume
fiber_asm_entry:
    .cfi_startproc
    .cfi_undefined $ra
    .set    noreorder
    .set    nomacro
    nop
fiber_asm_entry_resume:
    move    $t9, $s0
    jalr    $t9
    /* The delay slot: the argument, in place before the entry function
       runs. */
    move    $a0, $s1
    move    $t9, $s2
    jalr    $t9
    /* The delay slot, with nothing to do. */
    nop
    break
    .set    macro
    .set    reorder
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber returns to, past the break (README.md),
 * with `jr ra`: ra holds .Lresume_deleted. 0(a0) is the left fiber's frame.
 *
 * The call is an abicalls call, as the compiler makes it in the
 * position-independent code of the layer: the callee's address comes from
 * the global offset table, and goes in t9, from which the callee computes
 * its own gp. Reading the table takes this module's gp, and the switch has
 * loaded the deleted frame's, which holds nothing: this computes it from
 * its own address, which ra holds, and the distance from there to the
 * table's base, which the linker fills in (%gp_rel), as .cpsetup would from
 * t9 on a function's entry.
 *
 * Until sp is back on the left fiber's frame, the CFA is
 * 0(a0) + FIBER_FRAME_SIZE (DW_OP_breg4 0, DW_OP_deref, DW_OP_plus_uconst
 * with the size as a two-byte ULEB128). The load of sp comes first, and
 * not in the delay slot of the call: once the call is made, a0 is the
 * callee's to change, and an unwinder that reaches this frame finds the
 * CFA through sp.
 *
 * Every frame is a multiple of 16 bytes, so sp is aligned for the call.
 */
    .p2align 3
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, @function
fiber_asm_resume_deleted:
    .cfi_startproc
    .cfi_escape 0x0f, 6, 0x74, 0, 0x06, 0x23, (FIBER_FRAME_SIZE & 0x7f) | 0x80, FIBER_FRAME_SIZE >> 7
    .cfi_offset $ra, FIBER_FRAME_RESUME_ADDRESS - FIBER_FRAME_SIZE
    .cfi_offset $s0, FIBER_FRAME_S0 - FIBER_FRAME_SIZE
    .cfi_offset $s1, FIBER_FRAME_S1 - FIBER_FRAME_SIZE
    .cfi_offset $s2, FIBER_FRAME_S2 - FIBER_FRAME_SIZE
    .cfi_offset $s3, FIBER_FRAME_S3 - FIBER_FRAME_SIZE
    .cfi_offset $s4, FIBER_FRAME_S4 - FIBER_FRAME_SIZE
    .cfi_offset $s5, FIBER_FRAME_S5 - FIBER_FRAME_SIZE
    .cfi_offset $s6, FIBER_FRAME_S6 - FIBER_FRAME_SIZE
    .cfi_offset $s7, FIBER_FRAME_S7 - FIBER_FRAME_SIZE
    .cfi_offset $s8, FIBER_FRAME_S8 - FIBER_FRAME_SIZE
    .cfi_offset $gp, FIBER_FRAME_GP - FIBER_FRAME_SIZE
    .cfi_offset 56, FIBER_FRAME_F24 - FIBER_FRAME_SIZE  /* f24 */
    .cfi_offset 57, FIBER_FRAME_F25 - FIBER_FRAME_SIZE  /* f25 */
    .cfi_offset 58, FIBER_FRAME_F26 - FIBER_FRAME_SIZE  /* f26 */
    .cfi_offset 59, FIBER_FRAME_F27 - FIBER_FRAME_SIZE  /* f27 */
    .cfi_offset 60, FIBER_FRAME_F28 - FIBER_FRAME_SIZE  /* f28 */
    .cfi_offset 61, FIBER_FRAME_F29 - FIBER_FRAME_SIZE  /* f29 */
    .cfi_offset 62, FIBER_FRAME_F30 - FIBER_FRAME_SIZE  /* f30 */
    .cfi_offset 63, FIBER_FRAME_F31 - FIBER_FRAME_SIZE  /* f31 */
    .set    noreorder
    .set    nomacro
    break
.Lresume_deleted:
    ld      $sp, 0($a0)
    .cfi_def_cfa $sp, FIBER_FRAME_SIZE
    lui     $gp, %hi(%neg(%gp_rel(.Lresume_deleted)))
    daddu   $gp, $gp, $ra
    daddiu  $gp, $gp, %lo(%neg(%gp_rel(.Lresume_deleted)))
    ld      $t9, %got_disp(fiber_fail_on_switch_to_deleted)($gp)
    jalr    $t9
    /* The delay slot: nothing is left to do before the call. */
    nop
    break
    .set    macro
    .set    reorder
    .cfi_endproc
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber returns where frame.h does not say"
    .endif

    .section .note.GNU-stack, "", @progbits
