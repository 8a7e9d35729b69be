"""tools/trace-switches on the built program, and on what it must refuse.

    trace_switches_test.py trace TOOL PROGRAM STACK_SIZE BACKEND [EMULATOR]
    trace_switches_test.py failures TOOL PROGRAM STRIP
    trace_switches_test.py programs TOOL GENERATOR RELAY WITHOUT_LAYER [EMULATOR]

BACKEND is the fiber layer's backend folder, which names the frame that the
switch saves; EMULATOR, the qemu-user that runs a program for another CPU,
says that the tool runs it under qemu's gdb stub with gdb-multiarch.
GENERATOR is examples/generator, RELAY tests/tracing/relay.c, and
WITHOUT_LAYER a program that does not link the fiber layer.

Exits with 77, which CTest counts as skipped, where gdb, gdb-multiarch, its
Python or the emulator is missing.
"""

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import NamedTuple

SKIPPED = 77
# ELF's e_machine numbers.
AARCH64, SPARC_V9 = 183, 43
ROUTINE = "PROCEDURADRUHEHOVLAKNA"
# The registers of each backend's switch frame, in the order its switch.S
# stores them; the ucontext backend saves no frame of its own.
FRAMES = {
    "x86_64": ("rip", "rbp", "rbx", "r15", "r14", "r13", "r12", "mxcsr", "fctrl"),
    "i386": ("eip", "mxcsr", "fctrl", "edi", "esi", "ebx", "ebp"),
    "aarch64": ("x29", "x30", *(f"x{n}" for n in range(19, 29)),
                *(f"d{n}" for n in range(8, 16)), "fpcr"),
    "riscv64": ("ra", *(f"s{n}" for n in range(12)), *(f"fs{n}" for n in range(12)), "fcsr"),
    "armhf": ("fpscr", *(f"r{n}" for n in range(4, 12)), "lr", *(f"d{n}" for n in range(8, 16))),
    "mips64": ("ra", *(f"s{n}" for n in range(9)), "gp", *(f"f{n}" for n in range(24, 32)),
               "fsr"),
    "ppc64le": ("lr", "cr", "r1", *(f"r{n}" for n in range(14, 32)),
                *(f"f{n}" for n in range(14, 32)), *(f"vr{n}" for n in range(20, 32)), "vrsave",
                "fpscr"),
    "s390x": (*(f"r{n}" for n in range(6, 16)), *(f"f{n}" for n in range(8, 16)), "fpc"),
    "ucontext": None,
}
# Where the switch's caller is not the routine: SwitchToFiber and the size
# of its frame. ELFv2 has the caller of a function through a pointer restore
# its TOC pointer after the call, so that GCC calls the switch from a
# minimal frame of SwitchToFiber's own (32 bytes, the header of a caller's
# frame), where on the other CPUs SwitchToFiber jumps to it.
SWITCH_CALLER = {"ppc64le": ("SwitchToFiber", 32)}
# A code address on AArch64 has 48 bits; a signed one carries its
# authentication code above them.
AARCH64_ADDRESS = (1 << 48) - 1
# What a saved resume address carries beside the code's address.
CODE_ADDRESS = {"aarch64": lambda value: value & AARCH64_ADDRESS,
                "armhf": lambda value: value & ~1}  # bit 0 for Thumb code
SVG = "{http://www.w3.org/2000/svg}"


