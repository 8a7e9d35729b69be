/*
 * The 64-bit POWER fiber switch, ELFv2 ABI (little-endian): the four
 * versions, the entry of a new fiber and the stub of a deleted one that
 * fiber/src/README.md describes for every CPU. This file says what is
 * POWER's own.
 *
 * SwitchToFiber calls the switch through a pointer (bctrl), so lr holds the
 * return address and r12 the switch's own address. The switch keeps lr and
 * the condition register in the slots that ELFv2 reserves for a callee in
 * its caller's frame, grows the stack by a frame of its own with stdu, which
 * stores the back chain, saves in it what the ABI obliges a callee to
 * preserve, stores the stack pointer (r1) through save_stack_pointer (r3),
 * then loads the one at load_stack_pointer (r4) and takes apart the frame
 * that it finds there, a float fiber's FPSCR with it:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *   0x000   back chain: the caller's stack pointer   stored by stdu
 *   0x008   FPSCR, all 64 bits                       a float fiber's only
 *   0x010   v20                                      128 bits each
 *   0x020   v21
 *    ...
 *   0x0c0   v31
 *   0x0d0   VRSAVE                         32 bits,  then 96 bits unused
 *   0x0e0   r14
 *   0x0e8   r15
 *    ...
 *   0x168   r31
 *   0x170   f14
 *    ...
 *   0x1f8   f31
 *   0x200   the caller's frame, which starts with its header:
 *   0x200     its own back chain
 *   0x208     CR                           32 bits;  cr2 to cr4 are restored
 *   0x210     LR, the resume address
 *   0x218     its TOC pointer save slot, not the switch's
 *   0x220   the rest of the suspended code's own frames
 *
 * ELFv2 wants r1 16-byte aligned at all times, and stvx and lvx need the
 * vector slots so aligned. The caller's r1 is, and 0x200 bytes keep it so.
 * Every fiber's frame has this one shape; in a plain fiber's frame the
 * FPSCR slot holds nothing that is read. The 288 bytes below r1 that ELFv2
 * protects from signal handlers would not hold the frame, and they are of
 * no use to it either: the frame is allocated before anything is stored in
 * it, so the switch stores nothing below r1.
 *
 * FPSCR holds the rounding mode, the non-IEEE mode and the exception enable
 * bits, which ELFv2 has a callee preserve, beside the exception flags, which
 * it does not. A float fiber's switch moves FPSCR whole (mtfsf with L=1),
 * flags and decimal rounding mode included, as RISC-V's moves fcsr. Loading
 * the enable bits alone would not be safe: where the thread traps enabled
 * exceptions (feenableexcept turns that on with prctl), an enable bit
 * loaded over a flag that another fiber raised traps at once, in the
 * switch. Moved whole, FPSCR comes back to each float fiber as it left it.
 * A plain fiber runs with the FPSCR that the fiber before it left. Whether
 * an enabled exception traps at all is the thread's, not the fiber's
 * (MSR[FE0,FE1], set by the kernel).
 *
 * What the switch does not save, besides what README.md lists:
 *   - r0, r3 to r12, f0 to f13, v0 to v19, cr0, cr1, cr5 to cr7, ctr and
 *     xer, which a caller saves. Of the VSX registers vs0 to vs31, whose left halves are f0
 *     to f31, only those halves of vs14 to vs31 are the callee's to keep;
 *     vs32 to vs63 are v0 to v31.
 *   - r2, the TOC pointer: the caller reloads it from its own frame after
 *     a call through a pointer, as ELFv2 has it do, since the callee may
 *     lie in another module with a TOC of its own. So the resumed code
 *     finds its r2 in its frame, and the switch, which reads no data of its
 *     own through the TOC, neither needs nor sets it. For the same reason
 *     GCC does not make the call a tail jump: it has r2 to reload after it.
 *   - r13, the thread pointer.
 *   - VSCR, the vector status and control register: its saturation bit
 *     is a sticky flag, and its non-Java mode bit a mode that nothing in C
 *     or C++ sets; fibers share both.
 *
 * VRSAVE is the 32-bit register in which code may note which vector
 * registers it uses. ELFv2 reserves it for the system, and Linux decides
 * nothing by it; it is moved all the same, as the C library's setjmp moves
 * it, so that whatever a fiber keeps there stays its own.
 *
 * The switch has one entry point. ELFv2 gives a function a global entry,
 * which sets r2 from r12 for code that reaches data through the TOC, and a
 * local one after it (.localentry); the switch reaches no data through the
 * TOC, so the two coincide.
 *
 * Resuming returns with `blr` through lr as restored, which pairs the pop of
 * the link stack with the push of the caller's bctrl. A `bctr` would skip
 * that pop and leave the entry for a later return of the resumed fiber to
 * mispredict on.
 *
 * In the CFI, lr and cr2 to cr4 lie in the caller's frame, at fixed
 * offsets from the CFA, and the CFA is r1 + FIBER_FRAME_SIZE from the stdu
 * to the addi that gives the frame back. r3 is said to keep its value, as
 * it does: gdb takes every register that a callee may clobber for lost in
 * the caller's frame, and where the caller is fiber_asm_resume_deleted,
 * whose CFI finds the left fiber's frame through r3, gdb would otherwise
 * find no frame beyond the switch, nor step through it.
 */

