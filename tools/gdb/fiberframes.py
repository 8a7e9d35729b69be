"""The switch frame of a suspended fiber, read inside gdb.

A suspended fiber's saved stack pointer (its Context's stack_pointer) points
at the frame that its CPU's switch stored there: a fiber::SwitchFrame, which
fiber/src/<cpu>/frame.h defines and switch.S draws. This module reads that
frame from the program's memory, with the layout taken from the program's
debug information: the fields of fiber::SwitchFrame, their offsets and sizes
(gdb.lookup_type), and where a CPU keeps a float fiber's control state
outside the frame, fiber::FloatControlFrame, which lies right below it. No
offset is written down here, so a change to frame.h cannot leave the module
behind.

What the module knows of its own mirrors each CPU's switch.S (CPUS): the
order of the stores, which the debug information does not hold, which field
holds the resume address and what else that address carries, and gdb's
names of the registers where frame.h's fields do not name them (such as
resume_address and x87_control_word); and which fields are floating-point
control and which padding, by their names in frame.h.

    import fiberframes  # with tools/gdb on sys.path

    layout = fiberframes.frame_layout()
    frame = fiberframes.read_frame(stack_pointer, float_switch=True)
    for register in frame.registers:  # in the order the switch stores them
        register.name, register.address, register.value
    frame.resume_address          # the code's address (code_address)
    frame.resumed_stack_pointer   # the stack pointer once the fiber resumes

An unwinder of a suspended fiber's frames gives the frame that the switch
resumes each register by its name, pc the resume address and sp the
resumed stack pointer. Only gdb's Python API and the standard library are
used; each function raises FrameError where the program has no frame that
the module can read.
"""

from typing import Callable, NamedTuple

import gdb  # pylint: disable=import-error


class Cpu(NamedTuple):
    """What a CPU's switch.S says that frame.h does not."""
    name: str
    # The order of the stores, as a key of a Slot.
    store_order: Callable
    # frame.h's field that holds the resume address.
    resume_field: str
    # gdb's names of the registers where frame.h's fields do not name them.
    registers: dict
    # What a saved resume address carries beside the code's address, if
    # anything: AARCH64_SIGNED or ARM_THUMB.
    resume_address_carries: str = ""


AARCH64_SIGNED = "a pointer authentication code"
ARM_THUMB = "the Thumb bit"  # bit 0, set for Thumb code


def _rising(slot):
    return slot.offset


# By gdb's name of the architecture.
CPUS = {
    # The call pushes the resume address, the switch one register after
    # another below it.
    "i386:x86-64": Cpu("x86-64", lambda slot: -slot.offset, "resume_address",
                       {"resume_address": "rip", "x87_control_word": "fctrl"}),
    # The call pushes the resume address; the switch stores the rest at
    # rising offsets from the frame's address.
    "i386": Cpu("i386", lambda slot: (not slot.resume, slot.offset), "resume_address",
                {"resume_address": "eip", "x87_control_word": "fctrl"}),
    "aarch64": Cpu("AArch64", _rising, "x30", {}, AARCH64_SIGNED),
    "riscv:rv64": Cpu("RISC-V 64", _rising, "resume_address", {"resume_address": "ra"}),
    # push {r2, r4-r11, lr} stores its words at rising addresses, FPSCR in
    # r2's slot, then vpush {d8-d15} the doublewords below them.
    "armv7": Cpu("32-bit Arm", lambda slot: (slot.size > 4, slot.offset), "resume_address",
                 {"resume_address": "lr"}, ARM_THUMB),
    "mips:isa64r2": Cpu("MIPS64", _rising, "resume_address",
                        {"resume_address": "ra", "fcsr": "fsr"}),
}

# frame.h's name of padding, which holds no register, and of the fields of
# the floating-point control registers: each is stored only by a fiber that
# switches its floating-point control state (FIBER_FLAG_FLOAT_SWITCH).
PADDING_FIELD = "unused"
FLOAT_CONTROL_FIELDS = ("mxcsr", "x87_control_word", "fpcr", "fcsr", "fpscr")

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
    field: str           # its field of fiber::SwitchFrame or fiber::FloatControlFrame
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


class SavedFrame(NamedTuple):
    cpu: str
    address: int                 # the saved stack pointer
    size: int                    # sizeof(fiber::SwitchFrame)
    float_switch: bool
    registers: tuple             # SavedRegister, in the order the switch stores them
    resume_address: int          # the code that the fiber resumes (code_address)
    resume_address_carries: str  # what the saved one carries beside it, or ""
    resumed_stack_pointer: int   # the stack pointer once the switch has resumed it


def _architecture(architecture):
    return architecture or gdb.selected_inferior().architecture()


def _cpu(architecture):
    try:
        return CPUS[architecture.name()]
    except KeyError:
        raise FrameError(f"no switch frame is known for the {architecture.name()} "
                         "architecture") from None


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
                 resume=field.name == cpu.resume_field)
            for field in struct.fields() if field.name != PADDING_FIELD]


def frame_layout(architecture=None):
    """The Layout of the program's switch frame, from its debug information."""
    architecture = _architecture(architecture)
    cpu = _cpu(architecture)
    frame = _struct(FRAME_TYPE)
    if frame is None:
        raise FrameError(f"the program's debug information has no {FRAME_TYPE}")
    slots = sorted(_slots(frame, cpu, 0, False), key=cpu.store_order)
    # A CPU that keeps a float fiber's control state outside the frame keeps
    # it right below, where the switch stores it after the frame.
    float_frame = _struct(FLOAT_CONTROL_TYPE)
    if float_frame is not None:
        slots += _slots(float_frame, cpu, -float_frame.sizeof, True)
    if not any(slot.resume for slot in slots):
        raise FrameError(f"{FRAME_TYPE} has no field {cpu.resume_field}, for the resume "
                         "address")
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
        # In the target's byte order, which gdb knows.
        value = int(gdb.Value(data, architecture.integer_type(8 * slot.size, False)))
        registers.append(SavedRegister(name=slot.name, field=slot.field, address=address,
                                       size=slot.size, value=value,
                                       float_control=slot.float_control, resume=slot.resume))
    saved = next(register.value for register in registers if register.resume)
    resume = code_address(saved, architecture)
    return SavedFrame(cpu=layout.cpu, address=stack_pointer, size=layout.size,
                      float_switch=float_switch, registers=tuple(registers),
                      resume_address=resume,
                      resume_address_carries=(_cpu(architecture).resume_address_carries
                                              if resume != saved else ""),
                      resumed_stack_pointer=stack_pointer + layout.size)
