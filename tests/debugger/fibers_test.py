"""The gdb extension fiber/gdb/fibers.py on a real program, live and post
mortem.

    fibers_test.py CHECK PROGRAM REPOSITORY [EMULATOR ...]

CHECK is one of:
  handoff       fiberdemo at its second hand-off (the second fiber at I = 5,
                about to hand back), with the extension that gdb auto-loads
                from the program: `info fibers` lists the two fibers, one
                running; the main fiber's `bt` is PROCEDURADRUHEHOVLAKNA
                called from main, whole, and `print I` there gives 5; the
                second fiber's `bt` ends at the layer's entry.
  handoff-core  the same on a core dump taken there: gcore's natively, and
                under an emulator the one qemu-user writes as the program
                dies of SIGABRT, which gdb sends it there.
  handoff-signed  on AArch64 with pointer authentication on: the main
                fiber's first frame, whose resume address its switch signed,
                is PROCEDURADRUHEHOVLAKNA where the call returns.
  mutation      the handoff checks with a copy of the extension whose switch
                frame lies one word off where the debug information puts
                it: they must fail.
  mixed         mixed_fibers, 100 fibers on three threads, stopped where all
                are in place, with the extension sourced: `info fibers`
                lists every fiber and no deleted one, each in the state the
                program left it in, and `fiber apply all bt` gives 100 whole
                backtraces.
  mixed-core    the same on the core dump of the program's crash, where the
                fiber that stops it calls abort().
  attach        fiberdemo waiting for its last ENTER, attached with `gdb -p`:
                the second fiber, suspended at its last hand-off, shows
                I = 20 and its frames down to the layer's entry, and the
                program ends well once gdb has detached. Natively only:
                qemu-user is debugged from its start only.
  stripped      stripped_consumer, stripped, over the layer built without
                debug information, stopped by its own SIGTRAP, with the
                extension sourced: `info fibers` gives each fiber the state
                that the program wrote in expected.txt, and `fiber N` and
                `fiber apply all bt` give each fiber's frames.
  stripped-core the same on the core dump of its abort().
  overflow      the same where a fiber has overflowed its stack: that one
                runs, its stack overflowed, and the main fiber is suspended
                where it switched to it.
  installed     the stripped and stripped-core checks on stripped_consumer
                over a stripped libfiber.so as a package installs it, with
                the extension that gdb auto-loads with the library from the
                package's share/gdb/auto-load; REPOSITORY is the package's
                prefix.
  auto-library  the stripped check on stripped_consumer over libfiber.so
                not stripped, with the extension that gdb auto-loads from
                the library, whose folder FIBER_TEST_SAFE_PATH names.
  installed-source  the same, with the extension sourced from the
                package's share/fiber/gdb/fibers.py, as for a program
                linked with libfiber.a.
  sourced       the handoff checks with the extension sourced by another
                Python script, as a user's own gdb set-up does.
  ucontext      fiberdemo built with the ucontext backend: the extension
                says plainly that it has no switch frame to read.
  corrupt-core  copies of a core dump of fiberdemo at its first hand-off,
                each with one field of the registry or of the second
                fiber's record corrupted (CORRUPTIONS): the extension says
                what is wrong in one line, a corrupt record in its row,
                and reads no more than what the registry's chunks can hold,
                under a limit on gdb's memory.

REPOSITORY is the source tree, whose fiber/gdb holds the extension. Natively,
gdb runs the program; given an EMULATOR command (qemu-user and its options),
the emulator runs it with its gdb stub on a socket of this run's own, and
gdb-multiarch connects there.

Exits with 0 when every check passed, 1 when one failed, and 77, which
CTest counts as skipped, where gdb, its Python or the emulator is missing,
or where this machine writes no core dump that the test can read.

The same file serves twice: as this command, and inside gdb, which loads it
with runpy and calls check_in_gdb.
"""

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The wait for the emulator's gdb stub, shared with the single-step test.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "stepping"))
from step_switches import wait_for_socket  # noqa: E402 pylint: disable=wrong-import-position

SKIPPED = 77
ROUTINE = "PROCEDURADRUHEHOVLAKNA"
ENTRY = "fiber_asm_entry"
# Where a thread's chain ends in the mixed program: main, and what starts a
# thread in the C library.
THREAD_ENDS = ("main", "clone", "clone3", "__clone", "start_thread", "thread_start",
               "__thread_start")
# The C library's routine that runs a thread's start routine. What gdb shows
# past it is the C library's clone, whose unwind information Debian's
# static C library lacks on two CPUs, named here by gdb's name of the
# architecture: gdb's walk stops there with a complaint, in a plain
# `thread apply all bt` as well. There the backtraces are checked up to it.
THREAD_START = "start_thread"
CLONE_WITHOUT_UNWIND_INFORMATION = {
    "armv7": "the new thread's code lies past the end that the symbol table gives __clone",
    "mips:isa64r2": "gdb finds no saved return address past start_thread",
}
# gdb's name of the architecture where GCC 12 gives I no location at the
# call at -O2: print I says <optimized out> there in any frame. On MIPS64
# I's location list leaves out the call and its delay slot, where the loop
# already steps I.
I_WITHOUT_LOCATION = {"riscv:rv64": "GCC 12 gives I no location at the call on RISC-V 64",
                      "mips:isa64r2": "GCC 12 gives I no location at the call on MIPS64"}
