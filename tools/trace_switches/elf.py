"""What the command reads of an ELF file itself: the CPU its header names,
what keeps it from being a whole executable, and POWER's local entry
points."""

import os
from typing import Callable, NamedTuple

# ELF's e_machine numbers of the CPUs the project builds for; MIPS and
# RISC-V programs are 32- or 64-bit by the header's class.
CPUS = {3: "i386", 21: "64-bit PowerPC", 22: "s390x", 40: "32-bit Arm", 62: "x86-64",
        183: "AArch64"}
BY_CLASS = {8: ("MIPS32", "MIPS64"), 243: ("RISC-V 32", "RISC-V 64")}


def elf_cpu(path):
    """The CPU that an ELF file's header names, from its e_machine and its
    class (32 or 64 bits), or None where the file is not ELF."""
    with open(path, "rb") as file:
        header = file.read(20)
    # The byte order of the fields that follow e_ident: 1 little-endian, 2 big.
    if len(header) < 20 or header[:4] != b"\x7fELF" or header[5] not in (1, 2):
        return None
    machine = int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")
    if machine in BY_CLASS:
        # The layer's MIPS64 is little-endian, and so is its emulator here.
        cpu = BY_CLASS[machine][header[4] == 2]
        return cpu if machine != 8 or header[5] == 1 else f"{cpu} (big-endian)"
    # The layer's 64-bit PowerPC is little-endian (ELFv2), and so is its
    # emulator here.
    if machine == 21 and header[5] == 2:
        return f"{CPUS[machine]} (big-endian)"
    return CPUS.get(machine, f"the CPU of ELF machine {machine}")


class ElfTable(NamedTuple):
    """Where an ELF header places one of its tables, and where an entry of it
    places its part of the file: each field an offset and a width."""
    name: str
    offset: tuple        # e_phoff or e_shoff
    entry_size: tuple    # e_phentsize or e_shentsize
    count: tuple         # e_phnum or e_shnum
    entry: int           # the size of an entry for this class
    kind: tuple          # p_type or sh_type
    place: tuple         # p_offset or sh_offset
    length: tuple        # p_filesz or sh_size
    skipped: Callable    # an entry, by its kind, that holds nothing of the file


PT_LOAD, SHT_SYMTAB, SHT_NOBITS = 1, 2, 8
# What elf_fault reads of an ELF header, by its class (1 for 32 bits, 2 for
# 64): the header's size, the fields e_ehsize and e_shstrndx, and the
# program and section headers' tables.
ELF_LAYOUT = {
    1: (52, (0x28, 2), (0x32, 2), (
        ElfTable("program header", (0x1c, 4), (0x2a, 2), (0x2c, 2), 32, (0, 4), (4, 4), (16, 4),
                 lambda kind: kind != PT_LOAD),
        ElfTable("section header", (0x20, 4), (0x2e, 2), (0x30, 2), 40, (4, 4), (16, 4), (20, 4),
                 lambda kind: kind == SHT_NOBITS))),
    2: (64, (0x34, 2), (0x3e, 2), (
        ElfTable("program header", (0x20, 8), (0x36, 2), (0x38, 2), 56, (0, 4), (8, 8), (32, 8),
                 lambda kind: kind != PT_LOAD),
        ElfTable("section header", (0x28, 8), (0x3a, 2), (0x3c, 2), 64, (4, 4), (24, 8), (32, 8),
                 lambda kind: kind == SHT_NOBITS))),
}
ELF_EXECUTABLE_TYPES = (2, 3)  # ET_EXEC, and ET_DYN for a position-independent one


