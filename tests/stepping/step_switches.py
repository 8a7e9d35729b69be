"""Single-steps the fiber switches under gdb and takes the backtrace at every
instruction.

    step_switches.py PROGRAM [EMULATOR ...]

PROGRAM is switches.cpp built, which runs each version of the switch into a
fiber's first entry and into a resumed fiber. Natively, gdb runs it. Given
an EMULATOR command (qemu-user and its options), the emulator runs it with
its gdb stub on a socket of this run's own, which no test running beside it
can take, and gdb-multiarch connects there.

gdb stops at the first instruction of every call of a version of the switch
and steps (stepi) until the switch has jumped into the code it resumes;
where that is fiber_asm_entry, a fiber's first entry, on until the entry has
called the start routine. At every instruction it takes the backtrace, which
fails where a frame has no name or a null address, where gdb says
"Backtrace stopped" short of _start, or where the last frame is neither
_start (__start on MIPS), which ends the thread's chain through main, nor
fiber_asm_entry, which ends a fiber's.
And at every instruction the unwinder must find the switch's caller as the
code that the switch leaves or, from one instruction on, as the code it
resumes: the same frames, stack pointers and callee-saved registers as that
code has once resumed.

Exits with 0 when every backtrace was clean and each version ran into a
first entry and into a resumed fiber, with 1 otherwise, and with 77, which
CTest counts as skipped, where gdb, its Python or the emulator is missing.

The same file serves twice: as this command,
and inside gdb, which loads it with runpy and calls step_in_gdb.
"""

import json
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIPPED = 77
VERSIONS = tuple(f"fiber_asm_switch_{left}_to_{resumed}"
                 for left in ("float", "plain") for resumed in ("float", "plain"))
ENTRY = "fiber_asm_entry"
# The entry point of the program, where a thread's chain ends: _start,
# __start on MIPS.
THREAD_STARTS = ("_start", "__start")
OUTERMOST = (*THREAD_STARTS, ENTRY)
# On POWER, _start clears lr and branches to __libc_start_main rather than
# calling it: the thread's chain ends there, with a return address of 0,
# which gdb shows as one more frame, nameless, at address 0.
ENTERED_WITHOUT_A_CALL = ("__libc_start_main_impl",)
KINDS = ("first entry", "resumed")
# The registers that a callee preserves, by gdb's name of the architecture.
CALLEE_SAVED = {
    "i386:x86-64": ("rbx", "rbp", "r12", "r13", "r14", "r15"),
    "i386": ("ebx", "esi", "edi", "ebp"),
    "aarch64": (*(f"x{n}" for n in range(19, 30)), *(f"d{n}" for n in range(8, 16))),
    "riscv:rv64": (*(f"s{n}" for n in range(12)), *(f"fs{n}" for n in range(12))),
    "armv7": (*(f"r{n}" for n in range(4, 12)), *(f"d{n}" for n in range(8, 16))),
    "mips:isa64r2": (*(f"s{n}" for n in range(9)), "gp", *(f"f{n}" for n in range(24, 32))),
    "powerpc:common64": (*(f"r{n}" for n in range(14, 32)), *(f"f{n}" for n in range(14, 32)),
                         *(f"vr{n}" for n in range(20, 32)), "vrsave"),
    "s390:64-bit": (*(f"r{n}" for n in range(6, 14)), *(f"f{n}" for n in range(8, 16))),
}
# gdb 13 does not unwind the registers that it makes out of wider ones: an
# outer frame's d8 on AArch64, or f8 on IBM Z where the target has vector
# registers (qemu's has), reads as the register's current value. It does
# unwind the vector register that each is part of, once the CFI has a rule
# for it; before, that reads as not saved, and the current value is the
# caller's. So each is read from its vector register where it can be: the
# register, the path to the part there, and the path to the same bits in
# the register itself.
PART_OF = {
    "aarch64": {f"d{n}": (f"v{n}", ("d", "u", 0), ("u",)) for n in range(8, 16)},
    "s390:64-bit": {f"f{n}": (f"v{n}", ("v2_double", 0), ()) for n in range(8, 16)},
}
# POWER's vector registers, compared as four words: gdb's whole view of one,
# its floating-point members included, takes five times as long to read.
WORDS_OF = {f"vr{n}": "v4_int32" for n in range(20, 32)}
# Far more than any switch has: a walk or a step that goes on longer is lost.
MOST_FRAMES = 64
MOST_STEPS = 200
# The failures given in full; the rest are counted.
FAILURES_SHOWN = 8


# ---------------------------------------------------------------------------
# Inside gdb.