# What `info address I` says where the compiler gave I no location at all,
# as clang 19 does at -O2 (I lives in a callee-saved register all through
# the loop, but its DW_TAG_variable has no DW_AT_location).
I_OPTIMIZED_OUT = 'Symbol "I" is optimized out.'


def reason_not_to_print_i(architecture, address_of_i):
    """Why `print I` cannot give the count on this build, or None."""
    if architecture in I_WITHOUT_LOCATION:
        return I_WITHOUT_LOCATION[architecture]
    if I_OPTIMIZED_OUT in address_of_i:
        return "the compiler gives I no location in its debug information"
    return None

# mixed_fibers.cpp's State, in its order.
STATES = ("not started", "suspended", "running")
# Where a gdb stub under the emulator, or a core dump, may take a while.
GDB_TIMEOUT = 240
# The fields of fiberdemo's registry and of its second fiber's record that
# the corrupt-core check changes, by the expression that names each.
SECOND_RECORD = "(('fiber::Fiber' *) DRUHEVLAKNO)"
CORRUPTED_FIELDS = {
    "chunk_count": "'fiber::registry'.chunk_count",
    "chunks[0].count": "'fiber::registry'.chunks[0].count",
    "chunks[0].records": "'fiber::registry'.chunks[0].records",
    "records_handed_out": "'fiber::registry'.records_handed_out",
    "kind": f"{SECOND_RECORD}->kind",
    "stack.base": f"{SECOND_RECORD}->stack.base",
    "stack.size": f"{SECOND_RECORD}->stack.size",
    "stack_pointer": f"{SECOND_RECORD}->context.stack_pointer",
}
# Each corruption: the field, its value (given the first address past the
# address space), and what the extension says, a pattern: of the registry
# as the one line of `info fibers`, of the second fiber's record in its
# row's Stack column and as the one line of `fiber 2`. The count of records
# handed out made gdb read 4 GiB, and abort under GDB_ADDRESS_SPACE.
CORRUPTIONS = [
    ("chunk_count", lambda end: 1 << 25, "registry",
     "it claims 33554432 chunks, where it has room for 40"),
    ("chunks[0].count", lambda end: 1 << 25, "registry",
     "its chunk 0 claims 33554432 records, where the layer maps 64"),
    ("records_handed_out", lambda end: 1 << 25, "registry",
     "its newest chunk claims 33554432 records handed out, of 64"),
    ("chunks[0].records", lambda end: 0x1234, "registry",
     "its chunk 0 lies at 0x1234, where the layer maps none"),
    ("chunks[0].records", lambda end: 0x1000, "registry",
     r"its chunk 0 at 0x1000 cannot be read \(Cannot access memory at address 0x1000\)"),
    ("kind", lambda end: 7, "registry",
     "its record 2, at 0x[0-9a-f]+, is of kind 7, which the layer gives no record"),
    # A stack at 0, as a zeroed record gives: its top lies below where any
    # CPU's program is loaded.
    ("stack.base", lambda end: 0, "record",
     r"its stack 0x0-0x[0-9a-f]+ cannot be read \(Cannot access memory at address "
     r"0x[0-9a-f]+\)"),
    ("stack.size", lambda end: end - 0x1000, "record",
     "its stack of [0-9]+ bytes at 0x[0-9a-f]+ runs past the end of the address space"),
    ("stack.size", lambda end: 100, "record",
     "its stack 0x[0-9a-f]+, 100 bytes, is not whole pages"),
    ("stack_pointer", lambda end: 8, "record",
     "its saved stack pointer 0x8 lies outside its stack 0x[0-9a-f]+-0x[0-9a-f]+"),
]
# gdb's address space in the corrupt-core check: far more than it needs,
# and less than the 4 GiB that a corrupt count made it read, which the
# machine might otherwise grant.
GDB_ADDRESS_SPACE = 3 << 30


# ---------------------------------------------------------------------------
# Inside gdb.


def parse_fibers(text):
    """The rows of `info fibers` as dicts, by its header's columns."""
    lines = text.splitlines()
    header = next((index for index, line in enumerate(lines) if "Handle" in line), None)
    if header is None:
        return []
    names = [name.lower() for name in re.split(r"\s{2,}", lines[header].strip())]
    rows = []
    for line in lines[header + 1:]:
        if not line.strip():
            continue
        cells = re.split(r"\s{2,}", line[1:].strip())
        row = dict(zip(names, cells))
        row["current"] = line.startswith("*")
        rows.append(row)
    return rows


