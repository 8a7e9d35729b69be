/*
 * The error report's switch to a stack of its own, AArch64 (AAPCS64):
 *
 *   void console_run_on_stack(void (*routine)(void), void* stack_top);
 *
 * Calls routine (x0) with the stack pointer at stack_top (x1), and returns
 * once it has returned. The report walks the stack from inside the routine,
 * so the walk passes through this frame: its CFI is what leads the unwinder
 * from the other stack back onto the caller's.
 *
 * The caller's `bl` has put its return address in x30. The routine signs
 * it, saves it with x29 in a frame record on the caller's stack, and keeps
 * the caller's stack pointer in x29, which the routine called preserves, as
 * the ABI obliges it to; then it moves sp to stack_top and calls routine
 * there:
 *
 *   the caller's stack                       the other stack
 *   -------------------------------------    ---------------------------------
 *   x29+0x10  the caller's own frames        stack_top        (not written)
 *   x29+0x08  x30, the return address        below            routine's frames
 *             to the caller, signed
 *   x29+0x00  the caller's x29
 *
 * From the moment x29 holds the stack pointer until sp has it back, the CFA
 * is x29+16, wherever sp points: that is all an unwinder needs to find the
 * caller's frame. The frame record is the one the compiler makes, so
 * frame-pointer walkers go through it too.
 *
 * sp must be 16-byte aligned wherever it addresses memory: the frame is 16
 * bytes, and stack_top is 16-byte aligned.
 *
 * What it does not save, and why it need not:
 *   - x19 to x28 and d8 to d15: routine is an ordinary call, and preserves
 *     them.
 *   - Every other register: the compiler treats them as clobbered by any
 *     call, this one included.
 *
 * Pointer authentication: paciasp signs x30 against sp as the caller had
 * it, and autiasp checks it against the same sp, restored, before `ret`, as
 * the compiler does in every function that saves x30 (-mbranch-protection).
 * On a CPU without it these instructions are hints that do nothing.
 *
 * Branch target identification: the entry starts with `bti c`, the landing
 * pad for a `blr`, so that an indirect call may land there as on any
 * function. The `blr` of routine lands on routine's own.
 *
 * The .cfi_ lines emit no code: they tell debuggers and unwinders where the
 * caller's frame and registers are at each instruction, and
 * .cfi_negate_ra_state where the return address is signed.
 */

    .text
    .p2align 2
    .globl  console_run_on_stack
    .hidden console_run_on_stack
    .type   console_run_on_stack, %function
console_run_on_stack:
    .cfi_startproc
    bti     c
    paciasp
    .cfi_negate_ra_state
    stp     x29, x30, [sp, #-16]!
    .cfi_adjust_cfa_offset 16
    .cfi_rel_offset x29, 0
    .cfi_rel_offset x30, 8
    mov     x29, sp
    .cfi_def_cfa_register x29

    /* From here until the return of routine, sp is on the other stack. */
    mov     sp, x1
    blr     x0
    mov     sp, x29

    .cfi_def_cfa_register sp
    ldp     x29, x30, [sp], #16
    .cfi_adjust_cfa_offset -16
    .cfi_restore x29
    .cfi_restore x30
    autiasp
    .cfi_negate_ra_state
    ret
    .cfi_endproc
    .size   console_run_on_stack, .-console_run_on_stack

/*
 * The code above is fit for branch target identification and pointer
 * authentication, and this note says so. The linker gives the executable a
 * claim only where every object it links makes it.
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

    /* The stack stays non-executable for the whole executable. */
    .section .note.GNU-stack, "", @progbits