def step_in_gdb(result_path, remote):
    """Runs the program that gdb has loaded, natively or on the gdb stub at
    `remote`, steps every switch it makes and writes what it found to
    result_path as JSON."""
    import gdb  # pylint: disable=import-error,import-outside-toplevel

    result = {"stepped": {}, "failures": [], "failure_count": 0, "exit_code": None}

    def fail(message):
        result["failure_count"] += 1
        if len(result["failures"]) < FAILURES_SHOWN:
            result["failures"].append(message)

    def backtrace_fault():
        """What is wrong with the backtrace where the program stands, or None."""
        text = gdb.execute("bt", to_string=True)
        frames = []
        try:
            frame = gdb.newest_frame()
            while frame is not None and len(frames) < MOST_FRAMES:
                frames.append(frame)
                frame = frame.older()
        except gdb.error as error:
            return f"the walk failed: {error}", text
        outermost = OUTERMOST
        if (len(frames) > 1 and frames[-1].pc() == 0
                and frames[-2].name() in ENTERED_WITHOUT_A_CALL):
            frames.pop()
            text = "".join(line for line in text.splitlines(keepends=True)
                           if not line.startswith(f"#{len(frames)} "))
            outermost = ENTERED_WITHOUT_A_CALL
        if "??" in text:
            return "a frame has no name", text
        # gdb goes no further than the entry point, but tries to unwind it
        # to name why. The C libraries of 32-bit Arm and MIPS give theirs no
        # CFI (Arm's has an EHABI entry), and gdb's analysis of its code
        # finds the entry point its own caller, or no caller's address.
        if "Backtrace stopped" in text and frames[-1].name() not in THREAD_STARTS:
            return "gdb stopped the walk", text
        if any(frame.pc() == 0 for frame in frames):
            return "a frame has a null address", text
        if len(frames) == MOST_FRAMES:
            return f"{MOST_FRAMES} frames or more", text
        if frames[-1].name() not in outermost:
            return f"the last frame is {frames[-1].name()}", text
        return None, text

    def check_backtrace(version, step):
        fault, text = backtrace_fault()
        if fault is not None:
            instruction = gdb.execute("x/i $pc", to_string=True).strip()
            fail(f"{version}, instruction {step}: {fault}\n  {instruction}\n{text}")

    def view(frame):
        """`frame` and its callers as the unwinder finds them: where each
        resumes and its stack pointer, and the callee-saved registers of the
        first. Inlined calls are left out: gdb finds one at the address a
        frame resumes at, not at the call before it, where a caller stands."""
        def member(value, path):
            for key in path:
                value = value[key]
            return value

        def read(name):
            wider, path, own_path = PART_OF.get(frame.architecture().name(), {}).get(
                name, (None, (), ()))
            if wider is not None:
                try:
                    part = member(frame.read_register(wider), path)
                except ValueError:  # no vector registers
                    part = None
                if part is not None and not part.is_optimized_out:
                    return str(part)
            value = member(frame.read_register(name), own_path)
            return str(value[WORDS_OF[name]] if name in WORDS_OF else value)

        try:
            names = CALLEE_SAVED[frame.architecture().name()]
            registers = {name: read(name) for name in names}
            frames = {}
            while frame is not None and len(frames) < MOST_FRAMES:
                if frame.type() != gdb.INLINE_FRAME:
                    frames[f"frame {len(frames)}"] = (
                        f"pc {frame.pc():#x} sp {int(frame.read_register('sp')):#x}")
                frame = frame.older()
        except (AttributeError, gdb.error) as error:
            return {"error": str(error)}
        return registers | frames

    def differences(found, wanted):
        return ", ".join(f"{key} {found.get(key)} for {wanted.get(key)}"
                         for key in sorted(found.keys() | wanted.keys())
                         if found.get(key) != wanted.get(key))

    def check_callers(version, callers, left, resumed):
        """At each instruction the switch's caller is the code it leaves, up
        to an instruction, and from there on the code it resumes: the
        unwinder finds every caller where it resumes, with the stack pointer
        and the registers it resumes with."""
        for step, view in ((len(callers), resumed), *callers):
            if "error" in view:
                fail(f"{version}, instruction {step}: gdb could not read the caller's frame: "
                     f"{view['error']}")
                return
        expected = left
        for step, caller in callers:
            if caller != expected and caller == resumed:
                expected = resumed
            if caller != expected:
                fail(f"{version}, instruction {step}: the caller is neither the code the "
                     f"switch leaves nor the code it resumes:\n"
                     f"  as the code left: {differences(caller, left)}\n"
                     f"  as the code resumed: {differences(caller, resumed)}")
                return
        if expected != resumed:
            fail(f"{version}: the caller's frame is never the one the switch resumes")

    def step_through(version):
        """Steps from the first instruction of the switch into the code it
        resumes, and through fiber_asm_entry where that is a first entry.
        Returns the kind of switch and the instructions stepped in the switch
        and in the entry."""
        steps = {"switch": 0, "entry": 0}
        callers = []

        def step(part):
            gdb.execute("stepi", to_string=True)
            steps[part] += 1
            check_backtrace(version, sum(steps.values()))

        check_backtrace(version, 0)
        while gdb.newest_frame().name() == version and sum(steps.values()) < MOST_STEPS:
            callers.append((steps["switch"], view(gdb.newest_frame().older())))
            step("switch")
        check_callers(version, callers, callers[0][1], view(gdb.newest_frame()))
        kind = KINDS[0] if gdb.newest_frame().name() == ENTRY else KINDS[1]
        while gdb.newest_frame().name() == ENTRY and sum(steps.values()) < MOST_STEPS:
            step("entry")
        if sum(steps.values()) >= MOST_STEPS:
            fail(f"{version}: not through after {MOST_STEPS} steps")
        return kind, steps

    def on_exit(event):
        if hasattr(event, "exit_code"):
            result["exit_code"] = event.exit_code

    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    # The thread's chain on through main to _start, which gdb stops at main.
    gdb.execute("set backtrace past-main on")
    gdb.events.exited.connect(on_exit)
    for version in VERSIONS:
        gdb.Breakpoint(f"*{version}")
    try:
        if remote is None:
            command = "run"
        else:
            gdb.execute(f"target remote {remote}", to_string=True)
            command = "continue"
        while True:
            gdb.execute(command, to_string=True)
            command = "continue"
            if gdb.selected_inferior().pid == 0:
                break
            version = gdb.newest_frame().name()
            if version not in VERSIONS:
                fail(f"stopped outside the switch:\n{gdb.execute('bt', to_string=True)}")
                break
            kind, steps = step_through(version)
            # The counts of instructions that the calls of a version took,
            # one where each takes the same path.
            counts = result["stepped"].setdefault(version, {}).setdefault(
                kind, {"calls": 0, "switch": [], "entry": []})
            counts["calls"] += 1
            for part, count in steps.items():
                if count not in counts[part]:
                    counts[part].append(count)
            if sum(steps.values()) >= MOST_STEPS:
                break
    except gdb.error as error:
        fail(f"gdb failed: {error}")
    if gdb.selected_inferior().pid != 0:
        gdb.execute("kill", to_string=True)
    with open(result_path, "w", encoding="utf-8") as output:
        json.dump(result, output)


