// The registry, and a description of what a debugger reads in it and in a
// suspended fiber's switch frame, for programs that have no debug
// information for the layer: a Release build, a stripped program, a
// distribution's library. fiber/gdb/fiberframes.py reads it there.
//
// The description lies in a section of its own, .fiber_debug, which the
// program loads, so that strip keeps it and a core dump holds it, and that
// the linker keeps even where it collects unused sections (retain); the
// debugger finds it by the section's name. Its two addresses are relocated
// as the program loads, which makes the section writable ("aw"). Every
// offset and size is taken from the structs themselves, so that a change
// to a record, the registry or a switch frame changes the description with
// it; a field named here that the struct loses stops the build.
// fiberframes.py reads the same layout (DESCRIPTION_FIELDS and the
// constants beside it): a change to it raises kDescriptionVersion there too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "registry.h"
#if __has_include("frame.h")
#include "frame.h"
#endif

namespace fiber {

constinit Registry registry;

namespace {

// Raised whenever a field of the description changes its meaning or place.
constexpr std::uint32_t kDescriptionVersion = 1;

struct Field {
    std::uint32_t offset;
    std::uint32_t size;
};

// Where a slot of the switch frame lies: in the frame at the saved stack
// pointer, in the floating-point control frame right below it, or in the
// caller's frame right above it (the structs of the CPU's frame.h).
enum class Area : std::uint32_t {
    frame,
    float_control,
    caller,
};

// One field of those structs, by its name in frame.h.
struct Slot {
    char name[24];
    Area area;
    Field field;
};

template <std::size_t kLength>
constexpr Slot slot(const char (&name)[kLength], Area area, Field field) {
    static_assert(kLength <= sizeof(Slot::name), "a slot's name fits its field");
    Slot made{{}, area, field};
    std::copy(std::begin(name), std::end(name), std::begin(made.name));
    return made;
}

// A field of a struct: its offset and size.
#define FIBER_FIELD(type, name) (Field{offsetof(type, name), sizeof(type::name)})
#define FIBER_SLOT(area, type, name) slot(#name, Area::area, FIBER_FIELD(type, name))

// Each CPU's fields of frame.h, in its order. Laid out by hand: clang-format
// lays out a list of macro calls differently each time it runs.
// clang-format off
#if !__has_include("frame.h")
// The ucontext backend: a suspended fiber's state is the C library's
// ucontext_t, with no switch frame of the layer's.
#define FIBER_FRAME_SLOTS(X)
#elif defined(__x86_64__)
#define FIBER_FRAME_SLOTS(X) \
    X(r12) X(r13) X(r14) X(r15) X(rbx) X(rbp) X(resume_address)
#define FIBER_FLOAT_CONTROL_SLOTS(X) X(mxcsr) X(x87_control_word) X(unused)
#elif defined(__i386__)
#define FIBER_FRAME_SLOTS(X) \
    X(mxcsr) X(x87_control_word) X(unused) X(edi) X(esi) X(ebx) X(ebp) X(resume_address)
#elif defined(__aarch64__)
#define FIBER_FRAME_SLOTS(X) \
    X(x29) X(resume_address) \
    X(x19) X(x20) X(x21) X(x22) X(x23) X(x24) X(x25) X(x26) X(x27) X(x28) \
    X(d8) X(d9) X(d10) X(d11) X(d12) X(d13) X(d14) X(d15) \
    X(fpcr) X(unused)
#elif defined(__riscv)
#define FIBER_FRAME_SLOTS(X) \
    X(resume_address) \
    X(s0) X(s1) X(s2) X(s3) X(s4) X(s5) X(s6) X(s7) X(s8) X(s9) X(s10) X(s11) \
    X(fs0) X(fs1) X(fs2) X(fs3) X(fs4) X(fs5) X(fs6) X(fs7) X(fs8) X(fs9) X(fs10) X(fs11) \
    X(fcsr) X(unused)
#elif defined(__arm__)
#define FIBER_FRAME_SLOTS(X) \
    X(d8) X(d9) X(d10) X(d11) X(d12) X(d13) X(d14) X(d15) \
    X(fpscr) \
    X(r4) X(r5) X(r6) X(r7) X(r8) X(r9) X(r10) X(r11) \
    X(resume_address)
#elif defined(__mips__)
#define FIBER_FRAME_SLOTS(X) \
    X(resume_address) \
    X(s0) X(s1) X(s2) X(s3) X(s4) X(s5) X(s6) X(s7) X(s8) X(gp) \
    X(f24) X(f25) X(f26) X(f27) X(f28) X(f29) X(f30) X(f31) \
    X(fcsr) X(unused)
#elif defined(__powerpc64__)
#define FIBER_FRAME_SLOTS(X) \
    X(back_chain) X(fpscr) \
    X(v20) X(v21) X(v22) X(v23) X(v24) X(v25) X(v26) X(v27) X(v28) X(v29) X(v30) X(v31) \
    X(vrsave) X(unused) \
    X(r14) X(r15) X(r16) X(r17) X(r18) X(r19) X(r20) X(r21) X(r22) \
    X(r23) X(r24) X(r25) X(r26) X(r27) X(r28) X(r29) X(r30) X(r31) \
    X(f14) X(f15) X(f16) X(f17) X(f18) X(f19) X(f20) X(f21) X(f22) \
    X(f23) X(f24) X(f25) X(f26) X(f27) X(f28) X(f29) X(f30) X(f31)
// What the switch stores in its caller's frame header.
#define FIBER_CALLER_SLOTS(X) X(cr) X(resume_address)
using CallerArea = CallerFrameHeader;
#elif defined(__s390x__)
#define FIBER_FRAME_SLOTS(X) \
    X(f8) X(f9) X(f10) X(f11) X(f12) X(f13) X(f14) X(f15) \
    X(fpc) X(unused)
// What the switch stores in its caller's register save area.
#define FIBER_CALLER_SLOTS(X) \
    X(r6) X(r7) X(r8) X(r9) X(r10) X(r11) X(r12) X(r13) X(resume_address) X(r15)
using CallerArea = RegisterSaveArea;
#else
#error "No description of this CPU's switch frame"
#endif
// clang-format on
#ifndef FIBER_FLOAT_CONTROL_SLOTS
#define FIBER_FLOAT_CONTROL_SLOTS(X)
#endif
#ifndef FIBER_CALLER_SLOTS
#define FIBER_CALLER_SLOTS(X)
#endif

#define FIBER_FRAME_SLOT(name) FIBER_SLOT(frame, SwitchFrame, name),
#define FIBER_FLOAT_CONTROL_SLOT(name) FIBER_SLOT(float_control, FloatControlFrame, name),
#define FIBER_CALLER_SLOT(name) FIBER_SLOT(caller, CallerArea, name),

// Every slot, then an empty one, which keeps the ucontext backend's table
// from being empty.
constexpr Slot kSlots[] = {FIBER_FRAME_SLOTS(FIBER_FRAME_SLOT) FIBER_FLOAT_CONTROL_SLOTS(
    FIBER_FLOAT_CONTROL_SLOT) FIBER_CALLER_SLOTS(FIBER_CALLER_SLOT) Slot{}};
constexpr std::size_t kSlotCount = std::size(kSlots) - 1;

struct Slots {
    Slot slot[kSlotCount + 1];
};

constexpr Slots slot_table() {
    Slots slots{};
    std::copy(std::begin(kSlots), std::end(kSlots), std::begin(slots.slot));
    return slots;
}

#if __has_include("frame.h")
constexpr std::size_t frame_slot_bytes() {
    std::size_t bytes = 0;
    for (const Slot& slot : kSlots) {
        bytes += slot.area == Area::frame ? slot.field.size : 0;
    }
    return bytes;
}

// Every field of the frame, so that a field added to frame.h and not here
// stops the build.
static_assert(frame_slot_bytes() == sizeof(SwitchFrame),
              "the description names every field of SwitchFrame");
constexpr std::uint32_t kFrameSize = sizeof(SwitchFrame);
constexpr Field kStackPointer = {offsetof(Fiber, context) + offsetof(Context, stack_pointer),
                                 sizeof(Context::stack_pointer)};
constexpr void (*kEntryResume)() = &fiber_asm_entry_resume;
#else
constexpr std::uint32_t kFrameSize = 0;
constexpr Field kStackPointer = {0, 0};
constexpr void (*kEntryResume)() = nullptr;
#endif
#if __has_include("frame.h") && defined(__x86_64__)
constexpr std::uint32_t kFloatControlSize = sizeof(FloatControlFrame);
#else
constexpr std::uint32_t kFloatControlSize = 0;
#endif

struct Description {
    char magic[16];
    std::uint32_t version;
    std::uint32_t size;  // of the whole description, its slots included
    // Each address in an 8-byte place, whatever the pointer's size.
    alignas(8) const Registry* registry;
    alignas(8) void (*entry_resume)();  // a new fiber's first resume address
    alignas(8) std::uint32_t max_chunks;
    std::uint32_t first_chunk_records;
    Field chunk_count;         // of Registry
    Field chunks;              // of Registry: its array, each entry's size
    Field records_handed_out;  // of Registry
    Field chunk_records;       // of RecordChunk
    Field chunk_record_count;  // of RecordChunk
    std::uint32_t record_size;
    Field kind;
    Field stack_pointer;
    Field switches_float_state;
    Field stack_base;
    Field stack_size;
    Field start_routine;
    Field parameter;
    Field thread_id;
    std::uint32_t kind_unused;
    std::uint32_t kind_created;
    std::uint32_t kind_thread;
    std::uint32_t frame_size;          // 0 where the backend has no switch frame
    std::uint32_t float_control_size;  // 0 where the CPU keeps none below the frame
    std::uint32_t slot_count;
    Slots slots;
};

[[gnu::used, gnu::retain, gnu::section(".fiber_debug")]] constinit Description description = {
    .magic = "fiber-debug",
    .version = kDescriptionVersion,
    .size = sizeof(Description),
    .registry = &registry,
    .entry_resume = kEntryResume,
    .max_chunks = kMaxChunks,
    .first_chunk_records = kFirstChunkRecords,
    .chunk_count = FIBER_FIELD(Registry, chunk_count),
    .chunks = {offsetof(Registry, chunks), sizeof(RecordChunk)},
    .records_handed_out = FIBER_FIELD(Registry, records_handed_out),
    // The size of the field, a pointer, not of what it points at.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    .chunk_records = FIBER_FIELD(RecordChunk, records),
    .chunk_record_count = FIBER_FIELD(RecordChunk, count),
    .record_size = sizeof(Fiber),
    .kind = FIBER_FIELD(Fiber, kind),
    .stack_pointer = kStackPointer,
    .switches_float_state = {offsetof(Fiber, context) + offsetof(Context, switches_float_state),
                             sizeof(Context::switches_float_state)},
    .stack_base = {offsetof(Fiber, stack) + offsetof(Stack, base), sizeof(Stack::base)},
    .stack_size = {offsetof(Fiber, stack) + offsetof(Stack, size), sizeof(Stack::size)},
    .start_routine = FIBER_FIELD(Fiber, start_routine),
    .parameter = FIBER_FIELD(Fiber, parameter),
    .thread_id = FIBER_FIELD(Fiber, thread_id),
    .kind_unused = static_cast<std::uint32_t>(RecordKind::unused),
    .kind_created = static_cast<std::uint32_t>(RecordKind::created),
    .kind_thread = static_cast<std::uint32_t>(RecordKind::thread),
    .frame_size = kFrameSize,
    .float_control_size = kFloatControlSize,
    .slot_count = kSlotCount,
    .slots = slot_table(),
};

}  // namespace
}  // namespace fiber