def check_in_gdb(result_path, check, remote, core_path):
    """Runs the program that gdb has loaded (on the gdb stub at `remote`,
    where not None) to where `check` looks, or reads the core dump that it
    has loaded, and writes what the extension said to result_path as JSON.
    `check` is "mixed" (mixed_fibers at all_in_place), "handoff" or
    "ucontext" (fiberdemo at its second hand-off), "handoff-core", which
    also has a core dump taken there, or "corrupt": live, fiberdemo at its
    first hand-off, where the places of the fields that CORRUPTIONS changes
    are found and a core dump is taken; on a core dump, what the extension
    says of it."""
    import gdb  # pylint: disable=import-error,import-outside-toplevel

    result = {"architecture": None, "texts": {}, "problem": None}

    def run(command):
        try:
            return gdb.execute(command, to_string=True)
        except gdb.error as error:
            return f"ERROR: {error}\n"

    def start(location):
        gdb.Breakpoint(location)
        if remote is None:
            gdb.execute("run", to_string=True)
        else:
            gdb.execute(f"target remote {remote}", to_string=True)
            gdb.execute("continue", to_string=True)

    def look_at_handoff():
        texts = result["texts"]
        texts["info fibers"] = run("info fibers")
        for row in parse_fibers(texts["info fibers"]):
            name = "second" if row.get("start routine", "").startswith(ROUTINE) else "main"
            texts[f"{name} fiber"] = run(f"fiber {row['id']}")
            texts[f"{name} bt"] = run("bt")
            texts[f"{name} frame"] = run(f"frame function {ROUTINE}")
            texts[f"{name} I"] = run("print I")
            texts[f"{name} I address"] = run("info address I")
            texts[f"{name} registers"] = run("info registers")
        run("fiber")

    def look_at_mixed():
        texts = result["texts"]
        texts["info fibers"] = run("info fibers")
        texts["fiber apply all bt"] = run("fiber apply all bt")
        count = int(gdb.parse_and_eval("expected_count"))
        expected = []
        for index in range(count):
            entry = gdb.parse_and_eval(f"expected[{index}]")
            expected.append({"handle": int(entry["handle"].cast(
                                 gdb.lookup_type("unsigned long"))),
                             "state": STATES[int(entry["state"])],
                             "thread_id": int(entry["thread_id"])})
        result["expected"] = expected
        result["threads"] = {str(thread.num): thread.ptid[1] or thread.ptid[2]
                             for thread in gdb.selected_inferior().threads()}

    def look_at_corrupt():
        texts = result["texts"]
        texts["info fibers"] = run("info fibers")
        for row in parse_fibers(texts["info fibers"]):
            texts[f"fiber {row['id']}"] = run(f"fiber {row['id']}")
        texts["fiber apply all bt"] = run("fiber apply all bt")

    def places():
        """The address and size of each field that CORRUPTIONS changes."""
        return {field: [int(gdb.parse_and_eval(f"(unsigned long) &({expression})")),
                        int(gdb.parse_and_eval(f"sizeof({expression})"))]
                for field, expression in CORRUPTED_FIELDS.items()}

    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set width 0")
    try:
        if core_path is None and check == "stripped":
            # Stopped by its own signal: a stripped program names nothing
            # to break at.
            if remote is None:
                gdb.execute("run", to_string=True)
            else:
                gdb.execute(f"target remote {remote}", to_string=True)
                gdb.execute("continue", to_string=True)
        elif core_path is None:
            start("all_in_place" if check == "mixed" else "SwitchToFiber")
            if check not in ("mixed", "corrupt"):
                gdb.execute("continue", to_string=True)
        result["architecture"] = gdb.selected_inferior().architecture().name()
        result["pointer_size"] = gdb.lookup_type("void").pointer().sizeof
        if check == "mixed":
            look_at_mixed()
        elif check == "corrupt" and core_path is None:
            result["places"] = places()
        elif check in ("corrupt", "stripped"):
            look_at_corrupt()
        else:
            look_at_handoff()
        if core_path is None and check in ("handoff-core", "corrupt"):
            if remote is None:
                result["texts"]["gcore"] = run(f"gcore {core_path_for(result_path)}")
            else:
                # qemu-user writes the core dump as the program dies.
                result["texts"]["gcore"] = run("signal SIGABRT")
    except gdb.error as error:
        result["problem"] = f"gdb failed: {error}"
    if core_path is None and gdb.selected_inferior().pid != 0:
        gdb.execute("kill", to_string=True)
    with open(result_path, "w", encoding="utf-8") as output:
        json.dump(result, output)


def core_path_for(result_path):
    return str(Path(result_path).parent / "gcore.core")


# ---------------------------------------------------------------------------
# The command.


class Skip(Exception):
    """Something this machine lacks, named in the message."""


class Failure(Exception):
    """A check that failed, with what gdb printed."""


