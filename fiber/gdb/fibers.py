"""Fibers in gdb: `info fibers`, `fiber N` and `fiber apply`.

    (gdb) source fiber/gdb/fibers.py

or loaded by gdb itself, from the .debug_gdb_scripts section that the fiber
layer puts into every program linked with it (fiber/src/gdb_script.h),
where gdb's auto-load safe path allows (the README says how).

    info fibers          one line per fiber of the program
    fiber N              selects fiber N: bt, frame, up, info registers,
                         info locals and print then show its frames
    fiber                back to the selected thread's own frames
    fiber apply all CMD  CMD for every fiber, as `thread apply all CMD`
    fiber apply N... CMD CMD for the fibers named

Everything comes from the program's memory and its debug information, or,
where it has none for the layer (a Release build, a stripped program, a
distribution's library), the description that the layer keeps in its
.fiber_debug section (fiber/src/debug_description.cpp), so it works the
same on a live process, on one attached with `gdb -p`, on a core dump, and
through a gdb stub such as qemu-user's: no code runs in the program, and no
thread-local storage is read.

The fibers are the records in use in the fiber layer's registry,
fiber::registry (fiber/src/registry.h). A fiber's number is its record's
place in the registry, counted from 1, so that it stays the same while the
record does. Which fiber a thread runs is told by the thread's stack pointer:
within a created fiber's stack, that fiber; else within the guard page
below one, that fiber, which has overflowed its stack; elsewhere, the
thread's own fiber, the record of the converted thread whose kernel thread
id it has. A
fiber that does not run is not started where its saved frame still resumes
the layer's entry code (fiber_asm_entry_resume), which only a new fiber's
first frame does, and suspended otherwise.

A suspended fiber's frames are unwound from the switch frame that its saved
stack pointer points at, read by fiberframes.py with the layout that the
program's debug information, or the layer's description, gives. gdb numbers frames from the thread's
innermost one, whose registers no unwinder can replace: selecting a
suspended fiber keeps the thread's innermost frame as #0 (out of `bt`), and
the fiber's frames follow it from #1, the code that the fiber resumes with
the registers its switch saved. Registers that a switch does not save are
<not saved> there.

What the registry claims is checked against what the layer makes of it
before anything is read by it: a registry that the layer could not have
left, such as a corrupted core dump's, is said to be corrupt in one line,
and a record whose stack or saved stack pointer is impossible is listed
as corrupt, and never unwound.
"""

import importlib.util
import itertools
import re
import sys
from pathlib import Path
from typing import NamedTuple, Optional

import gdb  # pylint: disable=import-error
import gdb.unwinder  # pylint: disable=import-error
from gdb.FrameDecorator import FrameDecorator  # pylint: disable=import-error


def _import_fiberframes():
    """fiberframes.py beside this file, where it is a file; otherwise the
    module that the inlined script of the program's .debug_gdb_scripts
    section registered before this one. This file is the one that its code
    was compiled from: __file__ names the caller's where another Python
    script sources this one, such as a user's gdb set-up."""
    here = Path(_import_fiberframes.__code__.co_filename)
    if here.is_file():
        path = here.resolve().parent / "fiberframes.py"
        if path.exists():
            spec = importlib.util.spec_from_file_location("fiberframes", path)
            module = importlib.util.module_from_spec(spec)
            sys.modules["fiberframes"] = module
            spec.loader.exec_module(module)
            return module
    import fiberframes  # pylint: disable=import-error,import-outside-toplevel
    return fiberframes


fiberframes = _import_fiberframes()

REGISTRY = "fiber::registry"
# How many records the registry's first chunk holds; chunk k holds that
# many times 2^k (fiber/src/registry.cpp).
FIRST_CHUNK_RECORDS = "fiber::kFirstChunkRecords"
# Linux's pages are a multiple of 4 KiB on every CPU: the layer maps each
# chunk and each stack whole pages.
PAGE = 4096
# The guard page below a created fiber's stack is one of the program's
# pages, whose size the kernel gives it in its auxiliary vector, which gdb
# reads from a live process, a core dump and a gdb stub alike. A thread's
# stack pointer there is that fiber's, which has overflowed its stack.
SIGSEGV = 11  # on every Linux CPU
AUXV_PAGE_SIZE = re.compile(r"^\d+\s+AT_PAGESZ\s.*\s(\d+)$", re.M)
# How much of a chunk one read takes: a corrupt chunk that names memory
# that does not exist fails its first read, and a large one that does is
# never held whole.
READ_SIZE = 1 << 20
RECORD_KIND = "fiber::RecordKind"
ENTRY_RESUME = "fiber_asm_entry_resume"
FLAG = "FIBER_FLAG_FLOAT_SWITCH"
# The layer's own frames, which `info fibers` passes over to say where a
# fiber is: its switch, SwitchToFiber and the entry of a new fiber.
LAYER_FRAMES = ("SwitchToFiber", "fiber_asm_", "fiber::")


