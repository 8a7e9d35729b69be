/*
 * Register probes for the fiber tests, i386 System V (see probes.h).
 *
 *   void probe_callee_saved(void (*call)(void*), void* argument,
 *                           const uintptr_t planted[4], uintptr_t found[4]);
 *
 * Plants four values in ebx, esi, edi and ebp, calls call(argument), and
 * stores what those registers hold afterwards in found, in the same order.
 * No x87 or vector register is callee-saved. Its own caller's registers
 * are kept.
 *
 *   uintptr_t stack_pointer_before_call(void);
 *
 * Returns esp as it was just before the call, which the ABI wants 16-byte
 * aligned.
 */

    .text

    .p2align 4
    .globl  probe_callee_saved
    .type   probe_callee_saved, @function
probe_callee_saved:
    pushl   %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    /* The arguments lie above the four pushes and the return address. */
    movl    20(%esp), %eax
    movl    24(%esp), %ecx
    movl    28(%esp), %edx
    movl    0x00(%edx), %ebx
    movl    0x04(%edx), %esi
    movl    0x08(%edx), %edi
    movl    0x0c(%edx), %ebp
    /* Four pushes after the return address: 8 more bytes and the argument
       align the call. */
    subl    $8, %esp
    pushl   %ecx
    call    *%eax
    addl    $12, %esp
    movl    32(%esp), %ecx
    movl    %ebx, 0x00(%ecx)
    movl    %esi, 0x04(%ecx)
    movl    %edi, 0x08(%ecx)
    movl    %ebp, 0x0c(%ecx)
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    ret
    .size   probe_callee_saved, .-probe_callee_saved

    .p2align 4
    .globl  stack_pointer_before_call
    .type   stack_pointer_before_call, @function
stack_pointer_before_call:
    leal    4(%esp), %eax
    ret
    .size   stack_pointer_before_call, .-stack_pointer_before_call

    .section .note.GNU-stack, "", @progbits