def run_tool(tool, *arguments, environment=None, file_size=None, output=None, timeout=30):
    """Runs the tool with variables added to its environment and its files
    limited to file_size bytes. Its standard output is captured, or goes to
    the file that output names, or is closed where output is "closed"."""
    def prepare():
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        if output == "closed":
            os.close(1)
        elif output is not None:
            os.dup2(os.open(output, os.O_WRONLY), 1)

    return subprocess.run([sys.executable, tool, *arguments],
                          stdout=subprocess.PIPE if output is None else subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True,
                          env={**os.environ, **(environment or {})}, preexec_fn=prepare,
                          timeout=timeout, check=False)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_frame(handoff, backend, start, end):
    """The frame that the switch saved at a hand-off: its registers in the
    order of the stores, each on the fiber's stack, right below the stack
    pointer of the routine's call, and a resume address into the routine;
    on POWER into SwitchToFiber (SWITCH_CALLER)."""
    frame, expected = handoff["frame"], FRAMES[backend]
    check(tuple(frame["registers"]) == expected,
          f"hand-off {handoff['step']}: the frame's registers are {list(frame['registers'])}, "
          f"not {list(expected)}")
    for name, saved in frame["registers"].items():
        check(start <= int(saved["address"], 16) < end,
              f"hand-off {handoff['step']}: {name} at {saved['address']} is off the stack")
    caller, caller_frame = SWITCH_CALLER.get(backend, (ROUTINE, 0))
    check(int(frame["address"], 16) + frame["size"] + caller_frame == int(handoff["sp"], 16),
          f"hand-off {handoff['step']}: the frame does not end {caller_frame} bytes below the "
          f"stack pointer: {frame}")
    check((frame["resumes_in"] or "").startswith(caller) and frame["float_switch"],
          f"hand-off {handoff['step']}: {frame}")
    value = int(frame["registers"][frame["resume_register"]]["value"], 16)
    check(CODE_ADDRESS.get(backend, lambda value: value)(value)
          == int(frame["resume_address"], 16),
          f"hand-off {handoff['step']}: the resume address is not the saved one: {frame}")


def check_picture(root, handoffs, expected):
    """The SVG names both axes and the Czech names, gives every hand-off
    with its line of code, and every register of the frames."""
    texts = ["".join(element.itertext()) for element in root.iter(f"{SVG}text")]
    wanted = {"time", "address", "higher addresses upwards",
              *(f"hand-off {step}" for step in range(1, 9)), *(expected or ())}
    check(wanted <= set(texts), f"the SVG lacks {sorted(wanted - set(texts))}")
    words = " ".join(texts)
    for phrase in ("HLAVNIVLAKNO is the main fiber", "DRUHEVLAKNO the second fiber",
                   f"{ROUTINE} the second fiber's routine", "OPACNEVLAKNO the other fiber"):
        check(phrase in words, f"the SVG does not say {phrase!r}")
    code = f"{handoffs[0]['line']}  SwitchToFiber(OPACNEVLAKNO);"
    check(texts.count(code) == len(handoffs), f"the SVG does not give each hand-off's {code}")


