// Fiber-local storage: the process's indexes, the blocks of values that
// fibers and threads take on their first FlsSetValue, and which block is
// whose.
#pragma once

#include <cstdint>

#include "fiber/fiber.h"

namespace fiber {

struct Fiber;

// The values of one fiber, or of one thread that is not a fiber: an entry
// for each index, null for an index that holds nothing. Every entry of a
// block that nobody owns is null, so that FlsFree may walk every block ever
// made, owned or not.
struct FlsValues {
    void* values[FLS_MAXIMUM_AVAILABLE];
    FlsValues* next;  // on the list of free blocks
};

// Whether `index` is allocated: FlsGetValue and FlsSetValue of any other
// fail.
bool is_allocated(std::uint32_t index);

void* load_value(FlsValues& block, std::uint32_t index);
void store_value(FlsValues& block, std::uint32_t index, void* value);

// A block of null values; null, with errno set, where none can be mapped.
FlsValues* take_values();

// Runs the callback of each value that `block` holds, and then again for
// those that the callbacks stored anew, a few times at the most, as a
// thread's end does for POSIX thread-specific data. The block then holds
// nothing.
void run_callbacks(FlsValues& block);

// Hands a block back, after run_callbacks.
void give_back_values(FlsValues* block);

// This thread's values while it is not a fiber; they move to its record as
// it converts, and back as it converts back.
extern constinit thread_local FlsValues* thread_fls_values;

// The callbacks of a fiber being deleted, which DeleteFiber runs while the
// fiber's stack is still there, for a value may point into it; they leave
// the record unused.
void run_callbacks_of_deleted(Fiber* doomed);

}  // namespace fiber