class FiberError(gdb.GdbError):
    """What the extension cannot do in this program, said in one message."""


def _said_plainly(invoke):
    """A command's invoke whose gdb errors, such as memory that a core dump
    lacks, gdb prints as its own, without a Python traceback."""
    def plainly(self, argument, from_tty):
        try:
            invoke(self, argument, from_tty)
        except gdb.GdbError:
            raise
        except gdb.error as error:
            raise FiberError(str(error)) from None
    return plainly


class Fiber(NamedTuple):
    number: int
    handle: int              # the record's address
    thread_record: bool      # a converted thread's, not a created fiber's
    stack_pointer: int       # the saved one; stale while the fiber runs
    float_switch: bool
    stack_base: int          # a created fiber's stack, [base, base + size)
    stack_size: int
    start_routine: int
    parameter: int
    running_on: Optional[gdb.InferiorThread]  # the thread that runs it, if one does
    thread: Optional[gdb.InferiorThread]      # a converted thread's own thread
    # Where its stack ends now: the stack pointer of the thread that runs
    # it, or the saved one.
    innermost: int
    # What makes the record unusable, such as a stack that does not exist,
    # or a saved stack pointer outside the stack; "" where nothing does.
    fault: str = ""
    # The guard page's, below a created fiber's stack; 0 where gdb cannot
    # tell the program's page size.
    guard_size: int = 0
    # A running fiber's that has run off the end of its stack.
    overflowed: bool = False

    def on_stack(self, address):
        return (not self.fault
                and self.stack_base <= address < self.stack_base + self.stack_size)

    def in_guard(self, address):
        """Whether address lies in the guard page below the stack, where the
        stack pointer of a fiber that overflowed its stack ends up."""
        return (not self.fault and self.guard_size != 0
                and self.stack_base - self.guard_size <= address < self.stack_base)

    def overflows(self, pointer, segfault):
        """Whether a thread that runs this fiber with its stack pointer at
        pointer, and stopped by segfault, overflowed its stack: the address
        that it could not reach lies in the guard page, or where gdb cannot
        tell that address, the stack pointer lies in the stack's bottom
        page, as a CPU that stores below the stack pointer before it moves
        it leaves it (POWER's stdu)."""
        if segfault.address is not None:
            return self.in_guard(segfault.address)
        return self.stack_base <= pointer < self.stack_base + self.guard_size


def _pointer(value):
    return int(value.cast(gdb.lookup_type("unsigned long")))


class Field(NamedTuple):
    offset: int
    size: int


class RegistryLayout(NamedTuple):
    """Where the registry lies and what the extension reads in it and in
    its records, from the program's debug information or, where it has
    none, from the layer's description (fiberframes.description): each
    Field from the start of its struct."""
    address: int
    room: int                     # how many chunks the registry has room for
    first_chunk_records: int
    chunk_count: Field            # of the registry
    chunks: Field                 # of the registry: its array, and each entry's size
    records_handed_out: Field     # of the registry
    chunk_records: Field          # of a chunk's entry
    chunk_record_count: Field     # of a chunk's entry
    record_size: int
    kind: Field                   # of a record, and of what follows
    stack_pointer: Field
    switches_float_state: Field
    stack_base: Field
    stack_size: Field
    start_routine: Field
    parameter: Field
    thread_id: Field
    kinds: dict                   # each RecordKind's value, by its name


def _field(struct_type, path):
    """The Field of a dotted path of fields within struct_type; Field(0, 0)
    where it has none, as the ucontext backend's context has no stack
    pointer of the layer's (and the layer's description says the same)."""
    offset = 0
    for name in path.split("."):
        field = next((field for field in struct_type.fields() if field.name == name), None)
        if field is None:
            return Field(0, 0)
        offset += field.bitpos // 8
        struct_type = field.type.strip_typedefs()
    return Field(offset, struct_type.sizeof)


