"""The switch frame of a suspended fiber, read inside gdb.

A suspended fiber's saved stack pointer (its Context's stack_pointer) points
at the frame that its CPU's switch stored there: a fiber::SwitchFrame, which
fiber/src/<cpu>/frame.h defines and switch.S draws. This module reads that
frame from the program's memory, with the layout taken from the program's
debug information: the fields of fiber::SwitchFrame, their offsets and sizes
(gdb.lookup_type); where a CPU keeps a float fiber's control state outside
the frame, fiber::FloatControlFrame, which lies right below it; and where
its switch keeps part of the state in its caller's frame, right above its
own, the struct that frame.h gives that part (POWER's
fiber::CallerFrameHeader, IBM Z's fiber::RegisterSaveArea). No offset is
written down here, so a change to frame.h cannot leave the module behind.
Where the program has no debug information for the layer, the same
structs come from the description that the layer keeps in its .fiber_debug
section (fiber/src/debug_description.cpp, description()), which also
gives fibers.py the registry's layout.

What the module knows of its own mirrors each CPU's switch.S (CPUS): the
order of the stores, which the debug information does not hold, which
fields of the caller's frame the switch stores, what else the resume
address carries, and gdb's names of the registers where frame.h's fields
do not name them (such as resume_address, the field that holds the resume
address on every CPU, and x87_control_word); and which fields are
floating-point control and which padding, by their names in frame.h.

    import fiberframes  # with fiber/gdb on sys.path

    layout = fiberframes.frame_layout()
    frame = fiberframes.read_frame(stack_pointer, float_switch=True)
    for register in frame.registers:  # in the order the switch stores them
        register.name, register.address, register.value
    frame.resume_address          # the code's address (code_address)
    frame.resumed_stack_pointer   # the stack pointer once the fiber resumes

An unwinder of a suspended fiber's frames gives the frame that the switch
resumes each register by its name, pc the resume address, sp the resumed
stack pointer, and the bits of frame.mode_bits in their registers. Only gdb's Python API and the standard
library are used; each function raises FrameError where the program has no
frame that the module can read.
"""

import re
import struct
from typing import Callable, NamedTuple, Optional

import gdb  # pylint: disable=import-error


class Cpu(NamedTuple):
    """What a CPU's switch.S says that frame.h does not."""
    name: str
    # The order of the stores, as a key of a Slot.
    store_order: Callable
    # gdb's names of the registers where frame.h's fields do not name them.
    registers: dict
    # What a saved resume address carries beside the code's address, if
    # anything: AARCH64_SIGNED or ARM_THUMB.
    resume_address_carries: str = ""
    # Where the switch stores part of the state in its caller's frame,
    # right above its own: frame.h's type of that part, and the fields of it
    # that the switch stores (the rest is the caller's).
    caller_area: str = ""
    caller_stores: tuple = ()


AARCH64_SIGNED = "a pointer authentication code"
ARM_THUMB = "the Thumb bit"  # bit 0, set for Thumb code


def _rising(slot):
    return slot.offset


def _in_groups(*patterns):
    """A store order of groups of fields, each a pattern of their names,
    stored one group after another, each at rising offsets."""
    def key(slot):
        return next(index for index, pattern in enumerate(patterns)
                    if re.fullmatch(pattern, slot.field)), slot.offset
    return key


