/*
 * The AArch64 fiber switch, AAPCS64: the four versions, the entry of a new
 * fiber and the stub of a deleted one that fiber/src/README.md describes
 * for every CPU. This file says what is AArch64's own.
 *
 * The caller's `bl` has put its return address in x30. The switch signs it,
 * grows the stack by a frame, saves in it what the ABI obliges a callee to
 * preserve, stores the stack pointer through save_stack_pointer (x0), then
 * loads the one at load_stack_pointer (x1) and takes apart the frame that it
 * finds there, a float fiber's FPCR with it:
 *
 *   offset  contents                                 (frame.h)
 *   ------  ----------------------------------------
 *    0x00   x29, the frame pointer
 *    0x08   x30, the resume address                  signed
 *    0x10   x19
 *    0x18   x20
 *    0x20   x21
 *    0x28   x22
 *    0x30   x23
 *    0x38   x24
 *    0x40   x25
 *    0x48   x26
 *    0x50   x27
 *    0x58   x28
 *    0x60   d8, the low 64 bits of v8
 *    0x68   d9
 *    0x70   d10
 *    0x78   d11
 *    0x80   d12
 *    0x88   d13
 *    0x90   d14
 *    0x98   d15
 *    0xa0   FPCR                                     a float fiber's only
 *    0xa8   unused; keeps the frame a multiple of 16 bytes
 *    0xb0   the suspended code's own frames
 *
 * sp must be 16-byte aligned wherever it addresses memory, and Linux has the
 * CPU check that. A call leaves sp as its caller had it, aligned, and the
 * frame is a multiple of 16 bytes, so sp stays aligned throughout.
 * Every fiber's frame has this one shape; in a plain fiber's frame the FPCR
 * slot holds nothing that is read. The slot costs no instruction, as the
 * switch moves sp by the frame's size in any case. It cannot go below sp
 * instead: AAPCS64 has no red zone, and a signal handler may write anywhere
 * below sp.
 *
 * What the switch does not save, besides what README.md lists:
 *   - x0 to x18, v0 to v7, v16 to v31 and the upper 64 bits of v8 to v15,
 *     which a caller saves. (x18, the platform register, is one more
 *     temporary on Linux.)
 *   - The rest of the SVE state (the registers' upper parts, the
 *     predicates): an ordinary call such as this one clobbers it. SME state
 *     is not saved: no fiber switches with streaming mode or ZA on.
 *   - FPSR, the cumulative exception flags, which fibers share.
 *   - TPIDR_EL0, the thread pointer.
 *
 * Pointer authentication: the resume address goes to memory signed, as the
 * compiler signs every return address it saves (-mbranch-protection).
 * paciasp signs x30 against sp as the caller had it; resuming restores
 * exactly that sp, against which autiasp checks the address before `ret`.
 * An address overwritten while its fiber was suspended fails the check and
 * the return faults. A new fiber's first frame never passed through
 * paciasp, so set_resume_address() in context.h signs its resume address the
 * same way; without that, the first switch into a fiber would authenticate
 * an address that was never signed. On a CPU without pointer
 * authentication these instructions are hints that do nothing.
 *
 * Branch target identification: resuming returns with `ret`, which BTI does
 * not check. A `br` would not do: the resume address follows a `bl`, and the
 * compiler puts no landing pad there. Each version starts with `bti c`, the
 * pad for a `blr` and for a `br` through x16 or x17, which is how the
 * compiler makes the indirect tail call that enters the switch.
 *
 * .cfi_negate_ra_state tells unwinders where the return address is signed.
 */

#include "frame.h"

    .text

.macro FIBER_SWITCH left, resumed
    .p2align 4
    .globl  fiber_asm_switch_\left\()_to_\resumed
    .hidden fiber_asm_switch_\left\()_to_\resumed
    .type   fiber_asm_switch_\left\()_to_\resumed, %function
