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
//   GetCurrentFiber       the running fiber's handle; null on a thread that
//                         is not a fiber.
//   GetFiberData          the running fiber's parameter, the one given to
//                         CreateFiber or ConvertThreadToFiber.
//   IsThreadAFiber        whether the thread has been converted.
//   ConvertFiberToThread  turns the thread's own fiber back into a plain
//                         thread, which may convert again later.
//   FlsAlloc, FlsFree, FlsGetValue, FlsSetValue
//                         fiber-local storage: an index names a slot that
//                         every fiber has, and so does every thread that is
//                         not a fiber. A new index holds null everywhere.
//
// The calls that can fail return null, 0 or FLS_OUT_OF_INDEXES, with the
// reason in errno: EINVAL for an unknown flag, a null start routine, a
// conversion of a thread that already is a fiber (or back, of one that is
// not) and an index that is not allocated; ENOMEM where memory cannot be
// mapped; EAGAIN where the layer cannot arm the clean-up of a thread's end,
// and from FlsAlloc where every index is taken.
//
// Each fiber's stack takes two of the kernel's mappings, the stack and its
// guard page (three with a commit), and the kernel caps a process at
// vm.max_map_count mappings, 65,530 by default: about 32,750 fibers. Past
// that CreateFiber returns null with ENOMEM; a process that needs more
// fibers needs the cap raised (sysctl vm.max_map_count).
//
// The one flag, FIBER_FLAG_FLOAT_SWITCH, gives a fiber a floating-point
// control state of its own (rounding, flush-to-zero, precision): MXCSR and
// the x87 control word on x86, FPCR on AArch64, all of fcsr on RISC-V, FPSCR
// on 32-bit Arm and POWER, FCSR on MIPS, and the FPC's masks and rounding
// modes on IBM Z. Where the switch moves the whole register, the sticky
// exception flags in it go with the fiber too: a float fiber keeps its own
// on RISC-V, 32-bit Arm, POWER and MIPS, and its own SSE flags (MXCSR's) on
// x86; float fibers share the x87 flags, AArch64's (FPSR) and IBM Z's, which
// the ABI leaves to the thread. A switch saves the state where the fiber
// left has the flag and loads it where the fiber resumed has it. A fiber
// without the flag runs with whatever state the fiber before it on the same
// thread left, and its switches skip that work. The plain calls set the
// flag: a change of rounding mode in one fiber then never leaks into
// another. That differs from 32-bit Windows, whose plain fibers do not
// switch the state.
//
// As on Windows, a suspended fiber may be resumed on any thread that is a
// fiber, and deleted from any thread; its stack goes to the cache of the
// thread that deletes it. A fiber that moves must not keep the address of a
// thread-local variable of its own code across a switch, errno's included:
// compilers assume that a function's thread never changes (Windows programs
// meet the same with thread-local storage, which is why FLS exists).
//
// Fiber-local storage has FLS_MAXIMUM_AVAILABLE indexes, all of them the
// program's but 0, which FlsAlloc never returns. A fiber's values take
// memory only from its first FlsSetValue of a value other than null. An
// index's callback runs once for each value other than null that the index
// holds: when its fiber is deleted, on the thread that deletes it; when a
// thread ends, for the values of the fiber it runs (a created one, where the
// thread ends on it through pthread_exit), as Windows' ExitThread, and then
// for the thread's own values (those of a thread that is not a fiber, or of
// the fiber it converted into), which Windows leaves without theirs where
// the thread ends on a created fiber; at exit() or a return from main, after
// the program's atexit handlers and destructors, for the same values of the
// thread that calls it, as Windows' ExitProcess; and for every fiber's and
// every thread's value when the index is freed, on the thread that frees it.
// A value that a callback stores anew as its fiber is deleted or its thread
// ends gets its callback too, in up to four rounds, as POSIX's
// thread-specific data does (Windows makes one pass). A callback must not
// throw: an exception out of one ends the process, as one out of a
// destructor does, with the misuse's line as it reaches the layer, or by
// std::terminate where nothing would catch it. A thread's values stay with
// the fiber it converts into, and with the thread when it converts back.
// None run for the values of suspended fibers or of other threads as the
// process exits, nor for any at _exit or abort. FlsGetValue and FlsSetValue
// touch only the running fiber's values and take no lock; FlsAlloc and
// FlsFree take one, but run the callbacks without it. An index freed while
// another thread sets it is the caller's race: that value may miss its
// callback, and even show in the index's next allocation; but every value
// stored before FlsFree began gets its callback exactly once, even where its
// fiber is being deleted at the same time on another thread.
//
// A handle is an opaque pointer to the fiber's record. The layer keeps every
// record in memory of its own for the life of the process, never on a
// fiber's stack, so a handle still points at its record after DeleteFiber
// or after its thread has ended. Misuse that would otherwise crash or
// corrupt memory writes one line to standard error and ends the process
// with FIBER_FATAL_EXIT_STATUS: a null handle, a switch on a thread that is
// not a fiber, a start routine that returns, DeleteFiber of the running
// fiber, of a fiber that runs on another thread, or of a fiber deleted
// already, a switch to a deleted fiber or to the fiber of a thread that has
// ended or converted back, GetFiberData on a thread that is not a fiber, and
// ConvertFiberToThread on a fiber other than the thread's own.
//
// Two cases escape those checks. A later CreateFiber or ConvertThreadToFiber
// may take a deleted fiber's record: its old handle then names the new
// fiber, as a reused handle does on Windows, and a switch to it or a
// DeleteFiber through it acts on the new fiber. And a DeleteFiber that races
// with a switch to or from the same fiber on another thread, with nothing
// between them to order the two, can pass the check and corrupt that
// fiber's stack.
//
// A third escapes them: a switch to a fiber that is running on another
// thread resumes the fiber where it last left off, on the stack that the
// other thread is using. A fiber's record says whether it runs, which is
// how DeleteFiber tells, but testing that on every switch would add a load,
// a test and a branch to the few instructions of the switch.
//
// In the child of a fork(), only the thread that forked is left, and every
// call works at once: the layer holds its locks across the fork. The fibers
// of the threads that the fork left behind are as they were: one they had
// suspended may be resumed in the child, as a fiber that moves between
// threads is. A switch to the own fiber of such a thread, or to the fiber
// it was running, is a misuse; DeleteFiber frees either, with the callbacks
// of its values, as nothing can run on it any more and the child may want
// its memory. The free records and cached stacks of those threads stay
// unused; an index of fiber-local storage that one was freeing stays taken;
// and a fiber that one was switching away from at the instant of the fork
// may have been left half saved, the caller's race, as a DeleteFiber racing
// a switch is.
//
// What else differs from Windows: WINAPI is the platform's C convention;
// BOOL results are int and DWORD ones uint32_t; errno, not GetLastError,
// says why a call failed; GetCurrentFiber and GetFiberData are functions,
// not macros that read the thread's block (and GetCurrentFiber is null, not
// garbage, on a thread that is not a fiber); ConvertFiberToThread of a
// created fiber, whose data Windows frees as it runs, is a misuse.
// docs/fiber-api.md has the whole table, and each call a manual page.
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

// What FlsAlloc returns when every index is taken, and how many there are.
#define FLS_OUT_OF_INDEXES ((uint32_t)0xffffffff)
#define FLS_MAXIMUM_AVAILABLE 128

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

// NOLINTBEGIN(modernize-use-using): C has no alias declaration.
typedef void(WINAPI* FiberStartRoutine)(void* parameter);
// Called with a fiber's or a thread's value of an index as that value goes.
typedef void(WINAPI* FlsCallbackRoutine)(void* value);
// NOLINTEND(modernize-use-using)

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
void* GetCurrentFiber(void);
void* GetFiberData(void);
int IsThreadAFiber(void);
int ConvertFiberToThread(void);

uint32_t FlsAlloc(FlsCallbackRoutine callback);
int FlsFree(uint32_t index);
void* FlsGetValue(uint32_t index);
int FlsSetValue(uint32_t index, void* value);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
