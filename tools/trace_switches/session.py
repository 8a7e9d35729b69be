"""gdb run on the program, with in_gdb.py loaded into it, and its result
read back or its failure explained."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from .common import BUILD_COMMAND, TraceError, kill_session
from .emulation import start_emulator
from .table import ending

TOOLS = Path(__file__).resolve().parent.parent
IN_GDB = "trace_switches.in_gdb"


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def why_no_result(returncode, errors, gdb):
    """Why gdb left no whole result, from how it ended and what it wrote on
    its standard error."""
    if "Python scripting is not supported" in errors:
        return (f"{gdb} has no Python support: install a gdb built with Python (Debian's "
                f"{gdb} package is)")
    for line in errors.splitlines():
        if line.startswith("trace-switches: "):
            return line.removeprefix("trace-switches: ")
    if returncode < 0:
        return f"{gdb} was killed by {signal_name(-returncode)} before it finished the trace"
    said = [line.strip() for line in errors.splitlines() if line.strip()]
    last = f": {said[-1]}" if said else ""
    return f"{gdb} ended with status {returncode} before it finished the trace{last}"


def why_not_loaded(errors, program):
    """What gdb said of the program as it could not load it, such as "not
    in executable format: file format not recognized"."""
    said = f'"{program}": '
    return next((line.removeprefix(said).strip().rstrip(".") for line in errors.splitlines()
                 if line.startswith(said)), "")



def emulated_libraries(emulated):
    """gdb's commands to find the libraries of a program for another CPU
    where the emulator finds them, so that it knows their symbols."""
    if emulated is None or emulated.libraries is None:
        return []
    return ["-iex", f"set sysroot {emulated.libraries}"]