def elf_fault(path):
    """What keeps an ELF file, whose header elf_cpu has read, from being a
    whole executable: a header of another size or type, or a table, a
    loaded segment or a section that lies past the file's end; None where
    nothing does. gdb loads no such file, and says why only among its
    warnings."""
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        header = file.read(64)
        if header[4] not in ELF_LAYOUT:
            return f"its ELF class is {header[4]}, neither 32- nor 64-bit"
        header_size, own_size, names_index, tables = ELF_LAYOUT[header[4]]
        if len(header) < header_size:
            return f"it ends at byte {size}, within its ELF header"

        def number(data, field):
            offset, width = field
            return int.from_bytes(data[offset:offset + width],
                                  "little" if header[5] == 1 else "big")

        if number(header, (16, 2)) not in ELF_EXECUTABLE_TYPES:
            return f"its ELF type is {number(header, (16, 2))}, not an executable's"
        if number(header, own_size) != header_size:
            return f"its ELF header gives its own size as {number(header, own_size)} bytes"
        sections = number(header, tables[1].count)
        if sections and number(header, names_index) >= sections:
            return (f"its section names are in section {number(header, names_index)}, of "
                    f"{sections}")
        for table in tables:
            offset, count = number(header, table.offset), number(header, table.count)
            if count == 0 and table.name == "program header":
                return "it has no program headers, which every executable has"
            if count and number(header, table.entry_size) != table.entry:
                return (f"its {table.name}s are {number(header, table.entry_size)} bytes each, "
                        f"not {table.entry}")
            if offset + count * table.entry > size:
                return (f"its {table.name}s end at byte {offset + count * table.entry}, past "
                        f"its end at {size}")
            file.seek(offset)
            for index in range(count):
                entry = file.read(table.entry)
                if table.skipped(number(entry, table.kind)):
                    continue
                end = number(entry, table.place) + number(entry, table.length)
                if end > size:
                    return (f"what its {table.name} {index} places in the file ends at byte "
                            f"{end}, past its end at {size}")
    return None


def local_entry_offset(path, name):
    """How far a function's local entry point lies past its symbol's address,
    where the program's symbol table gives one: POWER's ELFv2 functions that
    set up their TOC pointer begin with two instructions that only a call
    from another module runs, and a call from the function's own module
    enters past them. The offset is in the symbol's st_other; 0 elsewhere."""
    with open(path, "rb") as file:
        data = file.read()
    # A 64-bit POWER ELF file, little- or big-endian.
    if len(data) < 64 or data[:4] != b"\x7fELF" or data[4] != 2 or data[5] not in (1, 2):
        return 0
    order = "little" if data[5] == 1 else "big"

    def number(offset, size):
        return int.from_bytes(data[offset:offset + size], order)

    if number(18, 2) != 21:
        return 0
    sections, entry_size, count = number(0x28, 8), number(0x3a, 2), number(0x3c, 2)
    headers = [sections + index * entry_size for index in range(count)]
    for header in headers:
        if number(header + 4, 4) != SHT_SYMTAB:
            continue
        # Bounded by the file, whatever a corrupt table claims: an entry
        # past its end, or a name without its end, names no function.
        table, size = number(header + 0x18, 8), number(header + 0x20, 8)
        link = number(header + 0x28, 4)
        if link >= count:
            continue
        strings = number(headers[link] + 0x18, 8)
        for symbol in range(table, min(table + size, len(data) - 23), 24):
            start = strings + number(symbol, 4)
            if data[start:data.find(b"\0", start)] == name.encode():
                # ELFv2's PPC64_LOCAL_ENTRY_OFFSET of the top three bits.
                return ((1 << (data[symbol + 5] >> 5)) >> 2) << 2
    return 0



def has_symbol_table(path):
    """Whether an ELF file, whose header elf_fault has checked, has a symbol
    table (SHT_SYMTAB): the names of its own functions, which strip
    removes, where the dynamic symbols give only what it exports."""
    with open(path, "rb") as file:
        data = file.read()
    sections = ELF_LAYOUT[data[4]][3][1]
    order = "little" if data[5] == 1 else "big"

    def number(offset, field):
        start, width = field
        return int.from_bytes(data[offset + start:offset + start + width], order)

    first = number(0, sections.offset)
    return any(number(first + index * sections.entry, sections.kind) == SHT_SYMTAB
               for index in range(number(0, sections.count)))
