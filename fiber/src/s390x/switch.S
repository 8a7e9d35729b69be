/*
 * The IBM Z (s390x, z/Architecture) fiber switch, the 64-bit ELF ABI for
 * Linux: the four versions, the entry of a new fiber and the stub of a
 * deleted one that fiber/src/README.md describes for every CPU. This file
 * says what is IBM Z's own.
 *
 * The caller has left its return address in r14, and, as the ABI has every
 * caller do, 160 bytes at its stack pointer (r15) for the callee: the
 * register save area. The switch stores r6 to r15 there with one stmg, as
 * any function's prologue does, grows the stack by a frame of its own for
 * f8 to f15 and the FPC modes, stores the stack pointer through
 * save_stack_pointer (r2), then loads the one at load_stack_pointer (r3)
 * and takes apart the frame that it finds there, the general registers
 * last, with one lmg that restores the caller's r15 with them. A float
 * fiber's FPC modes move with the frame:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *    0x00   f8                             the left halves of v8 to v15
 *    0x08   f9
 *     ...
 *    0x38   f15
 *    0x40   FPC                            32 bits,  then 32 bits unused;
 *                                          a float fiber's only
 *    0x48   the caller's register save area, the bottom of its frame:
 *    0x48     back chain                   unused: see below
 *    0x50     reserved
 *    0x58     r2 to r5                     the callee's to use, unused here
 *    0x78     r6
 *     ...
 *    0xb0     r13
 *    0xb8     r14, the resume address
 *    0xc0     r15, the caller's stack pointer
 *    0xc8     f0, f2, f4, f6               the callee's to use, unused here
 *    0xe8   the rest of the suspended code's own frames
 *
 * The ABI wants r15 8-byte aligned, and 0x48 bytes keep it so. Every
 * fiber's frame has this one shape; in a plain fiber's frame the FPC slot
 * holds nothing that is read. The ABI has no red zone: a signal handler may
 * start right below r15, so the frame is allocated before anything is
 * stored in it.
 *
 * No back chain: Linux code keeps none (-mno-backchain), and unwinders read
 * the CFI. A new fiber's first frame (first_frame.h) has one that is
 * zero, so that a walk by back chain ends there all the same.
 *
 * The FPC holds, byte by byte, the IEEE exception masks, the exception
 * flags, the data-exception code (DXC) and the binary and decimal rounding
 * modes. The ABI has a callee preserve the masks and the rounding modes and
 * leaves the flags and the DXC volatile, and a float fiber's switch keeps
 * that line: the masks and rounding modes travel with the fiber, the flags
 * and the DXC stay the thread's, as the flags do in FPSR on AArch64 and in
 * the x87 status word. The DXC is the code of the last data exception the
 * thread took, which the kernel hands to a SIGFPE handler, and the flags
 * record what the thread raised: state of the thread's events, not modes of
 * a fiber. Loading the FPC whole would cost nothing more, but would give a
 * resumed fiber flags and a DXC from before it left. So the switch stores
 * the modes alone and, on resuming, merges them with the flags and the DXC
 * of the FPC as it finds it. A mask set over a flag already raised traps
 * nothing: on Z an exception traps when an instruction raises it, so
 * loading masks can never trap in the switch.
 *
 * What the switch does not save, besides what README.md lists:
 *   - r0 to r5, f0 to f7 and the vector registers, v0 to v7, v16 to v31
 *     and the right halves of v8 to v15, which a caller saves.
 *   - The access registers: a0 and a1 hold the thread pointer; the
 *     compiler uses no others.
 *
 * Resuming returns with `br %r14`, through the return address that lmg
 * restored. IBM Z has no landing pads to keep, nor a property note to emit.
 *
 * The CFA on IBM Z is the caller's r15 plus the 160 bytes of its save
 * area, so the save area's slots lie at fixed offsets below the CFA, as
 * .cfi_rel_offset gives them from r15 at the entry. The DWARF register
 * numbers of the floating-point registers follow the ABI's order (f0, f2,
 * f4, f6, f1, f3, ...), which the assembler's %f names do not: the CFI
 * gives the numbers, each with its register. r2 is said to keep its value,
 * as it does: gdb takes every register that a callee may clobber for lost
 * in the caller's frame, and where the caller is fiber_asm_resume_deleted,
 * whose CFI finds the left fiber's frame through r2, gdb would otherwise
 * find no frame beyond the switch, nor step through it.
 */

#include "frame.h"

    .text

.macro FIBER_SWITCH left, resumed
    .p2align 3
    .globl  fiber_asm_switch_\left\()_to_\resumed
    .hidden fiber_asm_switch_\left\()_to_\resumed
    .type   fiber_asm_switch_\left\()_to_\resumed, @function