class Session:
    """gdb, and under an emulator qemu-user with its stub, in a folder of
    this run's own."""

    def __init__(self, program, emulator_command, directory, extension, repository):
        self.program = program
        self.repository = repository
        self.emulator_command = emulator_command
        self.directory = Path(directory)
        # "auto" for the script in the program's .debug_gdb_scripts, else
        # the fibers.py to source, with auto-loading off.
        self.extension = extension
        self.gdb = shutil.which("gdb-multiarch" if emulator_command else "gdb")
        if self.gdb is None:
            raise Skip("gdb-multiarch is not installed" if emulator_command
                       else "gdb is not installed")
        if emulator_command and shutil.which(emulator_command[0]) is None:
            raise Skip(f"{emulator_command[0]} is not installed")

    def gdb_command(self, load, *files):
        command = [self.gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off"]
        if self.extension == "installed":
            scripts = Path(self.repository) / "share" / "gdb" / "auto-load"
            command += ["-iex", f"add-auto-load-scripts-directory {scripts}",
                        "-iex", f"add-auto-load-safe-path {scripts}"]
        elif self.extension == "auto":
            # The folder of the object that carries the script: the
            # program's, or its fiber library's where the test names it.
            safe = os.environ.get("FIBER_TEST_SAFE_PATH", str(Path(self.program).parent))
            command += ["-iex", f"add-auto-load-safe-path {safe}"]
        else:
            command += ["-iex", "set auto-load python-scripts off",
                        "-ex", f"source {self.extension}"]
        return [*command, "-ex", f"python {load}", *files]

    def check(self, check, core=None, address_space=None):
        """Runs check_in_gdb on the program (started, or its core dump), with
        gdb's address space limited to address_space bytes where given, and
        returns its result."""
        result_path = self.directory / f"{check}-{'core' if core else 'live'}.json"
        socket = None if core or not self.emulator_command else self.directory / "gdb.socket"
        load = (f"import runpy; runpy.run_path({str(Path(__file__).resolve())!r})"
                f"['check_in_gdb']({str(result_path)!r}, {check!r}, "
                f"{str(socket) if socket else None!r}, {str(core) if core else None!r})")
        files = [self.program] + ([str(core)] if core else [])
        command = self.gdb_command(load, *files)
        # Not the result of an earlier run, where gdb writes none.
        result_path.unlink(missing_ok=True)
        emulator = None
        try:
            if socket:
                socket.unlink(missing_ok=True)
                errors = self.directory / "emulator.stderr"
                with errors.open("w", encoding="utf-8") as error_file:
                    emulator = subprocess.Popen(  # pylint: disable=consider-using-with
                        [*self.emulator_command, "-g", str(socket), self.program],
                        cwd=self.directory, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=error_file,
                        preexec_fn=allow_core_dumps)
                wait_for_socket(socket, emulator, errors)
            debugger = subprocess.run(command, cwd=self.directory, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=GDB_TIMEOUT,
                                      check=False,
                                      preexec_fn=lambda: allow_core_dumps(address_space))
        finally:
            if emulator is not None:
                try:
                    emulator.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    emulator.kill()
                    emulator.wait()
        if "Python scripting is not supported" in debugger.stderr:
            raise Skip(f"{self.gdb} has no Python support")
        if not result_path.exists():
            raise Failure(f"gdb wrote no result (status {debugger.returncode}):\n"
                          f"{debugger.stdout}{debugger.stderr}")
        result = json.loads(result_path.read_text(encoding="utf-8"))
        if result["problem"]:
            raise Failure(f"{result['problem']}\n{debugger.stdout}{debugger.stderr}")
        return result

    def crash(self, *arguments):
        """Runs the program, without gdb, to the crash that dumps its core."""
        crashed = subprocess.run([*self.emulator_command, self.program, *arguments],
                                 cwd=self.directory, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=GDB_TIMEOUT, check=False,
                                 preexec_fn=allow_core_dumps)
        if crashed.returncode == 0:
            raise Failure(f"{self.program} {' '.join(arguments)} did not crash")

    def core_dump(self, pattern):
        """The core dump that the last run left in the folder. Skip where the
        emulator wrote none: qemu-user writes one only for the CPUs whose
        core dump it knows how to lay out (7.2: not RISC-V), and gdb's
        gcore through its stub would lack every mapping that no file
        backs, such as the fibers' stacks, as the stub cannot give gdb the
        program's /proc/PID/maps."""
        cores = sorted(self.directory.glob(pattern))
        if not cores and self.emulator_command:
            raise Skip(f"{Path(self.emulator_command[0]).name} wrote no core dump of the "
                       "program as it died of SIGABRT")
        if not cores:
            raise Failure(f"no core dump ({pattern}) in {self.directory}: "
                          + ", ".join(path.name for path in self.directory.iterdir()))
        return cores[-1]


def allow_core_dumps(address_space=None):
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if address_space is not None:
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))


def kernel_core_pattern():
    """The kernel's pattern for a native program's core dump, where it writes
    one into the program's folder; Skip where it hands dumps to a program."""
    pattern = Path("/proc/sys/kernel/core_pattern").read_text(encoding="utf-8").strip()
    if pattern.startswith("|") or "/" in pattern:
        raise Skip(f"the kernel hands core dumps elsewhere (core_pattern {pattern!r})")
    return "core*"