def _layout_from_debug_information():
    """The RegistryLayout by the program's debug information, or None where
    it has none for the registry."""
    symbol = gdb.lookup_global_symbol(REGISTRY) or gdb.lookup_static_symbol(REGISTRY)
    # Looked up rather than parsed, which a local variable named fiber, in
    # the frame selected, would make fail.
    first = (gdb.lookup_static_symbol(FIRST_CHUNK_RECORDS)
             or gdb.lookup_global_symbol(FIRST_CHUNK_RECORDS))
    if symbol is None or first is None:
        return None
    registry = symbol.value()
    registry_type = registry.type.strip_typedefs()
    chunks = registry_type["chunks"].type.strip_typedefs()
    chunk_type = chunks.target().strip_typedefs()
    record_type = chunk_type["records"].type.strip_typedefs().target().strip_typedefs()
    kinds = gdb.lookup_type(RECORD_KIND)
    return RegistryLayout(
        address=_pointer(registry.address), room=chunks.range()[1] + 1,
        first_chunk_records=int(first.value()),
        chunk_count=_field(registry_type, "chunk_count"),
        chunks=Field(_field(registry_type, "chunks").offset, chunk_type.sizeof),
        records_handed_out=_field(registry_type, "records_handed_out"),
        chunk_records=_field(chunk_type, "records"),
        chunk_record_count=_field(chunk_type, "count"),
        record_size=record_type.sizeof,
        kind=_field(record_type, "kind"),
        stack_pointer=_field(record_type, "context.stack_pointer"),
        switches_float_state=_field(record_type, "context.switches_float_state"),
        stack_base=_field(record_type, "stack.base"),
        stack_size=_field(record_type, "stack.size"),
        start_routine=_field(record_type, "start_routine"),
        parameter=_field(record_type, "parameter"),
        thread_id=_field(record_type, "thread_id"),
        kinds={field.name.rsplit("::", 1)[-1]: field.enumval for field in kinds.fields()})


def _layout_from_description(found):
    figures = found.figures
    return RegistryLayout(
        address=found.registry, room=figures["max_chunks"],
        first_chunk_records=figures["first_chunk_records"],
        record_size=figures["record_size"],
        kinds={kind: figures[f"kind_{kind}"] for kind in ("unused", "created", "thread")},
        **{name: Field(*figures[name]) for name in (
            "chunk_count", "chunks", "records_handed_out", "chunk_records",
            "chunk_record_count", "kind", "stack_pointer", "switches_float_state",
            "stack_base", "stack_size", "start_routine", "parameter", "thread_id")})


def _registry_layout():
    layout = _layout_from_debug_information()
    if layout is not None:
        return layout
    try:
        found = fiberframes.description()
    except (fiberframes.FrameError, gdb.MemoryError) as error:
        raise FiberError(f"This program's description of the fiber layer cannot be read: "
                         f"{error}.") from None
    if found is None:
        raise FiberError(f"This program has no {REGISTRY}: it is not linked with the fiber "
                         "layer, or has neither debug information for it nor its "
                         f"description ({fiberframes.DESCRIPTION_SECTION}).")
    return _layout_from_description(found)


def _integer(data, field, order):
    """The unsigned integer of a Field of what was read, in the target's
    byte order."""
    return int.from_bytes(data[field.offset:field.offset + field.size], order)


def _backend_is_ucontext():
    """Whether the layer's saved context is the C library's ucontext_t."""
    try:
        context = gdb.lookup_type("fiber::Context").strip_typedefs()
    except gdb.error:
        found = fiberframes.description()
        return found is not None and found.figures["frame_size"] == 0
    return any(field.type.strip_typedefs().name == "ucontext_t" for field in context.fields()
               if field.type is not None)


def _check_switch_frame():
    """Raises FiberError where the program has no switch frame that
    fiberframes can read, such as the ucontext backend's program."""
    try:
        fiberframes.frame_layout()
    except fiberframes.FrameError as error:
        if _backend_is_ucontext():
            raise FiberError(
                "This program's fiber layer is built with the ucontext backend, which keeps a "
                "suspended fiber in the C library's ucontext_t: there is no switch frame "
                "(fiber::SwitchFrame) for the extension to read. Build the layer with its "
                "CPU's own switch, the default backend, to see fibers here.") from None
        raise FiberError(f"No switch frame that the extension can read: {error}.") from None


class Segfault(NamedTuple):
    """A thread stopped by SIGSEGV, and the address that it could not
    reach, where gdb can tell (None where not, such as through qemu-user's
    gdb stub)."""
    address: Optional[int]


class _Stops:
    """The signal of each thread's last stop, by its global number: where
    gdb reads no siginfo, the only sign of a fault."""
    signals = {}


def _remember_stop(event):
    if isinstance(event, gdb.SignalEvent):
        thread = getattr(event, "inferior_thread", None) or gdb.selected_thread()
        if thread is not None:
            _Stops.signals[thread.global_num] = event.stop_signal


def _forget_stops(_event=None):
    _Stops.signals.clear()