def run_gdb(program, arguments, shown, timeout, emulated):
    deadline = time.monotonic() + timeout
    if emulated is None:
        gdb = shutil.which("gdb")
        if gdb is None:
            raise TraceError("gdb is not installed: install it (on Debian: apt-get install gdb)")
    else:
        gdb = emulated.gdb
    name = Path(gdb).name
    try:
        temporary = tempfile.TemporaryDirectory(prefix="trace-switches-")
    except OSError as error:
        raise TraceError(f"found no temporary directory to write in ({error.strerror}): make "
                         "room in TMPDIR or point it at a directory with room, or raise the "
                         "file size limit (ulimit -f)") from None
    emulator = None
    with temporary as directory:
        directory = Path(directory)
        output_path = directory / "output"
        result_path = directory / "result.json"
        try:
            with open(output_path, "wb") as output:
                if emulated is not None:
                    emulator, socket = start_emulator(emulated, [program, *arguments],
                                                      directory, output, deadline)
                remote = None if emulator is None else str(socket)
                # gdb's Python finds the package where this one lies.
                load = (f"import sys, runpy; sys.path.insert(0, {str(TOOLS)!r}); "
                        f"runpy.run_module({IN_GDB!r})['trace_in_gdb']({str(result_path)!r}, "
                        f"{str(output_path)!r}, {remote!r})")
                # Natively gdb starts the program itself rather than through
                # $SHELL, and the program inherits gdb's standard input and
                # output: /dev/null and the output file. Under the emulator
                # the program has them from the emulator. gdb's own output
                # goes to its standard error. Without a shell, gdb 13 splits
                # the program's arguments at every space, whatever its
                # --args quoted: an argument that a shell must quote is
                # passed through /bin/sh, whichever shell $SHELL names.
                shell = emulator is None and any(shlex.quote(word) != word for word in arguments)
                command = [gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off",
                           "-iex", f"set startup-with-shell {'on' if shell else 'off'}",
                           "-iex", "set logging file /dev/stderr",
                           "-iex", "set logging redirect on", "-iex", "set logging enabled on",
                           *emulated_libraries(emulated), "-ex", f"python {load}",
                           "--args", str(program), *arguments]
                try:
                    process = subprocess.Popen(  # pylint: disable=consider-using-with
                        command, stdin=subprocess.DEVNULL,
                        stdout=output if emulator is None else subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True, errors="replace",
                        env={**os.environ, "SHELL": "/bin/sh"} if shell else None,
                        start_new_session=True)
                except OSError as error:
                    raise TraceError(f"{gdb} cannot be started ({error.strerror}): install "
                                     f"{name} (on Debian: apt-get install {name})") from None
            with process:
                try:
                    _, errors = process.communicate(timeout=max(deadline - time.monotonic(), 0))
                except subprocess.TimeoutExpired:
                    raise TraceError(f"{shown} did not finish under {name} within {timeout:g} s, "
                                     "and was killed: give it longer with --timeout") from None
                finally:
                    kill_session(process.pid)
        finally:
            if emulator is not None:
                kill_session(emulator.pid)
                emulator.wait()
        try:
            result = json.loads(result_path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            raise TraceError(why_no_result(process.returncode, errors, name)) from None
        # A trace is whole where it says how the program ended, or what
        # stopped it.
        if result["problem"] is None and (result["exit_status"], result["exit_signal"]) == (
                None, None):
            raise TraceError(why_no_result(process.returncode, errors, name))
        if result["problem"] == ["not-loaded", ""]:
            result["problem"][1] = why_not_loaded(errors, program)
        result["output_bytes"] = output_path.stat().st_size
    # Under the emulator the stacks are found at the program's exit, which
    # a program that ends otherwise never reaches.
    for handoff in result["handoffs"]:
        handoff["stack"] = handoff["stack"] or {"name": "unknown stack", "range": "", "size": 0}
    result["under"] = (name if emulated is None
                       else f"{Path(emulated.command[0]).name}'s gdb stub and {name}")
    explain(result["problem"], shown, name)
    if not result["handoffs"]:
        raise TraceError(f"{shown} made no hand-off, and ended with {ending(result)}: run it "
                         "without the tool to see why")
    return result


def explain(problem, shown, gdb):
    if problem is None:
        return
    kind, detail = problem
    messages = {
        "not-loaded": f"{gdb} could not load {shown} as an executable"
                      f"{f' ({detail})' if detail else ''}: give the path of a built fiberdemo",
        "no-debug-information": f"{shown} has no debug information: build it with it, as the "
                                f"default preset does (`{BUILD_COMMAND}`), and do not strip it",
        "corrupt-debug-information": f"{shown}'s debug information is corrupt ({gdb}: "
                                     f"{detail.rstrip('.')}): build it again",
        "no-symbols": f"{shown} has no debug information, nor even a symbol table: the tool "
                      "names each fiber by its start routine, and needs the program's symbols "
                      "for that: build it with them, and strip no more than its debug "
                      "information (strip --strip-debug)",
        "no-layer": f"{shown} is not linked with the fiber layer: neither it nor a library "
                    "it loads has SwitchToFiber; give the path of a program that uses the "
                    "layer, static or shared",
        "unnamed-routine": f"{shown} starts a fiber at {detail}, which no symbol names: the "
                           "tool names each fiber by its start routine, and needs the "
                           "symbols of the program and its libraries for that: strip no more "
                           "than their debug information (strip --strip-debug)",
        "no-registry": f"{gdb} could not read the fibers of {shown}: {detail.rstrip('.')}",
        # The process that gdb forks to start the program says why it failed,
        # ptrace or the exec, into its copy of gdb's buffered output, which
        # it never writes out: so the message names both.
        "cannot-run": f"{gdb} could not start {shown} ({detail.rstrip('.')}): if it runs without "
                      "the tool, ptrace is not allowed here (a container without "
                      "CAP_SYS_PTRACE, kernel.yama.ptrace_scope = 3): run the tool where it is",
        "cannot-connect": f"{gdb} could not connect to the emulator's gdb stub "
                          f"({detail.rstrip('.')})",
        "stopped": f"{shown} stopped with {detail} under {gdb}: run it without the tool to "
                   "see why",
        "unreadable": f"{gdb} could not read a hand-off of {shown} ({detail}): build it with "
                      f"the default preset (`{BUILD_COMMAND}`)",
    }
    raise TraceError(messages[kind])

