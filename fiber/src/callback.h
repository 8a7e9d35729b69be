// The call of a fiber-local storage callback, in C (callback.c) for the
// unwinder's sake, and the failure it ends with where an exception leaves
// the callback.
#pragma once

#include "fiber/fiber.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calls callback(value). An exception thrown out of the callback ends the
// process as a misuse, as the unwinder passes this call, before it reaches
// the layer's own frames, which keep no state across an exception.
__attribute__((visibility("hidden"))) void fiber_run_fls_callback(FlsCallbackRoutine callback,
                                                                  void* value);

// The failure of a callback that an exception left (misuse.cpp).
__attribute__((visibility("hidden"), noreturn)) void fiber_fail_on_exception_from_callback(void);

#ifdef __cplusplus
}
#endif