fiber_asm_switch_\left\()_to_\resumed:
    .cfi_startproc
    .cfi_same_value %r2
    stmg    %r6, %r15, FIBER_SAVE_AREA_R6(%r15)
    .cfi_rel_offset %r6, FIBER_SAVE_AREA_R6
    .cfi_rel_offset %r7, FIBER_SAVE_AREA_R7
    .cfi_rel_offset %r8, FIBER_SAVE_AREA_R8
    .cfi_rel_offset %r9, FIBER_SAVE_AREA_R9
    .cfi_rel_offset %r10, FIBER_SAVE_AREA_R10
    .cfi_rel_offset %r11, FIBER_SAVE_AREA_R11
    .cfi_rel_offset %r12, FIBER_SAVE_AREA_R12
    .cfi_rel_offset %r13, FIBER_SAVE_AREA_R13
    .cfi_rel_offset %r14, FIBER_SAVE_AREA_RESUME_ADDRESS
    .cfi_rel_offset %r15, FIBER_SAVE_AREA_R15
    lay     %r15, -FIBER_FRAME_SIZE(%r15)
    .cfi_adjust_cfa_offset FIBER_FRAME_SIZE
    std     %f8, FIBER_FRAME_F8(%r15)
    .cfi_rel_offset 24, FIBER_FRAME_F8        /* f8 */
    std     %f9, FIBER_FRAME_F9(%r15)
    .cfi_rel_offset 28, FIBER_FRAME_F9        /* f9 */
    std     %f10, FIBER_FRAME_F10(%r15)
    .cfi_rel_offset 25, FIBER_FRAME_F10        /* f10 */
    std     %f11, FIBER_FRAME_F11(%r15)
    .cfi_rel_offset 29, FIBER_FRAME_F11        /* f11 */
    std     %f12, FIBER_FRAME_F12(%r15)
    .cfi_rel_offset 26, FIBER_FRAME_F12        /* f12 */
    std     %f13, FIBER_FRAME_F13(%r15)
    .cfi_rel_offset 30, FIBER_FRAME_F13        /* f13 */
    std     %f14, FIBER_FRAME_F14(%r15)
    .cfi_rel_offset 27, FIBER_FRAME_F14        /* f14 */
    std     %f15, FIBER_FRAME_F15(%r15)
    .cfi_rel_offset 31, FIBER_FRAME_F15        /* f15 */
.ifc \left, float
    efpc    %r0
    nilf    %r0, FIBER_FPC_MODES
    st      %r0, FIBER_FRAME_FPC(%r15)
.endif

    /* The switch: from here on r15 is the other fiber's. */
    stg     %r15, 0(%r2)
    lg      %r15, 0(%r3)

.ifc \resumed, float
    efpc    %r0
    nilf    %r0, FIBER_FPC_SHARED
    o       %r0, FIBER_FRAME_FPC(%r15)
    sfpc    %r0
.endif
    ld      %f8, FIBER_FRAME_F8(%r15)
    ld      %f9, FIBER_FRAME_F9(%r15)
    ld      %f10, FIBER_FRAME_F10(%r15)
    ld      %f11, FIBER_FRAME_F11(%r15)
    ld      %f12, FIBER_FRAME_F12(%r15)
    ld      %f13, FIBER_FRAME_F13(%r15)
    ld      %f14, FIBER_FRAME_F14(%r15)
    ld      %f15, FIBER_FRAME_F15(%r15)
    /* r15 last of all, and the frame given back with it. */
    lmg     %r6, %r15, FIBER_FRAME_SIZE + FIBER_SAVE_AREA_R6(%r15)
    .cfi_adjust_cfa_offset -FIBER_FRAME_SIZE
    .cfi_restore %r6
    .cfi_restore %r7
    .cfi_restore %r8
    .cfi_restore %r9
    .cfi_restore %r10
    .cfi_restore %r11
    .cfi_restore %r12
    .cfi_restore %r13
    .cfi_restore %r14
    .cfi_restore %r15
    .cfi_restore 24        /* f8 */
    .cfi_restore 28        /* f9 */
    .cfi_restore 25        /* f10 */
    .cfi_restore 29        /* f11 */
    .cfi_restore 26        /* f12 */
    .cfi_restore 30        /* f13 */
    .cfi_restore 27        /* f14 */
    .cfi_restore 31        /* f15 */
    br      %r14
    .cfi_endproc
    .size   fiber_asm_switch_\left\()_to_\resumed, .-fiber_asm_switch_\left\()_to_\resumed
.endm

    FIBER_SWITCH float, float
    FIBER_SWITCH float, plain
    FIBER_SWITCH plain, float
    FIBER_SWITCH plain, plain

/* stmg and lmg move r6 to r15 to and from consecutive slots. */
    .if FIBER_SAVE_AREA_R15 - FIBER_SAVE_AREA_R6 != 9 * 8
    .error "the save area's slots for r6 to r15 are not consecutive in frame.h"
    .endif