def test_trace(tool, program, stack_size, backend, emulator):
    expected = FRAMES[backend]
    with tempfile.TemporaryDirectory() as directory:
        picture = Path(directory) / "trace.svg"
        run = run_tool(tool, program, "--json", "--svg", str(picture))
        check(run.returncode == 0, f"the tool failed:\n{run.stderr}")
        handoffs = json.loads(run.stdout)
        root = ElementTree.parse(picture).getroot()
    check(root.tag == f"{SVG}svg", f"the SVG's root is {root.tag}")
    check("ended with exit status 0, 462 bytes of output" in run.stderr, run.stderr)

    check(len(handoffs) == 8, f"{len(handoffs)} hand-offs, not 8: {handoffs}")
    for step, handoff in enumerate(handoffs, start=1):
        check(set(handoff) == {"step", "from", "to", "I", "I_from", "sp", "stack", "line",
                               "code", "frame"}, f"keys of {handoff}")
        expected_fibers = ("main", "second") if step % 2 == 1 else ("second", "main")
        check((handoff["step"], handoff["from"], handoff["to"]) == (step, *expected_fibers),
              f"hand-off {step}: {handoff}")
        check(handoff["I"] == 5 * ((step + 1) // 2) and handoff["I_from"] in ("variable",
                                                                              "output"),
              f"hand-off {step}: {handoff}")
        check(re.fullmatch(r"src/main\.cpp:[0-9]+", handoff["line"])
              and handoff["code"] == "SwitchToFiber(OPACNEVLAKNO);", f"hand-off {step}: {handoff}")

    by_fiber = {fiber: [h for h in handoffs if h["from"] == fiber] for fiber in ("main", "second")}
    for fiber, own in by_fiber.items():
        check(len({(h["sp"], h["stack"]["range"]) for h in own}) == 1,
              f"the {fiber} fiber hands off from more than one place: {own}")
    main, second = by_fiber["main"][0], by_fiber["second"][0]
    check(main["stack"]["name"] == "thread stack", f"main's stack: {main}")
    check(second["stack"]["name"] == "fiber stack", f"second's stack: {second}")
    check(main["stack"]["range"] != second["stack"]["range"], "both hand off from one mapping")
    start, end = (int(bound, 16) for bound in second["stack"]["range"].split("-"))
    check(end - start == second["stack"]["size"] == stack_size,
          f"the second fiber's mapping is not {stack_size} bytes: {second}")
    check(start <= int(second["sp"], 16) < end, f"the second fiber's sp is off its stack: {second}")

    for handoff in handoffs:
        if expected is None:
            check(handoff["frame"] is None, f"a frame without a switch of its own: {handoff}")
        else:
            check(handoff["frame"] is not None, f"hand-off {handoff['step']} has no frame")
            check_frame(handoff, backend, *(int(bound, 16) for bound in
                                            handoff["stack"]["range"].split("-")))
    if backend == "aarch64":
        # Under qemu's "max" CPU the switch signs the resume address, which
        # the tool strips; a code of 0, though possible, is not likely twice.
        check(any(int(h["frame"]["registers"]["x30"]["value"], 16) > AARCH64_ADDRESS
                  for h in handoffs), "no resume address is signed")
    check_picture(root, handoffs, expected)

    # Without a shell between gdb and the program, one that fails to start
    # does not matter.
    table = run_tool(tool, program, environment={"SHELL": "/bin/false"})
    check(table.returncode == 0, f"the tool failed:\n{table.stderr}")
    for handoff in handoffs:
        row = next((line for line in table.stdout.splitlines()
                    if line.startswith(f"{handoff['step']:>4}  ")), "")
        check(f"  {handoff['stack']['name']}  " in row, f"the table's row {handoff['step']} "
              f"does not name its stack:\n{table.stdout}")
    if expected is not None:
        check("The main fiber's frame" in table.stdout
              and "The second fiber's frame" in table.stdout,
              f"the table does not give the frames:\n{table.stdout}")
    check(table.stdout.endswith("ended with exit status 0, 462 bytes of output.\n"), table.stdout)

    if emulator is not None:
        # Where the emulator is missing, the tool names its package.
        with tempfile.TemporaryDirectory() as directory:
            path = fake_gdb(Path(directory), "without-emulator", "#!/bin/sh\nexit 1\n",
                            tool="gdb-multiarch", system=False)
            check_refusal(tool, Refusal([program], f"needs {emulator}: install it (on Debian: "
                                        "apt-get install qemu-user-static)", {"PATH": path}))


def check_alternating(handoffs, fibers, line):
    """Hand-offs back and forth between two fibers, the first handing off
    first, each from the line of its source file that line matches."""
    for step, handoff in enumerate(handoffs, start=1):
        first, second = fibers if step % 2 else fibers[::-1]
        check(handoff["step"] == step and re.fullmatch(first, handoff["from"])
              and re.fullmatch(second, handoff["to"]), f"hand-off {step}: {handoff}")
        check(re.fullmatch(line, handoff["line"]), f"hand-off {step}'s line: {handoff}")
    check(len({handoff["to"] for handoff in handoffs}) == 2, f"more than two fibers: {handoffs}")


def test_programs(tool, generator, relay, without_layer):
    """Programs other than fiberdemo: each fiber named by its start routine
    and parameter, the thread's own as the main thread, the program's own
    arguments passed through, and a program without the layer refused."""
    # The generator yields each of the 112 values from 27 down to 1, then
    # hands back once more at the end of the sequence.
    run = run_tool(tool, "--json", generator, timeout=240)
    check(run.returncode == 0, f"the tool failed on the generator:\n{run.stderr}")
    handoffs = json.loads(run.stdout)
    check(len(handoffs) == 2 * 113, f"{len(handoffs)} hand-offs of the generator, not 226")
    check_alternating(handoffs, ("main thread", r"collatz\(0x[0-9a-f]+\)"),
                      r"examples/generator\.cpp:[0-9]+")
    check(handoffs[0]["stack"]["name"] == "thread stack"
          and handoffs[1]["stack"]["name"] == "fiber stack", f"the stacks: {handoffs[:2]}")

    # A C program on the layer without debug information, with its
    # arguments after --, one with a space in it, and without --.
    printed = "a baton: 3 passes\n"
    table = run_tool(tool, "--", relay, "3", "a baton", timeout=120)
    check(table.returncode == 0, f"the tool failed on the relay:\n{table.stderr}")
    # The rows from the one below the header to the first blank line.
    lines = table.stdout.splitlines()
    start = next((index for index, line in enumerate(lines) if line.startswith("step  ")), 0) + 1
    rows = [line.split() for line in lines[start:lines.index("", start)]]
    fibers = ["main thread" if row[1:3] == ["main", "thread"] else row[1] for row in rows]
    check(len(rows) == 6 and fibers[::2] == ["main thread"] * 3
          and all(re.fullmatch(r"hand_back\(0x[0-9a-f]+\)", fiber) for fiber in fibers[1::2]),
          f"the relay's table:\n{table.stdout}")
    check(table.stdout.endswith(f"ended with exit status 0, {len(printed)} bytes of output.\n"),
          table.stdout)
    run = run_tool(tool, relay, "2", "baton", "--json", timeout=120)
    check(run.returncode == 0, f"the tool failed on the relay:\n{run.stderr}")
    check_alternating(json.loads(run.stdout), ("main thread", r"hand_back\(0x[0-9a-f]+\)"),
                      r"tests/tracing/relay\.c:[0-9]+")
    check(len(json.loads(run.stdout)) == 4, f"the relay's two rounds:\n{run.stdout}")

    check_refusal(tool, Refusal([without_layer], "is not linked with the fiber layer"))