def _segfault(thread):
    """The selected thread's Segfault, or None where it did not stop by
    SIGSEGV."""
    try:
        siginfo = gdb.parse_and_eval("$_siginfo")
        if int(siginfo["si_signo"]) != SIGSEGV:
            return None
        return Segfault(_pointer(siginfo["_sifields"]["_sigfault"]["si_addr"]))
    except gdb.error:
        return Segfault(None) if _Stops.signals.get(thread.global_num) == "SIGSEGV" else None


def _thread_states():
    """Each live thread's stack pointer, read from its innermost frame,
    which no fiber's view replaces, and its Segfault or None, by the
    thread."""
    selected = gdb.selected_thread()
    states = {}
    try:
        for thread in gdb.selected_inferior().threads():
            if thread.is_valid() and not thread.is_exited():
                thread.switch()
                states[thread] = (_pointer(gdb.newest_frame().read_register("sp")),
                                  _segfault(thread))
    finally:
        if selected is not None and selected.is_valid():
            selected.switch()
    return states


def _page_size():
    """The program's page size, from its auxiliary vector; 0 where gdb has
    none to read."""
    try:
        match = AUXV_PAGE_SIZE.search(gdb.execute("info auxv", to_string=True))
    except gdb.error:
        return 0
    return int(match.group(1)) if match else 0


def _kernel_thread_id(thread):
    _, lwp, tid = thread.ptid
    return lwp or tid


def _corrupt(why):
    return FiberError(f"The fiber registry ({REGISTRY}) is corrupt: {why}.")


def _address_limit():
    """The first address past the program's address space."""
    return 1 << (8 * gdb.lookup_type("void").pointer().sizeof)


def _chunks(layout):
    """The registry's chunks in use, each as (its address, the records it has
    handed out, the records it holds), checked against what the layer maps:
    no more chunks than the registry has room for, chunk k of exactly
    first_chunk_records << k records, each at the start of a page and
    within the address space, and no more handed out than the newest
    holds. Raises FiberError, in one line, where the registry breaks one."""
    inferior = gdb.selected_inferior()
    order = fiberframes.byte_order()
    size = layout.chunks.offset + layout.room * layout.chunks.size
    size = max(size, layout.records_handed_out.offset + layout.records_handed_out.size)
    registry = bytes(inferior.read_memory(layout.address, size))
    first = layout.first_chunk_records
    room = layout.room
    chunk_count = _integer(registry, layout.chunk_count, order)
    if chunk_count > room:
        raise _corrupt(f"it claims {chunk_count} chunks, where it has room for {room}")
    handed_out = _integer(registry, layout.records_handed_out, order)
    chunks = []
    for index in range(chunk_count):
        entry = registry[layout.chunks.offset + index * layout.chunks.size:]
        address = _integer(entry, layout.chunk_records, order)
        count = _integer(entry, layout.chunk_record_count, order)
        if count != first << index:
            raise _corrupt(f"its chunk {index} claims {count} records, where the layer maps "
                           f"{first << index}")
        if (address == 0 or address % PAGE
                or address + count * layout.record_size > _address_limit()):
            raise _corrupt(f"its chunk {index} lies at {address:#x}, where the layer maps none")
        newest = index == chunk_count - 1
        if newest and handed_out > count:
            raise _corrupt(f"its newest chunk claims {handed_out} records handed out, of "
                           f"{count}")
        chunks.append((address, handed_out if newest else count, count))
    return chunks


