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
//   SwitchToFiber         suspends the running fiber where it stands and
//                         resumes the given one where it last left off, or
//                         starts it in its start routine with its parameter.
//   DeleteFiber           releases a fiber that is not running.
//
// A handle is an opaque pointer. Misuse that would otherwise crash (a null
// handle, a switch on a thread that is not a fiber, a start routine that
// returns) writes one line to standard error and ends the process with
// kFiberFatalExitStatus.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#else

#include <cstddef>

// The calling convention of a fiber start routine. Windows names it WINAPI
// (stdcall on 32-bit x86); here it is the platform's default C convention,
// cdecl on 32-bit x86.
#define WINAPI

using FiberStartRoutine = void(WINAPI*)(void* parameter);

void* ConvertThreadToFiber(void* parameter);
void* CreateFiber(std::size_t stack_size, FiberStartRoutine start_routine, void* parameter);
void SwitchToFiber(void* fiber);
void DeleteFiber(void* fiber);

// The exit status after a misuse of the layer (EX_SOFTWARE of <sysexits.h>).
inline constexpr int kFiberFatalExitStatus = 70;

#endif