# By gdb's name of the architecture.
CPUS = {
    # The call pushes the resume address, the switch one register after
    # another below it.
    "i386:x86-64": Cpu("x86-64", lambda slot: -slot.offset,
                       {"resume_address": "rip", "x87_control_word": "fctrl"}),
    # The call pushes the resume address; the switch stores the rest at
    # rising offsets from the frame's address.
    "i386": Cpu("i386", lambda slot: (not slot.resume, slot.offset),
                {"resume_address": "eip", "x87_control_word": "fctrl"}),
    "aarch64": Cpu("AArch64", _rising, {"resume_address": "x30"}, AARCH64_SIGNED),
    "riscv:rv64": Cpu("RISC-V 64", _rising, {"resume_address": "ra"}),
    # push {r2, r4-r11, lr} stores its words at rising addresses, FPSCR in
    # r2's slot, then vpush {d8-d15} the doublewords below them.
    "armv7": Cpu("32-bit Arm", lambda slot: (slot.size > 4, slot.offset),
                 {"resume_address": "lr"}, ARM_THUMB),
    "mips:isa64r2": Cpu("MIPS64", _rising, {"resume_address": "ra", "fcsr": "fsr"}),
    # lr and CR into the caller's header, then stdu the back chain, the
    # caller's r1, and the rest; gdb names the vector registers vrN.
    "powerpc:common64": Cpu(
        "POWER", _in_groups("resume_address", "cr", "back_chain", r"r\d+", r"f\d+", r"v\d+",
                            "vrsave", "fpscr"),
        {"resume_address": "lr", "back_chain": "r1", **{f"v{n}": f"vr{n}" for n in range(32)}},
        caller_area="fiber::CallerFrameHeader", caller_stores=("cr", "resume_address")),
    # stmg r6 to r15 into the caller's register save area, then f8 to f15
    # and the FPC's modes into the frame.
    "s390:64-bit": Cpu(
        "IBM Z", _in_groups(r"r\d+|resume_address", r"f\d+", "fpc"), {"resume_address": "r14"},
        caller_area="fiber::RegisterSaveArea",
        caller_stores=(*(f"r{n}" for n in range(6, 14)), "resume_address", "r15")),
}

# frame.h's name of padding, which holds no register, and of the fields of
# the floating-point control registers: each is stored only by a fiber that
# switches its floating-point control state (FIBER_FLAG_FLOAT_SWITCH).
PADDING_FIELD = "unused"
FLOAT_CONTROL_FIELDS = ("mxcsr", "x87_control_word", "fpcr", "fcsr", "fpscr", "fpc")
# frame.h's name, on every CPU, of the field that holds the resume address.
RESUME_FIELD = "resume_address"

FRAME_TYPE = "fiber::SwitchFrame"
FLOAT_CONTROL_TYPE = "fiber::FloatControlFrame"

# Linux gives a program on AArch64 48-bit addresses, and so does qemu-user:
# the bits above hold a pointer authentication code where one was added.
AARCH64_ADDRESS_BITS = 48


class FrameError(Exception):
    """The program has no switch frame that this module can read: no
    fiber::SwitchFrame in its debug information (a build without a switch of
    its own, such as the ucontext backend's, or without debug information),
    or a CPU that the module does not know."""


class Slot(NamedTuple):
    """One register's place in the frame."""
    name: str            # gdb's name of the register
    field: str           # its field of the struct it lies in (FRAME_TYPE, ...)
    offset: int          # from the frame's address; negative below it
    size: int            # in bytes
    float_control: bool  # stored by a float fiber's switch only
    resume: bool         # holds the resume address


class Layout(NamedTuple):
    cpu: str              # such as "x86-64", "AArch64" or "RISC-V 64"
    size: int             # sizeof(fiber::SwitchFrame)
    slots: tuple          # every Slot, in the order the switch stores them


class SavedRegister(NamedTuple):
    name: str            # gdb's name of the register
    field: str
    address: int         # where on the fiber's stack it lies
    size: int
    value: int           # as stored: a resume address as it carries it
    float_control: bool
    resume: bool


class ModeBits(NamedTuple):
    """Bits of a register that the switch does not store, and that the
    resumed code has by its resume address: 32-bit Arm's Thumb state."""
    register: str  # gdb's name
    mask: int
    value: int


class SavedFrame(NamedTuple):
    cpu: str
    address: int                 # the saved stack pointer
    size: int                    # sizeof(fiber::SwitchFrame)
    float_switch: bool
    registers: tuple             # SavedRegister, in the order the switch stores them
    resume_address: int          # the code that the fiber resumes (code_address)
    resume_address_carries: str  # what the saved one carries beside it, or ""
    resumed_stack_pointer: int   # the stack pointer once the switch has resumed it
    mode_bits: tuple             # ModeBits


