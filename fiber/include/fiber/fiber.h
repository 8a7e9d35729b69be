// Fibers: execution contexts that share one thread, each with a stack of its
// own, and that hand control to each other explicitly.
//
// On Windows these are the system's own fiber services. Elsewhere this layer
// provides the same operations under the same names:
//
//   ConvertThreadToFiber  turns the running thread into a fiber and returns
//                         its handle (null if the thread already is one).
//   CreateFiber           makes a fiber with a stack of its own that has not
//                         run yet; null when its stack cannot be mapped.
//                         A stack size of 0 asks for the default.
//   CreateFiberEx         the same, with the bytes to commit at the top of
//                         the stack, the size to reserve, and flags.
//   ConvertThreadToFiberEx
//                         ConvertThreadToFiber with flags.
//   SwitchToFiber         suspends the running fiber where it stands and
//                         resumes the given one where it last left off, or
//                         starts it in its start routine with its parameter.
//   DeleteFiber           releases a fiber that is not running. Its stack
//                         may be kept for the next CreateFiber of the same
//                         size on the thread that deleted it; the thread's
//                         kept stacks are unmapped when it ends.
//
// The one flag, FIBER_FLAG_FLOAT_SWITCH, gives a fiber a floating-point
// control state of its own (rounding, flush-to-zero, precision: MXCSR and the
// x87 control word, FPCR, frm). A switch saves it where the fiber left has the
// flag and loads it where the fiber resumed has it. A fiber without the flag
// runs with whatever state the fiber before it left, and its switches skip
// that work. The plain calls set the flag: a change of rounding mode in one
// fiber then never leaks into another. That differs from 32-bit Windows,
// whose plain fibers do not switch the state.
//
// A handle is an opaque pointer to the fiber's record. The layer keeps every
// record in memory of its own for the life of the process, never on a
// fiber's stack, so a handle still points at its record after DeleteFiber
// or after its thread has ended. Misuse that would otherwise crash or
// corrupt memory writes one line to standard error and ends the process
// with FIBER_FATAL_EXIT_STATUS: a null handle, a switch on a thread that is
// not a fiber, a start routine that returns, DeleteFiber of the running
// fiber, of a fiber that runs on another thread, or of a fiber deleted
// already, and a switch to a deleted fiber or to the fiber of a thread that
// has ended.
//
// Two cases escape those checks. A later CreateFiber or ConvertThreadToFiber
// may take a deleted fiber's record: its old handle then names the new
// fiber, as a reused handle does on Windows, and a switch to it or a
// DeleteFiber through it acts on the new fiber. And a DeleteFiber that races
// with a switch to or from the same fiber on another thread, with nothing
// between them to order the two, can pass the check and corrupt that
// fiber's stack.
//
// The header is C (C11 and later) as well as C++.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#else

// The C headers, as the header is C as well as C++.
#include <stddef.h>  // NOLINT(modernize-deprecated-headers)
#include <stdint.h>  // NOLINT(modernize-deprecated-headers)

// The calling convention of a fiber start routine. Windows names it WINAPI
// (stdcall on 32-bit x86); here it is the platform's default C convention,
// cdecl on 32-bit x86. A program that defines it for itself keeps its own.
#ifndef WINAPI
#define WINAPI
#endif

#define FIBER_FLAG_FLOAT_SWITCH 0x1

// The exit status after a misuse of the layer (EX_SOFTWARE of <sysexits.h>).
#define FIBER_FATAL_EXIT_STATUS 70

#ifdef __cplusplus
extern "C" {
#endif

// The library is built with its own symbols hidden; these are its
// interface, visible to the programs that link it.
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

// NOLINTNEXTLINE(modernize-use-using): C has no alias declaration.
typedef void(WINAPI* FiberStartRoutine)(void* parameter);

void* ConvertThreadToFiber(void* parameter);
void* ConvertThreadToFiberEx(void* parameter, uint32_t flags);
void* CreateFiber(size_t stack_size, FiberStartRoutine start_routine, void* parameter);
// `commit` bytes at the top of the stack are made resident at once, so that
// the fiber takes no page fault there; the rest is committed as it is
// touched. The stack holds at least `commit` bytes; a `reserve` of 0 asks
// for the default size. Null, as for CreateFiber, also for an unknown flag.
void* CreateFiberEx(size_t commit, size_t reserve, uint32_t flags, FiberStartRoutine start_routine,
                    void* parameter);
void SwitchToFiber(void* fiber);
void DeleteFiber(void* fiber);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