#include "frame.h"

    .abiversion 2
    .text

.macro FIBER_SWITCH left, resumed
    .p2align 4
    .globl  fiber_asm_switch_\left\()_to_\resumed
    .hidden fiber_asm_switch_\left\()_to_\resumed
    .type   fiber_asm_switch_\left\()_to_\resumed, @function
fiber_asm_switch_\left\()_to_\resumed:
    .cfi_startproc
    .cfi_same_value %r3
    mflr    %r0
    mfcr    %r12
    std     %r0, FIBER_CALLER_RESUME_ADDRESS(%r1)
    .cfi_rel_offset lr, FIBER_CALLER_RESUME_ADDRESS
    stw     %r12, FIBER_CALLER_CR(%r1)
    .cfi_rel_offset cr2, FIBER_CALLER_CR
    .cfi_rel_offset cr3, FIBER_CALLER_CR
    .cfi_rel_offset cr4, FIBER_CALLER_CR
    stdu    %r1, -FIBER_FRAME_SIZE(%r1)
    .cfi_adjust_cfa_offset FIBER_FRAME_SIZE
    std     %r14, FIBER_FRAME_R14(%r1)
    .cfi_rel_offset %r14, FIBER_FRAME_R14
    std     %r15, FIBER_FRAME_R15(%r1)
    .cfi_rel_offset %r15, FIBER_FRAME_R15
    std     %r16, FIBER_FRAME_R16(%r1)
    .cfi_rel_offset %r16, FIBER_FRAME_R16
    std     %r17, FIBER_FRAME_R17(%r1)
    .cfi_rel_offset %r17, FIBER_FRAME_R17
    std     %r18, FIBER_FRAME_R18(%r1)
    .cfi_rel_offset %r18, FIBER_FRAME_R18
    std     %r19, FIBER_FRAME_R19(%r1)
    .cfi_rel_offset %r19, FIBER_FRAME_R19
    std     %r20, FIBER_FRAME_R20(%r1)
    .cfi_rel_offset %r20, FIBER_FRAME_R20
    std     %r21, FIBER_FRAME_R21(%r1)
    .cfi_rel_offset %r21, FIBER_FRAME_R21
    std     %r22, FIBER_FRAME_R22(%r1)
    .cfi_rel_offset %r22, FIBER_FRAME_R22
    std     %r23, FIBER_FRAME_R23(%r1)
    .cfi_rel_offset %r23, FIBER_FRAME_R23
    std     %r24, FIBER_FRAME_R24(%r1)
    .cfi_rel_offset %r24, FIBER_FRAME_R24
    std     %r25, FIBER_FRAME_R25(%r1)
    .cfi_rel_offset %r25, FIBER_FRAME_R25
    std     %r26, FIBER_FRAME_R26(%r1)
    .cfi_rel_offset %r26, FIBER_FRAME_R26
    std     %r27, FIBER_FRAME_R27(%r1)
    .cfi_rel_offset %r27, FIBER_FRAME_R27
    std     %r28, FIBER_FRAME_R28(%r1)
    .cfi_rel_offset %r28, FIBER_FRAME_R28
    std     %r29, FIBER_FRAME_R29(%r1)
    .cfi_rel_offset %r29, FIBER_FRAME_R29
    std     %r30, FIBER_FRAME_R30(%r1)
    .cfi_rel_offset %r30, FIBER_FRAME_R30
    std     %r31, FIBER_FRAME_R31(%r1)
    .cfi_rel_offset %r31, FIBER_FRAME_R31
    stfd    %f14, FIBER_FRAME_F14(%r1)
    .cfi_rel_offset %f14, FIBER_FRAME_F14
    stfd    %f15, FIBER_FRAME_F15(%r1)
    .cfi_rel_offset %f15, FIBER_FRAME_F15
    stfd    %f16, FIBER_FRAME_F16(%r1)
    .cfi_rel_offset %f16, FIBER_FRAME_F16
    stfd    %f17, FIBER_FRAME_F17(%r1)
    .cfi_rel_offset %f17, FIBER_FRAME_F17
    stfd    %f18, FIBER_FRAME_F18(%r1)
    .cfi_rel_offset %f18, FIBER_FRAME_F18
    stfd    %f19, FIBER_FRAME_F19(%r1)
    .cfi_rel_offset %f19, FIBER_FRAME_F19
    stfd    %f20, FIBER_FRAME_F20(%r1)
    .cfi_rel_offset %f20, FIBER_FRAME_F20
    stfd    %f21, FIBER_FRAME_F21(%r1)
    .cfi_rel_offset %f21, FIBER_FRAME_F21
    stfd    %f22, FIBER_FRAME_F22(%r1)
    .cfi_rel_offset %f22, FIBER_FRAME_F22
    stfd    %f23, FIBER_FRAME_F23(%r1)
    .cfi_rel_offset %f23, FIBER_FRAME_F23
    stfd    %f24, FIBER_FRAME_F24(%r1)
    .cfi_rel_offset %f24, FIBER_FRAME_F24
    stfd    %f25, FIBER_FRAME_F25(%r1)
    .cfi_rel_offset %f25, FIBER_FRAME_F25
    stfd    %f26, FIBER_FRAME_F26(%r1)
    .cfi_rel_offset %f26, FIBER_FRAME_F26
    stfd    %f27, FIBER_FRAME_F27(%r1)
    .cfi_rel_offset %f27, FIBER_FRAME_F27
    stfd    %f28, FIBER_FRAME_F28(%r1)
    .cfi_rel_offset %f28, FIBER_FRAME_F28
    stfd    %f29, FIBER_FRAME_F29(%r1)
    .cfi_rel_offset %f29, FIBER_FRAME_F29
    stfd    %f30, FIBER_FRAME_F30(%r1)
    .cfi_rel_offset %f30, FIBER_FRAME_F30
    stfd    %f31, FIBER_FRAME_F31(%r1)
    .cfi_rel_offset %f31, FIBER_FRAME_F31
    /* stvx takes no offset, only an index register: r0 here. */
    li      %r0, FIBER_FRAME_V20
    stvx    %v20, %r1, %r0
    .cfi_rel_offset %v20, FIBER_FRAME_V20
    li      %r0, FIBER_FRAME_V21
    stvx    %v21, %r1, %r0
    .cfi_rel_offset %v21, FIBER_FRAME_V21
    li      %r0, FIBER_FRAME_V22
    stvx    %v22, %r1, %r0
    .cfi_rel_offset %v22, FIBER_FRAME_V22
    li      %r0, FIBER_FRAME_V23
    stvx    %v23, %r1, %r0
    .cfi_rel_offset %v23, FIBER_FRAME_V23
    li      %r0, FIBER_FRAME_V24
    stvx    %v24, %r1, %r0
    .cfi_rel_offset %v24, FIBER_FRAME_V24
    li      %r0, FIBER_FRAME_V25
    stvx    %v25, %r1, %r0
    .cfi_rel_offset %v25, FIBER_FRAME_V25
    li      %r0, FIBER_FRAME_V26
    stvx    %v26, %r1, %r0
    .cfi_rel_offset %v26, FIBER_FRAME_V26
    li      %r0, FIBER_FRAME_V27
    stvx    %v27, %r1, %r0
    .cfi_rel_offset %v27, FIBER_FRAME_V27
    li      %r0, FIBER_FRAME_V28
    stvx    %v28, %r1, %r0
    .cfi_rel_offset %v28, FIBER_FRAME_V28
    li      %r0, FIBER_FRAME_V29
    stvx    %v29, %r1, %r0
    .cfi_rel_offset %v29, FIBER_FRAME_V29
    li      %r0, FIBER_FRAME_V30
    stvx    %v30, %r1, %r0
    .cfi_rel_offset %v30, FIBER_FRAME_V30
    li      %r0, FIBER_FRAME_V31
    stvx    %v31, %r1, %r0
    .cfi_rel_offset %v31, FIBER_FRAME_V31
    mfvrsave %r0
    stw     %r0, FIBER_FRAME_VRSAVE(%r1)
    .cfi_rel_offset vrsave, FIBER_FRAME_VRSAVE