# CPSR's T bit, which says that the CPU runs Thumb code.
ARM_THUMB_STATE = ModeBits("cpsr", 1 << 5, 1 << 5)


def _architecture(architecture):
    return architecture or gdb.selected_inferior().architecture()


def _cpu(architecture):
    try:
        return CPUS[architecture.name()]
    except KeyError:
        raise FrameError(f"no switch frame is known for the {architecture.name()} "
                         "architecture") from None


def _byte_order(architecture):
    """The target's byte order, which gdb knows, as int.from_bytes names it:
    gdb's integers go to 8 bytes, and POWER's vector registers have 16."""
    one = gdb.Value(bytes([1, 0, 0, 0, 0, 0, 0, 0]), architecture.integer_type(64, False))
    return "little" if int(one) == 1 else "big"


def byte_order(architecture=None):
    """The target's byte order, "little" or "big"."""
    return _byte_order(_architecture(architecture))


def _struct(name, cpu=None):
    """The struct of frame.h by its name: from the debug information, else
    from the layer's description."""
    try:
        return gdb.lookup_type(name).strip_typedefs()
    except gdb.error:
        pass
    if name == FRAME_TYPE:
        return _described_struct("frame", lambda found: found.figures["frame_size"])
    if name == FLOAT_CONTROL_TYPE:
        return _described_struct("float_control",
                                 lambda found: found.figures["float_control_size"])
    if cpu is not None and name == cpu.caller_area:
        return _described_struct("caller", lambda found: 0)
    return None


def _slots(struct, cpu, base, float_control):
    """The slots of struct, which lies at base from the frame's address: all
    of them float control where the whole struct is."""
    return [Slot(name=cpu.registers.get(field.name, field.name), field=field.name,
                 offset=base + field.bitpos // 8, size=field.type.sizeof,
                 float_control=float_control or field.name in FLOAT_CONTROL_FIELDS,
                 resume=field.name == RESUME_FIELD)
            for field in struct.fields() if field.name != PADDING_FIELD]


def frame_layout(architecture=None):
    """The Layout of the program's switch frame, from its debug information."""
    architecture = _architecture(architecture)
    cpu = _cpu(architecture)
    frame = _struct(FRAME_TYPE)
    if frame is None:
        raise FrameError(f"the program has neither debug information for {FRAME_TYPE} nor "
                         "the fiber layer's description of it")
    slots = _slots(frame, cpu, 0, False)
    # The caller's area lies right above the frame, at the caller's stack
    # pointer.
    if cpu.caller_area:
        area = _struct(cpu.caller_area, cpu)
        if area is None:
            raise FrameError(f"the program's debug information has no {cpu.caller_area}")
        slots += [slot for slot in _slots(area, cpu, frame.sizeof, False)
                  if slot.field in cpu.caller_stores]
    slots.sort(key=cpu.store_order)
    # A CPU that keeps a float fiber's control state outside the frame keeps
    # it right below, where the switch stores it after the frame.
    float_frame = _struct(FLOAT_CONTROL_TYPE)
    if float_frame is not None:
        slots += _slots(float_frame, cpu, -float_frame.sizeof, True)
    if not any(slot.resume for slot in slots):
        raise FrameError(f"{FRAME_TYPE} has no field {RESUME_FIELD}, for the resume address")
    return Layout(cpu=cpu.name, size=frame.sizeof, slots=tuple(slots))