def _kinds(index, address, count, layout):
    """The kind of each of a chunk's first `count` records, each one byte
    (std::uint8_t), read a block at a time: most records of a large chunk
    are unused."""
    inferior = gdb.selected_inferior()
    size = layout.record_size
    per_read = max(READ_SIZE // size, 1)
    kinds = bytearray()
    for first in range(0, count, per_read):
        try:
            memory = bytes(inferior.read_memory(address + first * size,
                                                min(per_read, count - first) * size))
        except gdb.MemoryError as error:
            raise _corrupt(f"its chunk {index} at {address:#x} cannot be read ({error})") from None
        kinds += memory[layout.kind.offset::size]
    return kinds


def _stack_fault(base, size):
    """What is wrong with a created fiber's stack as its record gives it, or
    "": the layer maps whole pages, within the address space, and their
    top one, where a fiber's first frame lies, exists, in a core dump too.
    One read of a byte, which costs a round trip through a gdb stub."""
    top = base + size
    if size == 0 or base % PAGE or size % PAGE:
        return f"its stack {base:#x}, {size} bytes, is not whole pages"
    if top > _address_limit():
        return f"its stack of {size} bytes at {base:#x} runs past the end of the address space"
    try:
        gdb.selected_inferior().read_memory(top - 1, 1)
    except gdb.MemoryError as error:
        return f"its stack {base:#x}-{top:#x} cannot be read ({error})"
    return ""


def fibers():
    """Every fiber in the registry, in its order. Raises FiberError where
    the registry is corrupt; a record whose stack is corrupt is a Fiber with
    its fault."""
    layout = _registry_layout()
    _check_switch_frame()
    order = fiberframes.byte_order()
    kinds = layout.kinds
    size = layout.record_size
    inferior = gdb.selected_inferior()
    records = []
    number = 0
    for index, (address, handed_out, count) in enumerate(_chunks(layout)):
        for place, kind in enumerate(_kinds(index, address, handed_out, layout)):
            if kind not in kinds.values():
                raise _corrupt(f"its record {number + place + 1}, at "
                               f"{address + place * size:#x}, is of kind {kind}, which "
                               "the layer gives no record")
            if kind != kinds["unused"]:
                record = address + place * size
                records.append((number + place + 1, kind == kinds["thread"], record,
                                bytes(inferior.read_memory(record, size))))
        number += count

    states = _thread_states()
    pointers = {thread: pointer for thread, (pointer, _) in states.items()}
    by_thread_id = {_kernel_thread_id(thread): thread for thread in pointers}
    guard_size = _page_size()
    found = []
    for number, thread_record, handle, record in records:
        stack_base = 0 if thread_record else _integer(record, layout.stack_base, order)
        stack_size = 0 if thread_record else _integer(record, layout.stack_size, order)
        found.append(Fiber(
            number=number, handle=handle, thread_record=thread_record,
            stack_pointer=_integer(record, layout.stack_pointer, order),
            float_switch=bool(_integer(record, layout.switches_float_state, order)),
            stack_base=stack_base, stack_size=stack_size,
            start_routine=_integer(record, layout.start_routine, order),
            parameter=_integer(record, layout.parameter, order),
            running_on=None, innermost=0,
            thread=(by_thread_id.get(_integer(record, layout.thread_id, order))
                    if thread_record else None),
            fault="" if thread_record else _stack_fault(stack_base, stack_size),
            guard_size=guard_size))
    created = [fiber for fiber in found if not fiber.thread_record]
    # Each thread's created fiber, by where its stack pointer lies: within a
    # fiber's stack, else within the guard page below one, where a fiber
    # that overflowed its stack faulted.
    runs_created = {}
    overflowed = set()
    for thread, (pointer, segfault) in states.items():
        runner = next((fiber for fiber in created if fiber.on_stack(pointer)), None)
        guarded = next((fiber for fiber in created if fiber.in_guard(pointer)), None)
        if runner is None and guarded is not None:
            runner = guarded
            overflowed.add(runner.handle)
        elif runner is not None and segfault is not None and runner.overflows(pointer, segfault):
            overflowed.add(runner.handle)
        if runner is not None:
            runs_created[thread] = runner.handle
    result = []
    for fiber in found:
        if fiber.thread_record:
            thread = fiber.thread
            runs = thread is not None and thread not in runs_created
            running_on = thread if runs else None
        else:
            running_on = next((thread for thread, handle in runs_created.items()
                               if handle == fiber.handle), None)
        fiber = fiber._replace(
            running_on=running_on, overflowed=fiber.handle in overflowed,
            innermost=fiber.stack_pointer if running_on is None else pointers[running_on])
        # A created fiber that does not run keeps its stack pointer within
        # its stack, where its switch saved its frame.
        if not (fiber.thread_record or fiber.fault or fiber.running_on
                or fiber.on_stack(fiber.stack_pointer)):
            fiber = fiber._replace(fault=(
                f"its saved stack pointer {fiber.stack_pointer:#x} lies outside its stack "
                f"{fiber.stack_base:#x}-{fiber.stack_base + fiber.stack_size:#x}"))
        result.append(fiber)
    return result


def _fiber(number):
    for fiber in fibers():
        if fiber.number == number:
            return fiber
    raise FiberError(f"No fiber {number}: `info fibers` lists them.")


def _resume_state(fiber):
    """A suspended or new fiber's saved frame, read."""
    if fiber.fault:
        raise FiberError(f"Fiber {fiber.number}'s record is corrupt: {fiber.fault}.")
    try:
        return fiberframes.read_frame(fiber.stack_pointer, fiber.float_switch)
    except fiberframes.FrameError as error:
        raise FiberError(f"Fiber {fiber.number}: {error}") from None


def _entry_resume_address():
    try:
        address = _pointer(gdb.parse_and_eval(f"&{ENTRY_RESUME}"))
    except gdb.error:
        found = fiberframes.description()
        if found is None:
            return None
        address = found.entry_resume
    return fiberframes.code_address(address)


def is_new(fiber):
    """Whether a fiber that does not run has never run: its saved frame is
    still the first one, which resumes the entry code."""
    return (not fiber.thread_record and fiber.running_on is None
            and _resume_state(fiber).resume_address == _entry_resume_address())


def state(fiber):
    if fiber.fault:
        return "corrupt"
    if fiber.overflowed:
        return f"running on thread {fiber.running_on.num}, its stack overflowed"
    if fiber.running_on is not None:
        return f"running on thread {fiber.running_on.num}"
    if fiber.thread_record and fiber.thread is None:
        return "suspended, its thread gone"
    return "not started" if is_new(fiber) else "suspended"


# ---------------------------------------------------------------------------
# The view of a suspended fiber's frames.


class View(NamedTuple):
    fiber: Fiber
    thread: int          # the global number of the thread whose frames show it
    anchor_level: int    # the thread's innermost frame that is not inlined
    anchor_pc: int
    frame: object        # the fiber's saved frame (fiberframes.SavedFrame)


class _Selection:
    view: Optional[View] = None


def _set_view(view):
    _Selection.view = view
    gdb.invalidate_cached_frames()


class _FrameId:
    """What gdb takes as a frame's id: a stack address and a code address,
    each a gdb.Value."""
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class _Registers:
    """Turns the integers of a saved frame into values of gdb's registers."""
    def __init__(self, pending_frame):
        self.pending_frame = pending_frame
        self.inferior = gdb.selected_inferior()

    def value(self, name, number):
        register_type = self.pending_frame.read_register(name).type
        return gdb.Value(number).cast(register_type)

    def from_memory(self, name, address, size):
        register_type = self.pending_frame.read_register(name).type
        if register_type.sizeof != size:
            return None
        return gdb.Value(bytes(self.inferior.read_memory(address, size)), register_type)


class FiberUnwinder(gdb.unwinder.Unwinder):
    """Gives the selected thread's innermost frame (the first one that is not
    inlined) the selected fiber's frames as its callers: the frame that the
    fiber's switch resumes, with the registers that it saved."""

    def __init__(self):
        super().__init__("fibers")

    def __call__(self, pending_frame):
        view = _Selection.view
        if (view is None or pending_frame.level() != view.anchor_level
                or gdb.selected_thread() is None
                or gdb.selected_thread().global_num != view.thread
                or _pointer(pending_frame.read_register("pc")) != view.anchor_pc):
            return None
        # As the stack address of the thread's frame, the least there is:
        # gdb ends a walk whose next frame lies below the one before, and
        # the fiber's stack may lie anywhere beside the thread's.
        registers = _Registers(pending_frame)
        info = pending_frame.create_unwind_info(
            _FrameId(registers.value("sp", 0), pending_frame.read_register("pc")))
        saved = view.frame
        for register in saved.registers:
            try:
                value = registers.from_memory(register.name, register.address, register.size)
                if value is None:
                    value = registers.value(register.name, register.value)
                info.add_saved_register(register.name, value)
            except (gdb.error, ValueError):
                pass  # a register that gdb does not know by that name here
        # The code that the switch resumes, without what a signed resume
        # address carries, and its stack pointer once resumed.
        info.add_saved_register("pc", registers.value("pc", saved.resume_address))
        info.add_saved_register("sp", registers.value("sp", saved.resumed_stack_pointer))
        # The instruction set of that code, which gdb reads from the mode
        # register, on 32-bit Arm from CPSR's T bit; its other bits as the
        # thread has them.
        for bits in saved.mode_bits:
            current = _pointer(pending_frame.read_register(bits.register))
            info.add_saved_register(bits.register, registers.value(
                bits.register, current & ~bits.mask | bits.value))
        return info


class _NamedAsGdbNames(FrameDecorator):
    """A frame as `bt` prints it without a frame filter: its function's name
    without the parameter types."""

    def function(self):
        return self.inferior_frame().name() or "??"


class FiberFrameFilter:
    """Leaves the thread's own frames above the selected fiber's out of
    `bt`. Enabled only while a fiber's view is, so that every other `bt`
    prints as gdb prints it."""

    def __init__(self):
        self.name = "fibers"
        self.priority = 100
        self.turned_on = True  # by `enable frame-filter` and `disable frame-filter`
        gdb.frame_filters[self.name] = self

    @property
    def enabled(self):
        return self.turned_on and _Selection.view is not None

    @enabled.setter
    def enabled(self, value):
        self.turned_on = value

    def filter(self, frames):
        view = _Selection.view
        thread = gdb.selected_thread()
        if view is None or thread is None or thread.global_num != view.thread:
            return frames
        return map(_NamedAsGdbNames, itertools.dropwhile(
            lambda decorator: decorator.inferior_frame().level() <= view.anchor_level, frames))


def _anchor():
    """The selected thread's innermost frame that is not inlined: the frame
    that a Python unwinder is asked to unwind."""
    frame = gdb.newest_frame()
    while frame.type() == gdb.INLINE_FRAME and frame.older() is not None:
        frame = frame.older()
    return frame


def _view(fiber):
    thread = gdb.selected_thread()
    if thread is None:
        raise FiberError("The program has no threads.")
    _set_view(None)
    anchor = _anchor()
    return View(fiber=fiber, thread=thread.global_num, anchor_level=anchor.level(),
                anchor_pc=int(anchor.pc()), frame=_resume_state(fiber))


def _frame_at(level):
    frame = gdb.newest_frame()
    for _ in range(level):
        older = frame.older()
        if older is None:
            break
        frame = older
    return frame


def select(fiber):
    """Shows `fiber`'s frames: a running one's through its thread, a
    suspended or new one's through the view. Returns the frame selected."""
    if fiber.running_on is not None:
        _set_view(None)
        fiber.running_on.switch()
        frame = gdb.newest_frame()
    else:
        view = _view(fiber)
        _set_view(view)
        frame = _frame_at(view.anchor_level + 1)
    frame.select()
    return frame


class _KeptSelection:
    """Puts back the thread, view and frame selected, after work that
    selects others."""

    def __enter__(self):
        self.thread = gdb.selected_thread()
        self.view = _Selection.view
        try:
            self.level = gdb.selected_frame().level()
        except gdb.error:
            self.level = None
        return self

    def __exit__(self, *exception):
        _set_view(None)
        if self.thread is not None and self.thread.is_valid():
            self.thread.switch()
            _set_view(self.view)
            if self.level is not None:
                _frame_at(self.level).select()


def _frame_place(frame):
    """`function (file:line)`, or the function alone, or the address."""
    name = frame.name() or f"{frame.pc():#x}"
    sal = frame.find_sal()
    if sal.symtab is not None:
        return f"{name} ({Path(sal.symtab.filename).name}:{sal.line})"
    return name


def where(fiber):
    """Where the fiber is: its innermost frame outside the layer that has a
    line of source, else its innermost one outside the layer, else its
    innermost one."""
    if fiber.fault:
        return "(its record is corrupt)"
    with _KeptSelection():
        try:
            frame = select(fiber)
        except (FiberError, gdb.error) as error:
            return f"({error})"
        frames = []
        while frame is not None:
            frames.append(frame)
            frame = frame.older()
        outside = [frame for frame in frames if not (frame.name() or "").startswith(LAYER_FRAMES)]
        with_lines = [frame for frame in outside if frame.find_sal().symtab is not None]
        return _frame_place((with_lines or outside or frames)[0])


def _without_parameters(name):
    """A C++ function's name without its parameter types, as a frame shows
    it: "(anonymous namespace)::run(void*)" is "(anonymous namespace)::run"."""
    if not name.endswith(")"):
        return name
    depth = 0
    for place in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[place], 0)
        if depth == 0:
            return name[:place]
    return name


