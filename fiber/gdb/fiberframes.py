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
from typing import Callable, NamedTuple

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


def _struct(name):
    try:
        return gdb.lookup_type(name).strip_typedefs()
    except gdb.error:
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
        raise FrameError(f"the program's debug information has no {FRAME_TYPE}")
    slots = _slots(frame, cpu, 0, False)
    # The caller's area lies right above the frame, at the caller's stack
    # pointer.
    if cpu.caller_area:
        area = _struct(cpu.caller_area)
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