def code_address(address, architecture=None):
    """The address of the code that a saved resume address resumes: without
    the pointer authentication code that AArch64 adds when it signs one,
    without the bit that marks 32-bit Arm's Thumb code; elsewhere the
    address itself. gdb gives AArch64's code bits where the target offers
    the pauth feature, natively; qemu's stub does not, and there the bits
    above Linux's 48 address bits are the code."""
    architecture = _architecture(architecture)
    carries = _cpu(architecture).resume_address_carries
    if carries == ARM_THUMB:
        return address & ~1
    if carries != AARCH64_SIGNED:
        return address
    try:
        mask = int(gdb.selected_frame().read_register("pauth_cmask"))
    except (gdb.error, ValueError):
        mask = ~((1 << AARCH64_ADDRESS_BITS) - 1)
    return address & ~mask & ((1 << 64) - 1)


def read_frame(stack_pointer, float_switch, architecture=None):
    """The SavedFrame at a suspended fiber's saved stack pointer. The float
    control registers are read only for a fiber with FIBER_FLAG_FLOAT_SWITCH
    (float_switch): another fiber's switches neither store nor load them, so
    what lies in their place is not that fiber's."""
    architecture = _architecture(architecture)
    layout = frame_layout(architecture)
    memory = gdb.selected_inferior()
    registers = []
    for slot in layout.slots:
        if slot.float_control and not float_switch:
            continue
        address = stack_pointer + slot.offset
        try:
            data = bytes(memory.read_memory(address, slot.size))
        except gdb.MemoryError as error:
            raise FrameError(f"the frame at {stack_pointer:#x} cannot be read: {error}") from None
        value = int.from_bytes(data, _byte_order(architecture))
        registers.append(SavedRegister(name=slot.name, field=slot.field, address=address,
                                       size=slot.size, value=value,
                                       float_control=slot.float_control, resume=slot.resume))
    saved = next(register.value for register in registers if register.resume)
    resume = code_address(saved, architecture)
    carries = _cpu(architecture).resume_address_carries
    mode_bits = ()
    if carries == ARM_THUMB:
        thumb = ARM_THUMB_STATE
        mode_bits = (thumb._replace(value=thumb.value if saved & 1 else 0),)
    return SavedFrame(cpu=layout.cpu, address=stack_pointer, size=layout.size,
                      float_switch=float_switch, registers=tuple(registers),
                      resume_address=resume,
                      resume_address_carries=carries if resume != saved else "",
                      resumed_stack_pointer=stack_pointer + layout.size,
                      mode_bits=mode_bits)


# ---------------------------------------------------------------------------
# The layer's own description, for a program without its debug information.

DESCRIPTION_SECTION = ".fiber_debug"
DESCRIPTION_MAGIC = b"fiber-debug"
DESCRIPTION_VERSION = 1
# fiber/src/debug_description.cpp's Description, as struct's format without
# its byte order: the header (magic, version, size), the two addresses, each
# in 8 bytes, then the figures, each Field an offset and a size, then the
# slots, each a name of 24 bytes, an area, an offset and a size.
DESCRIPTION_HEADER = "16sII"
DESCRIPTION_ADDRESSES = 24
DESCRIPTION_FIGURES = 40
DESCRIPTION_FIELDS = (
    ("max_chunks", 1), ("first_chunk_records", 1), ("chunk_count", 2), ("chunks", 2),
    ("records_handed_out", 2), ("chunk_records", 2), ("chunk_record_count", 2),
    ("record_size", 1), ("kind", 2), ("stack_pointer", 2), ("switches_float_state", 2),
    ("stack_base", 2), ("stack_size", 2), ("start_routine", 2), ("parameter", 2),
    ("thread_id", 2), ("kind_unused", 1), ("kind_created", 1), ("kind_thread", 1),
    ("frame_size", 1), ("float_control_size", 1), ("slot_count", 1))
DESCRIPTION_SLOT = "24sIII"
# A slot's area: fiber/src/debug_description.cpp's Area.
SLOT_AREAS = ("frame", "float_control", "caller")


class Description(NamedTuple):
    """What the layer says of its registry, its records and its switch
    frame: each field (offset, size) by its name in DESCRIPTION_FIELDS,
    and the slots, each (name, area, offset, size)."""
    address: int                 # of the description
    registry: int
    entry_resume: int
    figures: dict
    slots: tuple


