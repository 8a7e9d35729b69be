// The one place that picks the switch backend; the build defines which.
// A backend is a type with
//   struct Context          a suspended fiber's saved state
//   static bool prepare(Context&, const Stack&, EntryFunction, void* argument)
//                           sets up a context whose first switch-to calls
//                           entry(argument) on the stack
//   static void switch_context(Context& from, Context& to)
//                           saves the running context in `from` and
//                           resumes `to`
#pragma once

#if defined(FIBER_BACKEND_ASM_X64)
#include "backend_asm_x64.h"
namespace fiber {
using SelectedBackend = AsmX64Backend;
}
#elif defined(FIBER_BACKEND_UCONTEXT)
#include "backend_ucontext.h"
namespace fiber {
using SelectedBackend = UcontextBackend;
}
#else
#error "the build selects a fiber backend: FIBER_BACKEND_ASM_X64 or FIBER_BACKEND_UCONTEXT"
#endif