# ---------------------------------------------------------------------------
# The command.


class Skip(Exception):
    """Something this machine lacks, named in the message."""


def wait_for_socket(path, emulator, errors):
    deadline = time.monotonic() + 30
    while not path.exists():
        if emulator.poll() is not None:
            raise RuntimeError("the emulator ended before it opened its gdb stub:\n"
                               + errors.read_text(encoding="utf-8", errors="replace"))
        if time.monotonic() > deadline:
            raise RuntimeError("the emulator opened no gdb stub within 30 s")
        time.sleep(0.05)


def run(program, emulator_command):
    gdb = shutil.which("gdb-multiarch" if emulator_command else "gdb")
    if gdb is None:
        raise Skip("gdb-multiarch is not installed" if emulator_command
                   else "gdb is not installed")
    if emulator_command and shutil.which(emulator_command[0]) is None:
        raise Skip(f"{emulator_command[0]} is not installed")
    with tempfile.TemporaryDirectory() as directory:
        result_path = Path(directory) / "result.json"
        socket = Path(directory) / "gdb.socket" if emulator_command else None
        load = (f"import runpy; runpy.run_path({str(Path(__file__).resolve())!r})"
                f"['step_in_gdb']({str(result_path)!r}, "
                f"{str(socket) if socket else None!r})")
        command = [gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off",
                   "-ex", f"python {load}", program]
        emulator = None
        try:
            if emulator_command:
                errors = Path(directory) / "emulator.stderr"
                with errors.open("w", encoding="utf-8") as error_file:
                    emulator = subprocess.Popen(  # pylint: disable=consider-using-with
                        [*emulator_command, "-g", str(socket), program],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=error_file)
                wait_for_socket(socket, emulator, errors)
            debugger = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=120, check=False)
        finally:
            if emulator is not None:
                if emulator.poll() is None:
                    emulator.kill()
                emulator.wait()
        if "Python scripting is not supported" in debugger.stderr:
            raise Skip(f"{gdb} has no Python support")
        if not result_path.exists():
            raise RuntimeError(f"gdb wrote no result:\n{debugger.stdout}{debugger.stderr}")
        return json.loads(result_path.read_text(encoding="utf-8"))


def report(result):
    """Prints what was stepped and what failed; returns whether all passed."""
    passed = result["failure_count"] == 0
    for version in VERSIONS:
        kinds = result["stepped"].get(version, {})
        parts = []
        for kind in KINDS:
            counts = kinds.get(kind)
            if counts is None:
                parts.append(f"never into a {kind}" if kind == KINDS[0] else "never resumed")
                passed = False
            else:
                entry = (f" + {'/'.join(map(str, counts['entry']))} in {ENTRY}"
                         if kind == KINDS[0] else "")
                parts.append(f"{kind} {counts['calls']}x, "
                             f"{'/'.join(map(str, counts['switch']))} instructions{entry}")
        print(f"{version}: {'; '.join(parts)}")
    for failure in result["failures"]:
        print(f"FAILED: {failure}")
    if result["failure_count"] > len(result["failures"]):
        print(f"... {result['failure_count']} failures in all")
    if result["exit_code"] != 0:
        print(f"the program did not exit with 0: {result['exit_code']}")
        passed = False
    return passed


def main(arguments):
    if not arguments:
        print("usage: step_switches.py PROGRAM [EMULATOR ...]", file=sys.stderr)
        return 2
    program, emulator_command = arguments[0], arguments[1:]
    try:
        result = run(program, emulator_command)
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIPPED
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        return 1
    return 0 if report(result) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