class _Cache:
    descriptions: Optional[tuple] = None


def _forget_descriptions(_event=None):
    _Cache.descriptions = None


def _description_sections():
    """The address of each .fiber_debug section loaded, as gdb places them:
    the program's and each shared library's."""
    listing = gdb.execute("info files", to_string=True)
    return [int(address, 16) for address in re.findall(
        rf"^\s*(0x[0-9a-f]+) - 0x[0-9a-f]+ is {re.escape(DESCRIPTION_SECTION)}(?: in .*)?$",
        listing, flags=re.M)]


def _read_description(address, architecture):
    order = "<" if _byte_order(architecture) == "little" else ">"
    memory = gdb.selected_inferior()
    header = struct.calcsize(order + DESCRIPTION_HEADER)
    magic, version, size = struct.unpack(order + DESCRIPTION_HEADER,
                                         bytes(memory.read_memory(address, header)))
    if magic.rstrip(b"\0") != DESCRIPTION_MAGIC:
        raise FrameError(f"the {DESCRIPTION_SECTION} section at {address:#x} holds no "
                         "description of the fiber layer")
    if version != DESCRIPTION_VERSION:
        raise FrameError(f"the fiber layer's description at {address:#x} is of version "
                         f"{version}, where this extension reads version {DESCRIPTION_VERSION}")
    data = bytes(memory.read_memory(address, size))
    pointer = gdb.lookup_type("void").pointer().sizeof
    registry, entry_resume = (
        int.from_bytes(data[place:place + pointer], _byte_order(architecture))
        for place in (DESCRIPTION_ADDRESSES, DESCRIPTION_ADDRESSES + 8))
    words = sum(count for _, count in DESCRIPTION_FIELDS)
    numbers = struct.unpack_from(f"{order}{words}I", data, DESCRIPTION_FIGURES)
    figures = {}
    place = 0
    for name, count in DESCRIPTION_FIELDS:
        figures[name] = numbers[place] if count == 1 else tuple(numbers[place:place + count])
        place += count
    slot_size = struct.calcsize(order + DESCRIPTION_SLOT)
    first = DESCRIPTION_FIGURES + 4 * words
    slots = []
    for index in range(figures["slot_count"]):
        name, area, offset, slot_bytes = struct.unpack_from(
            order + DESCRIPTION_SLOT, data, first + index * slot_size)
        slots.append((name.rstrip(b"\0").decode(), SLOT_AREAS[area], offset, slot_bytes))
    return Description(address=address, registry=registry, entry_resume=entry_resume,
                       figures=figures, slots=tuple(slots))


def descriptions(architecture=None):
    """Every description of the fiber layer that the program has loaded,
    in the program's order: one for each object that links the layer."""
    if _Cache.descriptions is None:
        architecture = _architecture(architecture)
        _Cache.descriptions = tuple(_read_description(address, architecture)
                                    for address in _description_sections())
    return _Cache.descriptions


def description(architecture=None):
    """The description of the program's fiber layer, or None where it has
    none: the first object's that links the layer."""
    found = descriptions(architecture)
    return found[0] if found else None


class _DescribedType(NamedTuple):
    sizeof: int


class _DescribedField(NamedTuple):
    name: str
    bitpos: int
    type: _DescribedType


class _DescribedStruct(NamedTuple):
    """A struct of frame.h as the description gives it, with the parts of
    gdb.Type that frame_layout reads."""
    sizeof: int
    described: tuple

    def fields(self):
        return self.described


def _described_struct(area, size):
    found = description()
    if found is None or (area != "caller" and size(found) == 0):
        return None
    return _DescribedStruct(size(found), tuple(
        _DescribedField(name, offset * 8, _DescribedType(slot_size))
        for name, slot_area, offset, slot_size in found.slots if slot_area == area))


for _event in (gdb.events.new_objfile, gdb.events.clear_objfiles):
    _event.connect(_forget_descriptions)