class Refusal(NamedTuple):
    """A run that the tool must refuse: with one line on standard error that
    names the reason, exit status 1, and no traceback."""
    arguments: list
    reason: str
    environment: dict | None = None
    file_size: int | None = None
    output: str | None = None


def fake_gdb(directory, name, script, tool="gdb", others=None, system=True):
    """A directory for PATH whose gdb (or another tool) is this script,
    with others, scripts by name, beside it; then the system's own folders,
    unless not `system`."""
    (directory / name).mkdir()
    for program, text in {tool: script, **(others or {})}.items():
        (directory / name / program).write_text(text, encoding="utf-8")
        (directory / name / program).chmod(0o755)
    return f"{directory / name}:/usr/bin:/bin" if system else str(directory / name)


def check_refusal(tool, refusal):
    began = time.monotonic()
    run = run_tool(tool, *refusal.arguments, environment=refusal.environment,
                   file_size=refusal.file_size, output=refusal.output)
    took = time.monotonic() - began
    check(run.returncode == 1 and run.stdout in ("", None) and refusal.reason in run.stderr
          and run.stderr.count("\n") == 1 and "Traceback" not in run.stderr,
          f"{refusal}: status {run.returncode}, standard output {run.stdout!r}, "
          f"standard error:\n{run.stderr}")
    check(took < 20, f"{refusal.arguments} took {took:.1f} s")


def check_child_ended(child_pid):
    child = int(child_pid.read_text(encoding="utf-8"))
    time.sleep(0.1)
    check(not Path(f"/proc/{child}").exists()
          or "State:\tZ" in Path(f"/proc/{child}/status").read_text(encoding="utf-8"),
          "the hanging gdb's child outlived the tool")


