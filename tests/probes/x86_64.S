/*
 * Register probes for the fiber tests, x86-64 System V (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[6], uintptr_t found[6]);
 *
 * Plants six values in rbx, rbp, r12, r13, r14 and r15, calls
 * call(argument), and stores what those registers hold afterwards in found,
 * in the same order. Its own caller's registers are kept.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns rsp as it was just before the call, which the ABI wants 16-byte
 * aligned.
 */

    .text

    .p2align 4
    .globl  probe_callee_saved
    .type   probe_callee_saved, @function
probe_callee_saved:
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    /* Six pushes after the return address: 8 more bytes align the call. */
    pushq   %rcx
    movq    %rdi, %rax
    movq    %rsi, %rdi
    movq    0x00(%rdx), %rbx
    movq    0x08(%rdx), %rbp
    movq    0x10(%rdx), %r12
    movq    0x18(%rdx), %r13
    movq    0x20(%rdx), %r14
    movq    0x28(%rdx), %r15
    call    *%rax
    popq    %rcx
    movq    %rbx, 0x00(%rcx)
    movq    %rbp, 0x08(%rcx)
    movq    %r12, 0x10(%rcx)
    movq    %r13, 0x18(%rcx)
    movq    %r14, 0x20(%rcx)
    movq    %r15, 0x28(%rcx)
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 4
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, @function
stack_pointer_before_call:
    leaq    8(%rsp), %rax
    ret
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    .section .note.GNU-stack, "", @progbits