def _routine(fiber):
    if fiber.thread_record:
        return f"(converted thread, parameter {fiber.parameter:#x})"
    block = gdb.block_for_pc(fiber.start_routine)
    if block is not None and block.function is not None:
        name = _without_parameters(block.function.name)
    else:
        name = f"{fiber.start_routine:#x}"
    return f"{name}({fiber.parameter:#x})"


def _size(count):
    if count < 1024:
        return f"{count} bytes"
    for unit in ("KiB", "MiB", "GiB"):
        count /= 1024
        if count < 1024 or unit == "GiB":
            break
    return f"{count:.3g} {unit}"


def _stack(fiber):
    """The stack range with the bytes in use, from its top down to the
    stack pointer: the thread's where the fiber runs, the saved one where
    not."""
    if fiber.thread_record:
        return f"thread {fiber.thread.num}'s own" if fiber.thread else "its thread's own"
    if fiber.fault:
        return fiber.fault
    top = fiber.stack_base + fiber.stack_size
    in_use = "overflowed" if fiber.overflowed else f"{_size(top - fiber.innermost)} in use"
    return f"{fiber.stack_base:#x}-{top:#x}, {_size(fiber.stack_size)}, {in_use}"


def _current_fiber(all_fibers):
    thread = gdb.selected_thread()
    return next((fiber for fiber in all_fibers if fiber.running_on == thread), None)