def frames(backtrace):
    """The function of each frame of a `bt`, in its order."""
    names = []
    for line in backtrace.splitlines():
        match = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(", line)
        if match:
            names.append(match.group(1))
        elif line.startswith("#"):
            names.append("??")
    return names


def backtrace_fault(backtrace, outermost, up_to_thread_start=False):
    """What keeps a `bt` from being whole and ending at one of `outermost`,
    or None; a thread's up to THREAD_START alone, where up_to_thread_start."""
    start = re.search(rf"^#\d+\s+(?:0x[0-9a-f]+ in )?{THREAD_START} \(.*$", backtrace,
                      flags=re.M)
    if start and up_to_thread_start:
        backtrace = backtrace[:start.end()]
    names = frames(backtrace)
    if not names:
        return "no frames"
    for sign in ("Backtrace stopped", "??", "corrupt stack", "ERROR"):
        if sign in backtrace:
            return f"it holds {sign!r}"
    if names[-1] not in outermost:
        return f"it ends at {names[-1]}, not at {' or '.join(outermost)}"
    return None


def check_handoff(result, where):
    """The checks at the second hand-off; the failures found."""
    failures = []
    texts = result["texts"]

    def fail(message, *shown):
        failures.append(f"{where}: {message}\n" + "".join(texts.get(name, "") for name in shown))

    rows = parse_fibers(texts.get("info fibers", ""))
    states = sorted(row.get("state", "") for row in rows)
    if len(rows) != 2 or not states[0].startswith("running on thread") \
            or states[1] != "suspended":
        fail("`info fibers` does not list two fibers, one running and one suspended",
             "info fibers")
    elif not any(row["current"] and row["state"].startswith("running") for row in rows):
        fail("`info fibers` marks no running fiber with *", "info fibers")
    main_bt = texts.get("main bt", "")
    fault = backtrace_fault(main_bt, ("main",))
    if fault or ROUTINE not in frames(main_bt):
        fail(f"the main fiber's backtrace is not {ROUTINE} called from main: "
             f"{fault or 'no ' + ROUTINE}", "main fiber", "main bt")
    reason = reason_not_to_print_i(result["architecture"], texts.get("main I address", ""))
    if reason:
        print(f"{where}: print I not checked: {reason}")
    elif not re.match(r"\$\d+ = 5$", texts.get("main I", "").strip()):
        fail("print I in the main fiber does not give 5", "main frame", "main I")
    second_bt = texts.get("second bt", "")
    fault = backtrace_fault(second_bt, (ENTRY,))
    if fault or ROUTINE not in frames(second_bt):
        fail(f"the second fiber's backtrace does not reach the layer's entry: "
             f"{fault or 'no ' + ROUTINE}", "second fiber", "second bt")
    return failures


def check_mixed(result, where):
    failures = []
    texts = result["texts"]
    rows = {int(row["handle"], 16): row for row in parse_fibers(texts.get("info fibers", ""))}
    expected = {entry["handle"]: entry for entry in result["expected"]}
    if len(expected) != 100:
        failures.append(f"{where}: the program expected {len(expected)} fibers, not 100")
    if set(rows) != set(expected):
        failures.append(f"{where}: `info fibers` lists {len(rows)} fibers; missing "
                        f"{[hex(h) for h in set(expected) - set(rows)]}, not the program's "
                        f"{[hex(h) for h in set(rows) - set(expected)]}\n"
                        + texts.get("info fibers", ""))
    for handle, entry in expected.items():
        row = rows.get(handle)
        if row is None:
            continue
        wanted = entry["state"]
        if wanted == "running":
            thread = next((number for number, lwp in result["threads"].items()
                           if lwp == entry["thread_id"]), "?")
            wanted = f"running on thread {thread}"
        if row.get("state") != wanted:
            failures.append(f"{where}: fiber {row['id']} ({handle:#x}) is {row.get('state')}, "
                            f"not {wanted}")
    sections = re.split(r"^\nFiber \d+ \(0x[0-9a-f]+\), .*:\n",
                        "\n" + texts.get("fiber apply all bt", ""), flags=re.M)[1:]
    if len(sections) != 100:
        failures.append(f"{where}: `fiber apply all bt` gives {len(sections)} backtraces, "
                        "not 100")
    reason = CLONE_WITHOUT_UNWIND_INFORMATION.get(result["architecture"])
    if reason:
        print(f"{where}: threads' backtraces checked up to {THREAD_START}: the static C "
              f"library's clone has no unwind information here ({reason})")
    faults = [(fault, section) for fault, section in
              ((backtrace_fault(section, (ENTRY, *THREAD_ENDS), bool(reason)), section)
               for section in sections) if fault]
    if faults:
        failures.append(f"{where}: {len(faults)} backtraces are not whole, such as: "
                        + "\n".join(f"{fault}:\n{section}" for fault, section in faults[:3]))
    return failures


def run_handoff(session, on_core):
    """The checks at the second hand-off, live or on a core dump taken
    there; the failures, and what the live run said."""
    live = session.check("handoff-core" if on_core else "handoff")
    if not on_core:
        return check_handoff(live, "live"), live
    if session.emulator_command:
        core = session.core_dump("qemu_*.core")
    else:
        core = Path(core_path_for(session.directory / "x"))
        if not core.exists():
            raise Failure("gcore wrote no core dump:\n" + live["texts"].get("gcore", ""))
    return check_handoff(session.check("handoff", core=core), f"core dump {core.name}"), live


def run_mixed(session, on_core):
    if not on_core:
        return check_mixed(session.check("mixed"), "live")
    pattern = "qemu_*.core" if session.emulator_command else kernel_core_pattern()
    session.crash("abort")
    core = session.core_dump(pattern)
    return check_mixed(session.check("mixed", core=core), f"core dump {core.name}")


def check_stripped(result, expected, where):
    """The fibers of stripped_consumer as the program expected them
    (expected.txt: a handle, a state and the routine it is in, or - for
    any, on each line), each with its frames."""
    texts = result["texts"]
    listing = texts.get("info fibers", "")
    rows = {int(row["handle"], 16): row for row in parse_fibers(listing)}
    failures = []
    if set(rows) != set(expected):
        failures.append(f"{where}: `info fibers` does not list the program's fibers "
                        f"{[hex(handle) for handle in expected]}:\n{listing}")
    for handle, (state, routine) in expected.items():
        row = rows.get(handle, {})
        said = texts.get(f"fiber {row.get('id')}", "")
        if row and row.get("state") != state:
            failures.append(f"{where}: fiber {row['id']} ({handle:#x}) is {row.get('state')}, "
                            f"not {state}:\n{listing}")
        if row and routine != "-" and not row.get("where", "").startswith(routine):
            failures.append(f"{where}: fiber {row['id']} ({handle:#x}) is in "
                            f"{row.get('where')}, not in {routine}:\n{listing}")
        # gdb may warn first where it finds no function's start (MIPS).
        if row and not re.search(rf"^\[Switching to fiber {row['id']} .*\n#\d+ ", said,
                                 flags=re.M):
            failures.append(f"{where}: `fiber {row['id']}` said:\n{said}")
    applied = texts.get("fiber apply all bt", "")
    sections = re.split(r"^\nFiber \d+ \(0x[0-9a-f]+\), .*:\n", "\n" + applied,
                        flags=re.M)[1:]
    if len(sections) != len(expected) or any(
            not re.search(r"^#\d+ ", section, flags=re.M) or "ERROR" in section
            or "Python Exception" in section for section in sections):
        failures.append(f"{where}: `fiber apply all bt` does not give each fiber's frames:\n"
                        f"{applied}")
    return failures


def run_stripped(session, stop, on_core=False):
    """stripped_consumer stopped as FIBER_TEST_STOP says (stop): live, or on
    the core dump of its abort()."""
    os.environ["FIBER_TEST_STOP"] = stop
    if on_core:
        pattern = "qemu_*.core" if session.emulator_command else kernel_core_pattern()
        session.crash()
        core = session.core_dump(pattern)
        result, where = session.check("stripped", core=core), f"core dump {core.name}"
    else:
        result, where = session.check("stripped"), "live"
    expected = {}
    for line in (session.directory / "expected.txt").read_text(encoding="utf-8").splitlines():
        handle, rest = line.split(" ", 1)
        state, routine = rest.rsplit(" ", 1)
        expected[int(handle, 16)] = (state, routine)
    print(result["texts"].get("info fibers", ""))
    return check_stripped(result, expected, where)


def mutated_extension(repository, directory):
    """A copy of fiber/gdb whose fiberframes.py puts every register of the
    switch frame one word above where the debug information says."""
    copy = Path(directory) / "mutated"
    shutil.copytree(Path(repository) / "fiber" / "gdb", copy)
    module = copy / "fiberframes.py"
    text = module.read_text(encoding="utf-8")
    offset = "offset=base + field.bitpos // 8"
    if text.count(offset) != 1:
        raise Failure(f"fiberframes.py no longer computes a slot's offset as {offset!r}: "
                      "the mutation test must follow it")
    module.write_text(text.replace(offset, f"{offset} + field.type.sizeof"), encoding="utf-8")
    return copy / "fibers.py"


# The number of read(2) on x86-64 and on i386, as /proc/PID/syscall gives it.
READ_SYSCALLS = ("0", "3")


def wait_until_reading_input(process):
    """Waits until the process blocks in a read of its standard input, as
    fiberdemo does once it has counted, for its last ENTER; its transcript,
    to a pipe, is still in its buffer then."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        try:
            call = Path(f"/proc/{process.pid}/syscall").read_text(encoding="utf-8").split()
        except OSError:
            call = []
        if call[:2] in ([number, "0x0"] for number in READ_SYSCALLS):
            return
        time.sleep(0.05)
    raise Failure("fiberdemo never came to read its standard input")


def patched_core(data, address, size, value):
    """A copy of a core dump (ELF, of either class and byte order) whose
    memory at address holds value, size bytes in the core's byte order."""
    order = "little" if data[5] == 1 else "big"

    def number(offset, width):
        return int.from_bytes(data[offset:offset + width], order)

    # e_phoff, e_phentsize, e_phnum; a program header's p_offset, p_vaddr
    # and p_filesz; by the class.
    if data[4] == 2:
        table, fields = (number(0x20, 8), number(0x36, 2), number(0x38, 2)), (8, 16, 32, 8)
    else:
        table, fields = (number(0x1c, 4), number(0x2a, 2), number(0x2c, 2)), (4, 8, 16, 4)
    start, entry_size, count = table
    *places, width = fields
    for header in range(start, start + entry_size * count, entry_size):
        offset, virtual, length = (number(header + place, width) for place in places)
        if number(header, 4) == 1 and virtual <= address and address + size <= virtual + length:
            copy = bytearray(data)
            at = offset + address - virtual
            copy[at:at + size] = value.to_bytes(size, order)
            return bytes(copy)
    raise Failure(f"the core dump holds no memory at {address:#x}")


def corrupt_core_fault(result, level, said):
    """What keeps the extension's answers on a corrupted core from saying
    `said` (a pattern) as they must, or None."""
    texts = result["texts"]
    listing = texts.get("info fibers", "")
    if level == "registry":
        line = rf"ERROR: The fiber registry \(fiber::registry\) is corrupt: {said}\.\n"
        return None if re.fullmatch(line, listing) else f"`info fibers` said:\n{listing}"
    rows = parse_fibers(listing)
    second = next((row for row in rows if row.get("start routine", "").startswith(ROUTINE)),
                  {})
    if len(rows) != 2 or second.get("state") != "corrupt" \
            or not re.fullmatch(said, second.get("stack", "")):
        return f"`info fibers` does not give the second fiber's record as corrupt:\n{listing}"
    selected = texts.get(f"fiber {second['id']}", "")
    if not re.fullmatch(rf"ERROR: Fiber {second['id']}'s record is corrupt: {said}\.\n",
                        selected):
        return f"`fiber {second['id']}` said:\n{selected}"
    applied = texts.get("fiber apply all bt", "")
    if ROUTINE not in applied or "record is corrupt" not in applied:
        return f"`fiber apply all bt` does not give the main fiber's frames and the corrupt " \
               f"record:\n{applied}"
    return None


def check_corrupt_core(session):
    live = session.check("corrupt")
    if session.emulator_command:
        core = session.core_dump("qemu_*.core")
    else:
        core = Path(core_path_for(session.directory / "x"))
        if not core.exists():
            raise Failure("gcore wrote no core dump:\n" + live["texts"].get("gcore", ""))
    data = core.read_bytes()
    core.unlink()
    end = 1 << (8 * live["pointer_size"])
    failures = []
    for field, value, level, said in CORRUPTIONS:
        copy = session.directory / "corrupt.core"
        copy.write_bytes(patched_core(data, *live["places"][field], value(end)))
        try:
            result = session.check("corrupt", core=copy, address_space=GDB_ADDRESS_SPACE)
            fault = corrupt_core_fault(result, level, said)
        except Failure as error:
            fault = str(error)
        if fault:
            failures.append(f"{field} = {value(end):#x}: {fault}")
        else:
            print(f"{field} = {value(end):#x}: {result['texts']['info fibers'].strip()}")
    return failures


def run_attach(session):
    fiberdemo = subprocess.Popen(  # pylint: disable=consider-using-with
        [session.program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_until_reading_input(fiberdemo)
        commands = ["info fibers", "fiber 2", "bt", f"frame function {ROUTINE}", "print I",
                    "info address I", "detach"]
        command = [session.gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off",
                   "-iex", f"add-auto-load-safe-path {Path(session.program).parent}",
                   "-p", str(fiberdemo.pid)]
        for line in commands:
            command += ["-ex", f"echo @@{line}\\n", "-ex", line]
        debugger = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=GDB_TIMEOUT, check=False)
        fiberdemo.stdin.write(b"\n")
        fiberdemo.stdin.close()
        status = fiberdemo.wait(timeout=30)
    finally:
        if fiberdemo.poll() is None:
            fiberdemo.kill()
            fiberdemo.wait()
    print(debugger.stdout)
    texts = dict(re.findall(r"^@@(.*)\n((?:(?!@@).*\n)*)", debugger.stdout, flags=re.M))
    failures = []
    if "ptrace" in debugger.stderr and "Operation not permitted" in debugger.stderr:
        raise Skip("this machine does not let gdb attach to a process (ptrace)")
    rows = parse_fibers(texts.get("info fibers", ""))
    if sorted(row.get("state") for row in rows) != ["running on thread 1", "suspended"]:
        failures.append("`info fibers` does not list the main fiber running and the second "
                        f"suspended:\n{debugger.stdout}{debugger.stderr}")
    fault = backtrace_fault(texts.get("bt", ""), (ENTRY,))
    if fault:
        failures.append(f"the second fiber's backtrace: {fault}\n{texts.get('bt', '')}")
    reason = reason_not_to_print_i(None, texts.get("info address I", ""))
    if reason:
        print(f"print I not checked: {reason}")
    elif not re.match(r"\$\d+ = 20$", texts.get("print I", "").strip()):
        failures.append(f"print I in the second fiber does not give 20:\n{debugger.stdout}")
    if status != 0:
        failures.append(f"fiberdemo exited with {status} after gdb detached")
    return failures


def run_ucontext(session):
    result = session.check("ucontext")
    said = result["texts"].get("info fibers", "")
    if "ucontext backend" not in said or "Python Exception" in said:
        return [f"`info fibers` does not name the ucontext backend plainly:\n{said}"]
    print(said.strip())
    return []


def check_mutation(session):
    failures, _ = run_handoff(session, on_core=False)
    if not failures:
        return ["the checks pass with the switch frame one word off"]
    print(f"the checks fail with the switch frame one word off, as they must:\n{failures[0]}")
    return []


def check_at_handoff(session, on_core):
    failures, live = run_handoff(session, on_core)
    print(live["texts"].get("info fibers", ""))
    print(live["texts"].get("main bt", ""))
    return failures


def check_signed(session):
    """The main fiber's first frame where its switch signed the resume
    address, which the extension must strip: gdb, without the pauth
    feature from qemu's stub, strips none itself, so that the frames past
    that first one are beyond it (see the README)."""
    texts = session.check("handoff")["texts"]
    names = frames(texts.get("main bt", ""))
    registers = dict(re.findall(r"^(x30|pc)\s+(0x[0-9a-f]+)", texts.get("main registers", ""),
                                flags=re.M))
    failures = []
    if names[:1] != [ROUTINE]:
        failures.append(f"the main fiber's first frame is not {ROUTINE}:\n"
                        + texts.get("main fiber", "") + texts.get("main bt", ""))
    if registers.get("x30") == registers.get("pc"):
        failures.append("the saved resume address carries no pointer authentication code, "
                        "so that nothing is stripped: is pointer authentication on?\n"
                        + texts.get("main registers", ""))
    print(texts.get("main bt", ""))
    return failures


# Each check: the extension it loads ("auto" from the program, "source" from
# the repository, "mutated" a broken copy of it) and what it runs.
CHECKS = {
    "handoff": ("auto", lambda session: check_at_handoff(session, on_core=False)),
    "handoff-core": ("auto", lambda session: check_at_handoff(session, on_core=True)),
    "mutation": ("mutated", check_mutation),
    "handoff-signed": ("auto", check_signed),
    "mixed": ("source", lambda session: run_mixed(session, on_core=False)),
    "mixed-core": ("source", lambda session: run_mixed(session, on_core=True)),
    "attach": ("auto", run_attach),
    "ucontext": ("auto", run_ucontext),
    "stripped": ("source", lambda session: run_stripped(session, "trap")),
    "installed": ("installed", lambda session: run_stripped(session, "trap")
                  + run_stripped(session, "abort", on_core=True)),
    "installed-source": ("installed-source", lambda session: run_stripped(session, "trap")
                         + run_stripped(session, "abort", on_core=True)),
    "auto-library": ("auto", lambda session: run_stripped(session, "trap")),
    "sourced": ("wrapped", lambda session: check_at_handoff(session, on_core=False)),
    "stripped-core": ("source", lambda session: run_stripped(session, "abort", on_core=True)),
    "overflow": ("source", lambda session: run_stripped(session, "overflow")),
    "corrupt-core": ("auto", check_corrupt_core),
}


def main(arguments):
    if len(arguments) < 3 or arguments[0] not in CHECKS:
        print(f"usage: fibers_test.py {{{','.join(CHECKS)}}} PROGRAM REPOSITORY [EMULATOR ...]",
              file=sys.stderr)
        return 2
    check, program, repository = arguments[0], str(Path(arguments[1]).resolve()), arguments[2]
    extension, run = CHECKS[check]
    try:
        with tempfile.TemporaryDirectory() as directory:
            if extension == "mutated":
                extension = str(mutated_extension(repository, directory))
            elif extension == "source":
                extension = str(Path(repository) / "fiber" / "gdb" / "fibers.py")
            elif extension == "installed-source":
                extension = str(Path(repository) / "share" / "fiber" / "gdb" / "fibers.py")
            elif extension == "wrapped":
                extension = str(Path(directory) / "setup.py")
                fibers = Path(repository) / "fiber" / "gdb" / "fibers.py"
                Path(extension).write_text(
                    f"import gdb\ngdb.execute({f'source {fibers}'!r})\n", encoding="utf-8")
            failures = run(Session(program, arguments[3:], directory, extension, repository))
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIPPED
    except (Failure, RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        return 1
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