.ifc \left, float
    mffs    %f0
    stfd    %f0, FIBER_FRAME_FPSCR(%r1)
.endif

    /* The switch: from here on r1 is the other fiber's. */
    std     %r1, 0(%r3)
    ld      %r1, 0(%r4)

.ifc \resumed, float
    lfd     %f0, FIBER_FRAME_FPSCR(%r1)
    /* All 64 bits (L=1), in one piece. */
    mtfsf   0xff, %f0, 1, 0
.endif
    lwz     %r0, FIBER_FRAME_VRSAVE(%r1)
    mtvrsave %r0
    li      %r0, FIBER_FRAME_V20
    lvx     %v20, %r1, %r0
    li      %r0, FIBER_FRAME_V21
    lvx     %v21, %r1, %r0
    li      %r0, FIBER_FRAME_V22
    lvx     %v22, %r1, %r0
    li      %r0, FIBER_FRAME_V23
    lvx     %v23, %r1, %r0
    li      %r0, FIBER_FRAME_V24
    lvx     %v24, %r1, %r0
    li      %r0, FIBER_FRAME_V25
    lvx     %v25, %r1, %r0
    li      %r0, FIBER_FRAME_V26
    lvx     %v26, %r1, %r0
    li      %r0, FIBER_FRAME_V27
    lvx     %v27, %r1, %r0
    li      %r0, FIBER_FRAME_V28
    lvx     %v28, %r1, %r0
    li      %r0, FIBER_FRAME_V29
    lvx     %v29, %r1, %r0
    li      %r0, FIBER_FRAME_V30
    lvx     %v30, %r1, %r0
    li      %r0, FIBER_FRAME_V31
    lvx     %v31, %r1, %r0
    lfd     %f14, FIBER_FRAME_F14(%r1)
    lfd     %f15, FIBER_FRAME_F15(%r1)
    lfd     %f16, FIBER_FRAME_F16(%r1)
    lfd     %f17, FIBER_FRAME_F17(%r1)
    lfd     %f18, FIBER_FRAME_F18(%r1)
    lfd     %f19, FIBER_FRAME_F19(%r1)
    lfd     %f20, FIBER_FRAME_F20(%r1)
    lfd     %f21, FIBER_FRAME_F21(%r1)
    lfd     %f22, FIBER_FRAME_F22(%r1)
    lfd     %f23, FIBER_FRAME_F23(%r1)
    lfd     %f24, FIBER_FRAME_F24(%r1)
    lfd     %f25, FIBER_FRAME_F25(%r1)
    lfd     %f26, FIBER_FRAME_F26(%r1)
    lfd     %f27, FIBER_FRAME_F27(%r1)
    lfd     %f28, FIBER_FRAME_F28(%r1)
    lfd     %f29, FIBER_FRAME_F29(%r1)
    lfd     %f30, FIBER_FRAME_F30(%r1)
    lfd     %f31, FIBER_FRAME_F31(%r1)
    ld      %r14, FIBER_FRAME_R14(%r1)
    ld      %r15, FIBER_FRAME_R15(%r1)
    ld      %r16, FIBER_FRAME_R16(%r1)
    ld      %r17, FIBER_FRAME_R17(%r1)
    ld      %r18, FIBER_FRAME_R18(%r1)
    ld      %r19, FIBER_FRAME_R19(%r1)
    ld      %r20, FIBER_FRAME_R20(%r1)
    ld      %r21, FIBER_FRAME_R21(%r1)
    ld      %r22, FIBER_FRAME_R22(%r1)
    ld      %r23, FIBER_FRAME_R23(%r1)
    ld      %r24, FIBER_FRAME_R24(%r1)
    ld      %r25, FIBER_FRAME_R25(%r1)
    ld      %r26, FIBER_FRAME_R26(%r1)
    ld      %r27, FIBER_FRAME_R27(%r1)
    ld      %r28, FIBER_FRAME_R28(%r1)
    ld      %r29, FIBER_FRAME_R29(%r1)
    ld      %r30, FIBER_FRAME_R30(%r1)
    ld      %r31, FIBER_FRAME_R31(%r1)
    addi    %r1, %r1, FIBER_FRAME_SIZE
    .cfi_adjust_cfa_offset -FIBER_FRAME_SIZE
    .cfi_restore %r14
    .cfi_restore %r15
    .cfi_restore %r16
    .cfi_restore %r17
    .cfi_restore %r18
    .cfi_restore %r19
    .cfi_restore %r20
    .cfi_restore %r21
    .cfi_restore %r22
    .cfi_restore %r23
    .cfi_restore %r24
    .cfi_restore %r25
    .cfi_restore %r26
    .cfi_restore %r27
    .cfi_restore %r28
    .cfi_restore %r29
    .cfi_restore %r30
    .cfi_restore %r31
    .cfi_restore %f14
    .cfi_restore %f15
    .cfi_restore %f16
    .cfi_restore %f17
    .cfi_restore %f18
    .cfi_restore %f19
    .cfi_restore %f20
    .cfi_restore %f21
    .cfi_restore %f22
    .cfi_restore %f23
    .cfi_restore %f24
    .cfi_restore %f25
    .cfi_restore %f26
    .cfi_restore %f27
    .cfi_restore %f28
    .cfi_restore %f29
    .cfi_restore %f30
    .cfi_restore %f31
    .cfi_restore %v20
    .cfi_restore %v21
    .cfi_restore %v22
    .cfi_restore %v23
    .cfi_restore %v24
    .cfi_restore %v25
    .cfi_restore %v26
    .cfi_restore %v27
    .cfi_restore %v28
    .cfi_restore %v29
    .cfi_restore %v30
    .cfi_restore %v31
    .cfi_restore vrsave
    ld      %r0, FIBER_CALLER_RESUME_ADDRESS(%r1)
    lwz     %r12, FIBER_CALLER_CR(%r1)
    mtlr    %r0
    .cfi_restore lr
    /* One field at a time: mtocrf moves a single field fast, where mtcrf
       with several is serialised. */
    mtocrf  0x20, %r12
    .cfi_restore cr2
    mtocrf  0x10, %r12
    .cfi_restore cr3
    mtocrf  0x08, %r12
    .cfi_restore cr4
    blr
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
 *   r14  the entry function        r15  its argument
 *   r16  fiber_fail_on_return_of_start_routine
 *   r31  0, for code that keeps a frame pointer there
 * and, above it, at the top of the fiber's stack, the header of this
 * routine's own frame: r1 now points at it, 16-byte aligned, its back
 * chain 0, which ends back-chain walks, and its LR slot free for the entry
 * function to keep its return address in, as a callee does. trap is the
 * trap after the failure's call.
 *
 * Each call goes to the function's global entry point with r12 holding its
 * address, as ELFv2 has a call through a pointer do, so that the function
 * sets its own r2 from r12. bctrl is the call through ctr. The failure, too,
 * is called through a pointer, which the frame brought: a direct call would
 * enter it with r2 as the entry function left it, not this library's.
 */
    .p2align 4
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, @function
    .globl  fiber_asm_entry_resume
    .hidden fiber_asm_entry_resume