def check_interrupt(tool, program, hanging, child_pid):
    """An interrupt while gdb runs ends gdb and what it started, with one line
    and the status of a command that SIGINT ended."""
    child_pid.unlink()
    with subprocess.Popen([sys.executable, tool, program], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env={**os.environ, "PATH": hanging},
                          # SIGINT as a terminal delivers it, even where this
                          # test runs with it ignored.
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as run:
        deadline = time.monotonic() + 20
        while not child_pid.exists() or not child_pid.read_text(encoding="utf-8").endswith("\n"):
            check(time.monotonic() < deadline, "the hanging gdb did not start")
            time.sleep(0.05)
        run.send_signal(signal.SIGINT)
        output, errors = run.communicate(timeout=30)
    check(run.returncode == 130 and output == "" and errors == "trace-switches: interrupted\n",
          f"an interrupt: status {run.returncode}, standard error:\n{errors}")
    check_child_ended(child_pid)


def with_machine(program, machine, path):
    """A copy of the program whose ELF header names another CPU."""
    header = bytearray(Path(program).read_bytes())
    header[18:20] = machine.to_bytes(2, "little" if header[5] == 1 else "big")
    path.write_bytes(header)
    path.chmod(0o755)
    return path


# By an ELF header's class: its size, where it keeps e_phoff, e_shoff,
# e_phnum, e_shnum and e_shstrndx, the size of an entry of each table, and
# where an entry keeps sh_name, sh_offset, sh_entsize and p_memsz; each
# field as its offset and width.
ELF_FIELDS = {
    1: {"header": 52, "phoff": (0x1c, 4), "shoff": (0x20, 4), "phnum": (0x2c, 2),
        "shnum": (0x30, 2), "shstrndx": (0x32, 2), "phentsize": 32, "shentsize": 40,
        "sh_name": (0, 4), "sh_offset": (16, 4), "sh_entsize": (36, 4), "p_memsz": (20, 4)},
    2: {"header": 64, "phoff": (0x20, 8), "shoff": (0x28, 8), "phnum": (0x38, 2),
        "shnum": (0x3c, 2), "shstrndx": (0x3e, 2), "phentsize": 56, "shentsize": 64,
        "sh_name": (0, 4), "sh_offset": (24, 8), "sh_entsize": (56, 8), "p_memsz": (40, 8)},
}
SHT_SYMTAB, PT_LOAD, PT_TLS = 2, 1, 7
# A DIE as `readelf --debug-dump=info` gives it: its depth, its offset in
# .debug_info, its abbreviation's number and tag, and its attributes.
DIE = re.compile(r"^ <(\d+)><([0-9a-f]+)>: Abbrev Number: (\d+)(?: \((\w+)\))?\n((?:    .*\n)*)",
                 re.M)


def undeclared_abbreviation(program, data, sections, field):
    """A copy of the program whose first compilation unit has a DIE of an
    abbreviation that its table lacks, where gdb finds it only once it
    reads the whole unit, as a lookup of a name there does: the first
    child of a declared function, which gdb's index passes over. The
    child's number takes one byte, and 127, the most that one byte holds,
    is more than any unit of the program's has."""
    dump = subprocess.run(["readelf", "--debug-dump=info", program], capture_output=True,
                          text=True, check=True).stdout
    dies = DIE.findall(dump.split("Compilation Unit @")[1])
    child = next(dies[index + 1][1] for index, (depth, _, _, tag, attributes) in enumerate(dies)
                 if tag == "DW_TAG_subprogram" and "DW_AT_declaration" in attributes
                 and int(dies[index + 1][0]) == int(depth) + 1 and int(dies[index + 1][2]) < 128)
    names = field("sh_offset", sections[field("shstrndx")])
    info = next(section for section in sections
                if data[names + field("sh_name", section):].startswith(b".debug_info\0"))
    copy = bytearray(data)
    copy[field("sh_offset", info) + int(child, 16)] = 127
    return bytes(copy)


def broken_copies(program, directory):
    """Copies of the program broken as a cut-off download or a damaged disk
    breaks one, each with the reason the tool must give: its header alone;
    its first half; its section headers placed past its end; its symbol
    table's entries of 1 byte, which gdb takes for no executable; its TLS
    segment grown past what the C library can map, so that it dies before
    its first hand-off; its last loaded segment grown past the end of the
    address space, so that the kernel kills it as it starts, before gdb
    sees it run; its debug information with an abbreviation that its table
    lacks."""
    data = Path(program).read_bytes()
    fields = ELF_FIELDS[data[4]]
    order = "little" if data[5] == 1 else "big"

    def number(offset, size):
        return int.from_bytes(data[offset:offset + size], order)

    def field(name, base=0):
        offset, size = fields[name]
        return number(base + offset, size)

    def patched(name, base, value):
        offset, size = fields[name]
        copy = bytearray(data)
        copy[base + offset:base + offset + size] = value.to_bytes(size, order)
        return bytes(copy)

    programs = [field("phoff") + fields["phentsize"] * index for index in range(field("phnum"))]
    sections = [field("shoff") + fields["shentsize"] * index for index in range(field("shnum"))]
    symbol_table = next(section for section in sections
                        if number(section + 4, 4) == SHT_SYMTAB)
    tls = next(header for header in programs if number(header, 4) == PT_TLS)
    last_load = [header for header in programs if number(header, 4) == PT_LOAD][-1]
    half, far = len(data) // 2, 1 << (8 * fields["shoff"][1] - 1)
    # Near the top of the address space, which the C library can neither
    # map nor, as it can just below the half on i386, overflow and crash.
    huge = 15 << (8 * fields["p_memsz"][1] - 4)
    all_but_a_page = (1 << (8 * fields["p_memsz"][1])) - 4096
    copies = {
        "header-alone": (data[:fields["header"]],
                         f"its program headers end at byte {programs[-1] + fields['phentsize']}, "
                         f"past its end at {fields['header']}"),
        "first-half": (data[:half], f"past its end at {half}; build it again"),
        "section-headers-past-end": (
            patched("shoff", 0, far),
            f"its section headers end at byte {far + len(sections) * fields['shentsize']}, "
            "past its end"),
        "symbols-of-one-byte": (patched("sh_entsize", symbol_table, 1), "as an executable (not "
                                "in executable format: file format not recognized)"),
        "huge-tls": (patched("p_memsz", tls, huge), "made no hand-off, and ended with exit status"),
        "data-past-the-address-space": (patched("p_memsz", last_load, all_but_a_page),
                                        "stopped with SIGSEGV under gdb"),
        "undeclared-abbreviation": (
            undeclared_abbreviation(program, data, sections, field),
            "debug information is corrupt (gdb: Dwarf Error: could not find abbrev number 127"),
    }
    refusals = []
    for name, (contents, reason) in copies.items():
        path = directory / f"fiberdemo-{name}"
        path.write_bytes(contents)
        path.chmod(0o755)
        refusals.append(Refusal([str(path)], reason))
    return refusals


def test_failures(tool, program, strip):
    with tempfile.TemporaryDirectory() as directory:
        directory = Path(directory)
        without_debug = directory / "fiberdemo-stripped-debug"
        without_symbols = directory / "fiberdemo-stripped"
        subprocess.run([strip, "--strip-debug", "-o", without_debug, program], check=True)
        subprocess.run([strip, "--strip-all", "-o", without_symbols, program], check=True)
        # The program as a build for another CPU would name it in its
        # header: one that the tool runs under qemu-user, and one it does
        # not trace.
        aarch64 = with_machine(program, AARCH64, directory / "fiberdemo-aarch64")
        sparc = with_machine(program, SPARC_V9, directory / "fiberdemo-sparc")
        emulator = "qemu-aarch64-static"
        gdb_multiarch = {"gdb-multiarch": "#!/bin/sh\nexit 1\n"}
        emulator_child_pid = directory / "emulator-child.pid"
        hanging_emulator = fake_gdb(directory, "hanging-emulator",
                                    f"#!/bin/sh\nsleep 300 &\necho $! > {emulator_child_pid}\n"
                                    "sleep 300\n", tool=emulator, others=gdb_multiarch)
        # A gdb that never finishes, with a child of its own as a debuggee
        # would be; the timeout must end both.
        child_pid = directory / "child.pid"
        hanging = fake_gdb(directory, "hanging",
                           f"#!/bin/sh\nsleep 300 &\necho $! > {child_pid}\nsleep 300\n")
        killed = fake_gdb(directory, "killed", "#!/bin/sh\nkill -KILL $$\n")
        failing = fake_gdb(directory, "failing",
                           "#!/bin/sh\necho 'gdb: internal error' >&2\necho 'A problem.' >&2\n"
                           "exit 3\n")
        not_a_program = fake_gdb(directory, "not-a-program", "neither ELF nor a script\n")
        # A gdb that writes a result which says neither how the program
        # ended nor what stopped it, as one whose Python code fails does.
        unfinished = fake_gdb(
            directory, "unfinished",
            f"#!{sys.executable}\nimport json, re, sys\n"
            "path = re.search(r\"trace_in_gdb'\\]\\('([^']+)'\", ' '.join(sys.argv)).group(1)\n"
            "json.dump({'handoffs': [], 'exit_status': None, 'exit_signal': None, "
            "'problem': None}, open(path, 'w'))\n"
            "print('Error while executing Python code.', file=sys.stderr)\n")
        # A full disk fails a write as the file size limit does, with ENOSPC
        # rather than EFBIG. 1024 bytes hold the program's output, not the
        # trace; 0 bytes fail even the probe for a temporary directory.
        room = {"TMPDIR": str(directory)}

        refusals = [
            Refusal([str(without_debug)], "has no debug information"),
            Refusal([str(without_symbols)], "has no debug information"),
            Refusal([str(directory / "missing")], "not found"),
            Refusal(["x" * 5000], "cannot be read (File name too long)"),
            Refusal([str(sparc)], "is built for the CPU of ELF machine 43; the tool traces "
                    "programs for x86-64, i386, AArch64, RISC-V 64, 32-bit Arm, MIPS32, MIPS64, "
                    "64-bit PowerPC, s390x"),
            Refusal([str(aarch64)], f"needs {emulator} and gdb-multiarch: install them (on "
                    "Debian: apt-get install qemu-user-static gdb-multiarch)",
                    {"PATH": str(directory)}),
            Refusal([str(aarch64)], f"needs {emulator}: install it (on Debian: apt-get install "
                    "qemu-user-static)",
                    {"PATH": fake_gdb(directory, "without-emulator", gdb_multiarch["gdb-multiarch"],
                                      tool="gdb-multiarch", system=False)}),
            Refusal([str(aarch64)], "needs gdb-multiarch: install it (on Debian: apt-get "
                    "install gdb-multiarch)",
                    {"PATH": fake_gdb(directory, "without-gdb-multiarch", "#!/bin/sh\n",
                                      tool=emulator, system=False)}),
            Refusal([str(aarch64)], f"{emulator} ended before it opened its gdb stub (qemu: "
                    "cannot run this)",
                    {"PATH": fake_gdb(directory, "failing-emulator",
                                      "#!/bin/sh\necho 'qemu: cannot run this' >&2\nexit 1\n",
                                      tool=emulator, others=gdb_multiarch)}),
            Refusal([str(aarch64), "--timeout", "1"], f"{emulator} opened no gdb stub within "
                    "the timeout", {"PATH": hanging_emulator}),
            Refusal([program], "gdb is not installed", {"PATH": str(directory)}),
            Refusal([program], "cannot be started (Exec format error)", {"PATH": not_a_program}),
            Refusal([program], "gdb was killed by SIGKILL", {"PATH": killed}),
            Refusal([program], "gdb ended with status 3 before it finished the trace: A problem.",
                    {"PATH": failing}),
            Refusal([program], "gdb ended with status 0 before it finished the trace: Error while "
                    "executing Python code.", {"PATH": unfinished}),
            Refusal([program, "--timeout", "1"], "did not finish under gdb within 1 s",
                    {"PATH": hanging}),
            Refusal([program, "--timeout", "nan"], "--timeout takes a number of seconds"),
            Refusal([program, "--timeout", "-5"], "--timeout takes a number of seconds"),
            Refusal([program, "--timeout", "1e7"], "--timeout takes a number of seconds"),
            Refusal([program], "(File too large)", room, file_size=1024),
            Refusal([program], "found no temporary directory", room, file_size=0),
            Refusal([program, "--svg", str(directory / "missing" / "trace.svg")],
                    "(No such file or directory)"),
            Refusal([program, "--svg", str(directory)], "(Is a directory)"),
            Refusal([program, "--svg", "/dev/full"], "(No space left on device)"),
            Refusal([program], "could not write to standard output (No space left on device)",
                    output="/dev/full"),
            Refusal([program], "standard output is closed", output="closed"),
            *broken_copies(program, directory),
        ]
        for refusal in refusals:
            check_refusal(tool, refusal)
        check_child_ended(child_pid)
        check_child_ended(emulator_child_pid)
        check_interrupt(tool, program, hanging, child_pid)


def missing_tool(emulator):
    """What this machine lacks for the trace, or None."""
    gdb = "gdb" if emulator is None else "gdb-multiarch"
    for tool in (gdb, emulator):
        if tool is not None and shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = subprocess.run([gdb, "-nx", "-batch", "-ex", "python print('ready')"],
                           capture_output=True, text=True, timeout=60, check=False)
    if "ready" not in probe.stdout:
        return f"{gdb} has no Python support"
    return None


def main():
    test, tool, program, *rest = sys.argv[1:]
    emulator = rest[2] if test in ("trace", "programs") and len(rest) > 2 else None
    reason = missing_tool(emulator)
    if reason is not None:
        print(f"skipped: {reason}")
        return SKIPPED
    if test == "trace":
        test_trace(tool, program, int(rest[0]), rest[1], emulator)
    elif test == "programs":
        test_programs(tool, program, *rest[:2])
    else:
        test_failures(tool, program, rest[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