/*
 * Where the first switch into a new fiber returns to, past the nop, as
 * README.md says. The fiber's first frame (context.h) holds
 *   r6   the entry function        r7   its argument
 *   r11  0, for code that keeps a frame pointer there
 * and, above it, at the top of the fiber's stack, the register save area
 * that this routine provides for the entry function as a caller must: the
 * switch's lmg has left r15 pointing at it, 8-byte aligned, its back chain
 * 0, and it serves the next call as well. The trap after the failure's
 * call is `j .+2`, which jumps into its own second half, no instruction,
 * as GCC's trap does.
 */
    .p2align 3
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, @function
    .globl  fiber_asm_entry_resume
    .hidden fiber_asm_entry_resume
fiber_asm_entry:
    .cfi_startproc
    .cfi_undefined %r14
    nopr
fiber_asm_entry_resume:
    lgr     %r2, %r7
    basr    %r14, %r6
    brasl   %r14, fiber_fail_on_return_of_start_routine
    j       .+2
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber returns to, past the trap (README.md):
 * the deleted frame has a register save area above it whose r14 lies here
 * and whose r15 is the save area itself. 0(r2) is the left fiber's frame,
 * and above it the save area of SwitchToFiber's frame, with the left
 * fiber's r6 to r15.
 *
 * The call is made as the ABI has any call made: with 160 bytes at r15 for
 * the routine called to save its registers in, taken below the left
 * fiber's frame, so that the routine's stmg lands there and not on f14,
 * f15 and the save area that the walk reads. The area's first word, the
 * back chain, gets the stack pointer from before, as in code that keeps a
 * back chain (-mbackchain): nothing on Linux reads it, but it then says
 * where the frame above lies rather than holding whatever the stack held.
 * The routine lies in this library and is hidden: brasl reaches it
 * relative to the instruction, with no PLT and no GOT pointer, which the
 * routine sets up itself where it needs one.
 *
 * Until r15 is back on the left fiber's frame, the CFA is
 * 0(r2) + FIBER_FRAME_SIZE + the 160 bytes of the save area (DW_OP_breg2
 * 0, DW_OP_deref, DW_OP_plus_uconst with the sum as a two-byte ULEB128).
 * Every frame is a multiple of 8 bytes, so r15 stays 8-byte aligned. The
 * trap is `j .+2`, as in fiber_asm_entry.
 */
    .p2align 3
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, @function
fiber_asm_resume_deleted:
    .cfi_startproc
    .cfi_escape 0x0f, 6, 0x72, 0, 0x06, 0x23, ((FIBER_FRAME_SIZE + FIBER_SAVE_AREA_SIZE) & 0x7f) | 0x80, (FIBER_FRAME_SIZE + FIBER_SAVE_AREA_SIZE) >> 7
    .cfi_offset %r6, FIBER_SAVE_AREA_R6 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r7, FIBER_SAVE_AREA_R7 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r8, FIBER_SAVE_AREA_R8 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r9, FIBER_SAVE_AREA_R9 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r10, FIBER_SAVE_AREA_R10 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r11, FIBER_SAVE_AREA_R11 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r12, FIBER_SAVE_AREA_R12 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r13, FIBER_SAVE_AREA_R13 - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r14, FIBER_SAVE_AREA_RESUME_ADDRESS - FIBER_SAVE_AREA_SIZE
    .cfi_offset %r15, FIBER_SAVE_AREA_R15 - FIBER_SAVE_AREA_SIZE
    .cfi_offset 24, FIBER_FRAME_F8 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE        /* f8 */
    .cfi_offset 28, FIBER_FRAME_F9 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE        /* f9 */
    .cfi_offset 25, FIBER_FRAME_F10 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE       /* f10 */
    .cfi_offset 29, FIBER_FRAME_F11 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE       /* f11 */
    .cfi_offset 26, FIBER_FRAME_F12 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE       /* f12 */
    .cfi_offset 30, FIBER_FRAME_F13 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE       /* f13 */
    .cfi_offset 27, FIBER_FRAME_F14 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE       /* f14 */
    .cfi_offset 31, FIBER_FRAME_F15 - FIBER_FRAME_SIZE - FIBER_SAVE_AREA_SIZE       /* f15 */
    j       .+2
.Lresume_deleted:
    lg      %r15, 0(%r2)
    .cfi_def_cfa %r15, FIBER_FRAME_SIZE + FIBER_SAVE_AREA_SIZE
    lgr     %r1, %r15
    lay     %r15, -FIBER_SAVE_AREA_SIZE(%r15)
    .cfi_adjust_cfa_offset FIBER_SAVE_AREA_SIZE
    stg     %r1, FIBER_SAVE_AREA_BACK_CHAIN(%r15)
    brasl   %r14, fiber_fail_on_switch_to_deleted
    j       .+2
    .cfi_endproc
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber returns where frame.h does not say"
    .endif

    .section .note.GNU-stack, "", @progbits