fiber_asm_entry:
    .cfi_startproc
    .cfi_undefined lr
    nop
fiber_asm_entry_resume:
    mr      %r3, %r15
    mr      %r12, %r14
    mtctr   %r12
    bctrl
    mr      %r12, %r16
    mtctr   %r12
    bctrl
    trap
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber returns to, past the trap (README.md):
 * the deleted frame has the header of a caller's frame above it, whose LR
 * lies here. 0(r3) is the left fiber's frame, and above it the header of
 * SwitchToFiber's frame, with the switch's return address in its LR slot.
 *
 * The call is made as ELFv2 has any call made. A frame of the minimum size,
 * the 32-byte header, goes below the left fiber's frame, with stdu, so that
 * the back chain goes on through it, and so that the routine called keeps
 * its caller's lr and cr in this header's slots, not over v20 of the frame
 * that the walk reads. The routine lies in this library and is hidden, so
 * `bl` reaches its local entry point directly, which expects r2 to hold the
 * library's TOC pointer already. The r2 found here is the one SwitchToFiber
 * had, which is the library's only while SwitchToFiber reads something
 * through the TOC: a function that reads nothing there keeps its caller's,
 * from whatever module. So the stub sets r2 itself, as a global entry point
 * does from its own address, here the address that `bcl 20,31` gives, the
 * form of the call that leaves the CPU's prediction of returns alone. The
 * nop after the call is where the linker puts the reload of r2 for a call
 * that it routes through a stub of its own, as after any call the compiler
 * makes.
 *
 * Until r1 is back on the left fiber's frame, the CFA is
 * 0(r3) + FIBER_FRAME_SIZE (DW_OP_breg3 0, DW_OP_deref, DW_OP_plus_uconst
 * with the size as a two-byte ULEB128). Every frame is a multiple of 16
 * bytes, so r1 stays 16-byte aligned.
 */
    .p2align 4
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, @function
fiber_asm_resume_deleted:
    .cfi_startproc
    .cfi_escape 0x0f, 6, 0x73, 0, 0x06, 0x23, (FIBER_FRAME_SIZE & 0x7f) | 0x80, FIBER_FRAME_SIZE >> 7
    .cfi_offset lr, FIBER_CALLER_RESUME_ADDRESS
    .cfi_offset cr2, FIBER_CALLER_CR
    .cfi_offset cr3, FIBER_CALLER_CR
    .cfi_offset cr4, FIBER_CALLER_CR
    .cfi_offset %r14, FIBER_FRAME_R14 - FIBER_FRAME_SIZE
    .cfi_offset %r15, FIBER_FRAME_R15 - FIBER_FRAME_SIZE
    .cfi_offset %r16, FIBER_FRAME_R16 - FIBER_FRAME_SIZE
    .cfi_offset %r17, FIBER_FRAME_R17 - FIBER_FRAME_SIZE
    .cfi_offset %r18, FIBER_FRAME_R18 - FIBER_FRAME_SIZE
    .cfi_offset %r19, FIBER_FRAME_R19 - FIBER_FRAME_SIZE
    .cfi_offset %r20, FIBER_FRAME_R20 - FIBER_FRAME_SIZE
    .cfi_offset %r21, FIBER_FRAME_R21 - FIBER_FRAME_SIZE
    .cfi_offset %r22, FIBER_FRAME_R22 - FIBER_FRAME_SIZE
    .cfi_offset %r23, FIBER_FRAME_R23 - FIBER_FRAME_SIZE
    .cfi_offset %r24, FIBER_FRAME_R24 - FIBER_FRAME_SIZE
    .cfi_offset %r25, FIBER_FRAME_R25 - FIBER_FRAME_SIZE
    .cfi_offset %r26, FIBER_FRAME_R26 - FIBER_FRAME_SIZE
    .cfi_offset %r27, FIBER_FRAME_R27 - FIBER_FRAME_SIZE
    .cfi_offset %r28, FIBER_FRAME_R28 - FIBER_FRAME_SIZE
    .cfi_offset %r29, FIBER_FRAME_R29 - FIBER_FRAME_SIZE
    .cfi_offset %r30, FIBER_FRAME_R30 - FIBER_FRAME_SIZE
    .cfi_offset %r31, FIBER_FRAME_R31 - FIBER_FRAME_SIZE
    .cfi_offset %f14, FIBER_FRAME_F14 - FIBER_FRAME_SIZE
    .cfi_offset %f15, FIBER_FRAME_F15 - FIBER_FRAME_SIZE
    .cfi_offset %f16, FIBER_FRAME_F16 - FIBER_FRAME_SIZE
    .cfi_offset %f17, FIBER_FRAME_F17 - FIBER_FRAME_SIZE
    .cfi_offset %f18, FIBER_FRAME_F18 - FIBER_FRAME_SIZE
    .cfi_offset %f19, FIBER_FRAME_F19 - FIBER_FRAME_SIZE
    .cfi_offset %f20, FIBER_FRAME_F20 - FIBER_FRAME_SIZE
    .cfi_offset %f21, FIBER_FRAME_F21 - FIBER_FRAME_SIZE
    .cfi_offset %f22, FIBER_FRAME_F22 - FIBER_FRAME_SIZE
    .cfi_offset %f23, FIBER_FRAME_F23 - FIBER_FRAME_SIZE
    .cfi_offset %f24, FIBER_FRAME_F24 - FIBER_FRAME_SIZE
    .cfi_offset %f25, FIBER_FRAME_F25 - FIBER_FRAME_SIZE
    .cfi_offset %f26, FIBER_FRAME_F26 - FIBER_FRAME_SIZE
    .cfi_offset %f27, FIBER_FRAME_F27 - FIBER_FRAME_SIZE
    .cfi_offset %f28, FIBER_FRAME_F28 - FIBER_FRAME_SIZE
    .cfi_offset %f29, FIBER_FRAME_F29 - FIBER_FRAME_SIZE
    .cfi_offset %f30, FIBER_FRAME_F30 - FIBER_FRAME_SIZE
    .cfi_offset %f31, FIBER_FRAME_F31 - FIBER_FRAME_SIZE
    .cfi_offset %v20, FIBER_FRAME_V20 - FIBER_FRAME_SIZE
    .cfi_offset %v21, FIBER_FRAME_V21 - FIBER_FRAME_SIZE
    .cfi_offset %v22, FIBER_FRAME_V22 - FIBER_FRAME_SIZE
    .cfi_offset %v23, FIBER_FRAME_V23 - FIBER_FRAME_SIZE
    .cfi_offset %v24, FIBER_FRAME_V24 - FIBER_FRAME_SIZE
    .cfi_offset %v25, FIBER_FRAME_V25 - FIBER_FRAME_SIZE
    .cfi_offset %v26, FIBER_FRAME_V26 - FIBER_FRAME_SIZE
    .cfi_offset %v27, FIBER_FRAME_V27 - FIBER_FRAME_SIZE
    .cfi_offset %v28, FIBER_FRAME_V28 - FIBER_FRAME_SIZE
    .cfi_offset %v29, FIBER_FRAME_V29 - FIBER_FRAME_SIZE
    .cfi_offset %v30, FIBER_FRAME_V30 - FIBER_FRAME_SIZE
    .cfi_offset %v31, FIBER_FRAME_V31 - FIBER_FRAME_SIZE
    .cfi_offset vrsave, FIBER_FRAME_VRSAVE - FIBER_FRAME_SIZE
    trap
.Lresume_deleted:
    ld      %r1, 0(%r3)
    .cfi_def_cfa %r1, FIBER_FRAME_SIZE
    stdu    %r1, -FIBER_CALLER_SIZE(%r1)
    .cfi_adjust_cfa_offset FIBER_CALLER_SIZE
    bcl     20, 31, .Ltoc_base
.Ltoc_base:
    mflr    %r12
    addis   %r2, %r12, (.TOC. - .Ltoc_base)@ha
    addi    %r2, %r2, (.TOC. - .Ltoc_base)@l
    bl      fiber_fail_on_switch_to_deleted
    nop
    trap
    .cfi_endproc
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber returns where frame.h does not say"
    .endif

    .section .note.GNU-stack, "", @progbits
