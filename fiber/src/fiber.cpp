// The fiber operations, over the backend that the build selected.
#include "fiber/fiber.h"

#include "backend.h"
#include "fibers.h"

namespace {
using Fibers = fiber::Fibers<fiber::SelectedBackend>;
}  // namespace

void* ConvertThreadToFiber(void* parameter) { return Fibers::convert_thread(parameter); }

void* CreateFiber(std::size_t stack_size, FiberStartRoutine start_routine, void* parameter) {
    return Fibers::create(stack_size, start_routine, parameter);
}

void SwitchToFiber(void* fiber) { Fibers::switch_to(fiber); }

void DeleteFiber(void* fiber) { Fibers::destroy(fiber); }