class InfoFibers(gdb.Command):
    """One line for each fiber of the program: its number (with * for the
    fiber that the selected thread runs), handle, state, flag, stack, start
    routine and its parameter, and where it is.
Usage: info fibers"""

    def __init__(self):
        super().__init__("info fibers", gdb.COMMAND_STATUS)

    @_said_plainly
    def invoke(self, argument, from_tty):
        all_fibers = fibers()
        if not all_fibers:
            gdb.write("No fibers.\n")
            return
        current = _current_fiber(all_fibers)
        rows = [("", "Id", "Handle", "State", "Flag", "Stack", "Start routine", "Where")]
        for fiber in all_fibers:
            rows.append(("*" if fiber == current else "", str(fiber.number), f"{fiber.handle:#x}",
                         state(fiber), FLAG if fiber.float_switch else "0", _stack(fiber),
                         _routine(fiber), where(fiber)))
        widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
        for row in rows:
            gdb.write("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
                      + "\n")


def _announce(fiber):
    gdb.write(f"[Switching to fiber {fiber.number} ({fiber.handle:#x}), {state(fiber)}]\n")


class FiberCommand(gdb.Command):
    """Selects a fiber, so that bt, frame, up, down, info registers, info
locals and print show its frames. A running fiber is selected through the
thread that runs it. Frame #0 stays the thread's innermost one; a suspended
fiber's frames follow from #1, with the registers its switch saved.
Usage: fiber N      select fiber N (see `info fibers`)
       fiber        back to the selected thread's own frames"""

    def __init__(self):
        super().__init__("fiber", gdb.COMMAND_STACK, prefix=True)

    @_said_plainly
    def invoke(self, argument, from_tty):
        argument = argument.strip()
        if not argument:
            if _Selection.view is None:
                fiber = _current_fiber(fibers())
                gdb.write("The selected thread runs no fiber.\n" if fiber is None else
                          f"[Current fiber is {fiber.number} ({fiber.handle:#x}), "
                          f"{state(fiber)}]\n")
                return
            _set_view(None)
            gdb.newest_frame().select()
            gdb.write(f"[Back to thread {gdb.selected_thread().num}'s own frames]\n")
            gdb.execute("frame")
            return
        try:
            number = int(argument, 0)
        except ValueError:
            raise FiberError(f"Not a fiber number: {argument}") from None
        fiber = _fiber(number)
        select(fiber)
        _announce(fiber)
        gdb.execute("frame")