fiber_asm_switch_\left\()_to_\resumed:
    .cfi_startproc
    bti     c
    paciasp
    .cfi_negate_ra_state
    stp     x29, x30, [sp, #-FIBER_FRAME_SIZE]!
    .cfi_adjust_cfa_offset FIBER_FRAME_SIZE
    .cfi_rel_offset x29, FIBER_FRAME_X29
    .cfi_rel_offset x30, FIBER_FRAME_RESUME_ADDRESS
    stp     x19, x20, [sp, #FIBER_FRAME_X19]
    .cfi_rel_offset x19, FIBER_FRAME_X19
    .cfi_rel_offset x20, FIBER_FRAME_X20
    stp     x21, x22, [sp, #FIBER_FRAME_X21]
    .cfi_rel_offset x21, FIBER_FRAME_X21
    .cfi_rel_offset x22, FIBER_FRAME_X22
    stp     x23, x24, [sp, #FIBER_FRAME_X23]
    .cfi_rel_offset x23, FIBER_FRAME_X23
    .cfi_rel_offset x24, FIBER_FRAME_X24
    stp     x25, x26, [sp, #FIBER_FRAME_X25]
    .cfi_rel_offset x25, FIBER_FRAME_X25
    .cfi_rel_offset x26, FIBER_FRAME_X26
    stp     x27, x28, [sp, #FIBER_FRAME_X27]
    .cfi_rel_offset x27, FIBER_FRAME_X27
    .cfi_rel_offset x28, FIBER_FRAME_X28
    stp     d8, d9, [sp, #FIBER_FRAME_D8]
    .cfi_rel_offset d8, FIBER_FRAME_D8
    .cfi_rel_offset d9, FIBER_FRAME_D9
    stp     d10, d11, [sp, #FIBER_FRAME_D10]
    .cfi_rel_offset d10, FIBER_FRAME_D10
    .cfi_rel_offset d11, FIBER_FRAME_D11
    stp     d12, d13, [sp, #FIBER_FRAME_D12]
    .cfi_rel_offset d12, FIBER_FRAME_D12
    .cfi_rel_offset d13, FIBER_FRAME_D13
    stp     d14, d15, [sp, #FIBER_FRAME_D14]
    .cfi_rel_offset d14, FIBER_FRAME_D14
    .cfi_rel_offset d15, FIBER_FRAME_D15
.ifc \left, float
    mrs     x9, fpcr
    str     x9, [sp, #FIBER_FRAME_FPCR]
.endif

    /* The switch: from here on sp is the other fiber's. Its frame has the
       same shape, so the CFI above describes it as well. sp can be neither
       stored nor loaded directly, hence x9. */
    mov     x9, sp
    str     x9, [x0]
    ldr     x9, [x1]
    mov     sp, x9

.ifc \resumed, float
    ldr     x9, [sp, #FIBER_FRAME_FPCR]
    msr     fpcr, x9
.endif
    ldp     d8, d9, [sp, #FIBER_FRAME_D8]
    ldp     d10, d11, [sp, #FIBER_FRAME_D10]
    ldp     d12, d13, [sp, #FIBER_FRAME_D12]
    ldp     d14, d15, [sp, #FIBER_FRAME_D14]
    ldp     x19, x20, [sp, #FIBER_FRAME_X19]
    ldp     x21, x22, [sp, #FIBER_FRAME_X21]
    ldp     x23, x24, [sp, #FIBER_FRAME_X23]
    ldp     x25, x26, [sp, #FIBER_FRAME_X25]
    ldp     x27, x28, [sp, #FIBER_FRAME_X27]
    ldp     x29, x30, [sp], #FIBER_FRAME_SIZE
    .cfi_adjust_cfa_offset -FIBER_FRAME_SIZE
    .cfi_same_value d8
    .cfi_same_value d9
    .cfi_same_value d10
    .cfi_same_value d11
    .cfi_same_value d12
    .cfi_same_value d13
    .cfi_same_value d14
    .cfi_same_value d15
    .cfi_same_value x19
    .cfi_same_value x20
    .cfi_same_value x21
    .cfi_same_value x22
    .cfi_same_value x23
    .cfi_same_value x24
    .cfi_same_value x25
    .cfi_same_value x26
    .cfi_same_value x27
    .cfi_same_value x28
    .cfi_same_value x29
    .cfi_same_value x30
    autiasp
    .cfi_negate_ra_state
    ret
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
 *   x19  the entry function        x20  its argument
 *   x29  0
 * at the top of the fiber's stack, so that sp is now that top, 16-byte
 * aligned for the call below. udf is the trap after the failure's call.
 * Only the switch's `ret` comes here, so there is no landing pad; the entry
 * function has its own for the `blr`.
 */
    .p2align 4
    .globl  fiber_asm_entry
    .hidden fiber_asm_entry
    .type   fiber_asm_entry, %function
    .globl  fiber_asm_entry_resume
    .hidden fiber_asm_entry_resume
fiber_asm_entry:
    .cfi_startproc
    .cfi_undefined x30
    nop
fiber_asm_entry_resume:
    mov     x0, x20
    blr     x19
    bl      fiber_fail_on_return_of_start_routine
    udf     #0
    .cfi_endproc
    .size   fiber_asm_entry, .-fiber_asm_entry

/*
 * Where a switch to a deleted fiber returns to, past the udf (README.md).
 * The deleted frame's resume address is signed against the sp just above
 * it, so the switch authenticates it as any other. [x0] is the left fiber's
 * frame; the CFA is [x0] + FIBER_FRAME_SIZE (DW_OP_breg0 0, DW_OP_deref,
 * DW_OP_plus_uconst with the size as a two-byte ULEB128) until sp is back
 * on it. The frame's x30 is signed, hence .cfi_negate_ra_state.
 *
 * Every frame is a multiple of 16 bytes, so sp is aligned for the call.
 * Only the switch's `ret` comes here, which BTI does not check, so there
 * is no landing pad.
 */
    .p2align 4
    .globl  fiber_asm_resume_deleted
    .hidden fiber_asm_resume_deleted
    .type   fiber_asm_resume_deleted, %function
fiber_asm_resume_deleted:
    .cfi_startproc
    .cfi_escape 0x0f, 6, 0x70, 0, 0x06, 0x23, (FIBER_FRAME_SIZE & 0x7f) | 0x80, FIBER_FRAME_SIZE >> 7
    .cfi_negate_ra_state
    .cfi_offset x29, FIBER_FRAME_X29 - FIBER_FRAME_SIZE
    .cfi_offset x30, FIBER_FRAME_RESUME_ADDRESS - FIBER_FRAME_SIZE
    .cfi_offset x19, FIBER_FRAME_X19 - FIBER_FRAME_SIZE
    .cfi_offset x20, FIBER_FRAME_X20 - FIBER_FRAME_SIZE
    .cfi_offset x21, FIBER_FRAME_X21 - FIBER_FRAME_SIZE
    .cfi_offset x22, FIBER_FRAME_X22 - FIBER_FRAME_SIZE
    .cfi_offset x23, FIBER_FRAME_X23 - FIBER_FRAME_SIZE
    .cfi_offset x24, FIBER_FRAME_X24 - FIBER_FRAME_SIZE
    .cfi_offset x25, FIBER_FRAME_X25 - FIBER_FRAME_SIZE
    .cfi_offset x26, FIBER_FRAME_X26 - FIBER_FRAME_SIZE
    .cfi_offset x27, FIBER_FRAME_X27 - FIBER_FRAME_SIZE
    .cfi_offset x28, FIBER_FRAME_X28 - FIBER_FRAME_SIZE
    .cfi_offset d8, FIBER_FRAME_D8 - FIBER_FRAME_SIZE
    .cfi_offset d9, FIBER_FRAME_D9 - FIBER_FRAME_SIZE
    .cfi_offset d10, FIBER_FRAME_D10 - FIBER_FRAME_SIZE
    .cfi_offset d11, FIBER_FRAME_D11 - FIBER_FRAME_SIZE
    .cfi_offset d12, FIBER_FRAME_D12 - FIBER_FRAME_SIZE
    .cfi_offset d13, FIBER_FRAME_D13 - FIBER_FRAME_SIZE
    .cfi_offset d14, FIBER_FRAME_D14 - FIBER_FRAME_SIZE
    .cfi_offset d15, FIBER_FRAME_D15 - FIBER_FRAME_SIZE
    udf     #0
.Lresume_deleted:
    ldr     x9, [x0]
    mov     sp, x9
    .cfi_def_cfa sp, FIBER_FRAME_SIZE
    bl      fiber_fail_on_switch_to_deleted
    udf     #0
    .cfi_endproc
    .size   fiber_asm_resume_deleted, .-fiber_asm_resume_deleted

    .if .Lresume_deleted - fiber_asm_resume_deleted != FIBER_DELETED_RESUME_OFFSET
    .error "the switch to a deleted fiber returns where frame.h does not say"
    .endif

/*
 * The code above is fit for branch target identification and pointer
 * authentication, and this note says so. The linker gives the executable a
 * claim only where every object it links makes it, and the loader guards
 * the executable's pages with BTI only where the executable claims it.
 */
    .section .note.gnu.property, "a", @note
    .p2align 3
    .long   4                   /* the size of the owner's name */
    .long   16                  /* the size of the property that follows */
    .long   5                   /* NT_GNU_PROPERTY_TYPE_0 */
    .asciz  "GNU"
    .long   0xc0000000          /* GNU_PROPERTY_AARCH64_FEATURE_1_AND */
    .long   4                   /* the size of its value */
    .long   3                   /* BTI (bit 0) and PAC (bit 1) */
    .long   0                   /* padding to 8 bytes */

    .section .note.GNU-stack, "", @progbits