class FiberApply(gdb.Command):
    """Runs a command for each of several fibers, with that fiber selected.
Usage: fiber apply all COMMAND
       fiber apply N [N...] COMMAND"""

    def __init__(self):
        super().__init__("fiber apply", gdb.COMMAND_STACK)

    @_said_plainly
    def invoke(self, argument, from_tty):
        words = argument.split()
        if words[:1] == ["all"]:
            chosen = None
            command = words[1:]
        else:
            numbers = list(itertools.takewhile(str.isdigit, words))
            chosen = {int(number) for number in numbers}
            command = words[len(numbers):]
        if not command or chosen == set():
            raise FiberError("Usage: fiber apply all COMMAND, or fiber apply N [N...] COMMAND")
        with _KeptSelection():
            for fiber in fibers():
                if chosen is not None and fiber.number not in chosen:
                    continue
                gdb.write(f"\nFiber {fiber.number} ({fiber.handle:#x}), {state(fiber)}:\n")
                try:
                    select(fiber)
                    gdb.execute(" ".join(command))
                except (gdb.error, FiberError) as error:
                    gdb.write(f"{error}\n")


def _forget_view(_event=None):
    """The view shows a fiber at a stop: once the program moves on, or is
    gone, the thread's frames are its own again."""
    if _Selection.view is not None:
        _Selection.view = None
        try:
            gdb.invalidate_cached_frames()
        except gdb.error:
            pass


def _register():
    gdb.unwinder.register_unwinder(None, FiberUnwinder(), replace=True)
    FiberFrameFilter()
    InfoFibers()
    FiberCommand()
    FiberApply()
    for event in (gdb.events.cont, gdb.events.exited, gdb.events.new_objfile,
                  gdb.events.clear_objfiles):
        event.connect(_forget_view)
    gdb.events.stop.connect(_remember_stop)
    for event in (gdb.events.cont, gdb.events.exited):
        event.connect(_forget_stops)


_register()
