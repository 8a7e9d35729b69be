"""The command line: the program found, traced, and shown."""

import argparse
import json
import os
import sys
from pathlib import Path

from .common import BUILD_COMMAND, DEFAULT_PROGRAM, REPOSITORY, TraceError
from .elf import elf_cpu, elf_fault
from .emulation import emulation
from .picture import svg
from .session import run_gdb
from .table import ending, table

# A day: far more than any trace takes, and far less than the wait for gdb
# can take (about 24 days).
LONGEST_TIMEOUT = 24 * 60 * 60


def find_program(argument):
    shown = argument or DEFAULT_PROGRAM
    program = REPOSITORY / DEFAULT_PROGRAM if argument is None else Path(argument)
    try:
        if not program.exists():
            if argument is None:
                raise TraceError(f"{DEFAULT_PROGRAM} is not built: build it first with "
                                 f"`{BUILD_COMMAND}` in {REPOSITORY}")
            raise TraceError(f"{argument} not found: give the path of a built program, "
                             f"such as {DEFAULT_PROGRAM} after `{BUILD_COMMAND}`")
        if not program.is_file() or not os.access(program, os.X_OK):
            raise TraceError(f"{shown} is not an executable file: give the path of a built "
                             "program")
        cpu = elf_cpu(program)
        fault = cpu and elf_fault(program)
    except OSError as error:
        raise TraceError(f"{shown} cannot be read ({error.strerror}): give the path of a built "
                         "program that you may read") from None
    if cpu is None:
        raise TraceError(f"{shown} is not an ELF executable: give the path of a built "
                         "program")
    if fault:
        raise TraceError(f"{shown} is not a whole ELF executable: {fault}; build it again, or "
                         "give the path of a built program")
    # This machine's CPU is the one the interpreter running the tool was
    # built for.
    return program.resolve(), shown, cpu, emulation(cpu, elf_cpu("/proc/self/exe"), shown)


def write_output(text):
    """Writes text on standard output and flushes it, so that a write that
    fails is reported here rather than by Python at exit."""
    if sys.stdout is None:
        raise TraceError("standard output is closed: give the tool somewhere to write")
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        # What is left in the buffer goes nowhere, not again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise TraceError(f"could not write to standard output ({error.strerror})") from None


def main():
    parser = argparse.ArgumentParser(
        usage="%(prog)s [options] [PROGRAM] [-- PROGRAM ARGUMENTS...]",
        description="Trace every hand-off between the fibers of a run under gdb: of fiberdemo, "
                    "or of any program that uses the fiber layer.")
    parser.add_argument("program", nargs="?", metavar="PROGRAM",
                        help=f"the executable to trace (default: {DEFAULT_PROGRAM})")
    parser.add_argument("arguments", nargs="*", metavar="ARGUMENTS",
                        help="the program's own arguments, after -- where one begins with -")
    parser.add_argument("--json", action="store_true",
                        help="print the hand-offs as a JSON list instead of a table")
    parser.add_argument("--svg", metavar="FILE", help="also draw the run as SVG into FILE")
    parser.add_argument("--timeout", type=float, default=60, metavar="SECONDS",
                        help="give up, and kill gdb and the program, after this long "
                             f"(default: 60, at most {LONGEST_TIMEOUT})")
    arguments = parser.parse_args()
    try:
        if not 0 < arguments.timeout <= LONGEST_TIMEOUT:  # false for nan too
            raise TraceError(f"--timeout takes a number of seconds above 0 and at most "
                             f"{LONGEST_TIMEOUT}, not {arguments.timeout:g}")
        program, shown, cpu, emulated = find_program(arguments.program)
        result = run_gdb(program, arguments.arguments, shown, arguments.timeout, emulated)
        result["cpu"] = cpu
        # The picture first, so that a file that cannot be written leaves
        # nothing on standard output.
        if arguments.svg:
            try:
                Path(arguments.svg).write_text(svg(result, shown), encoding="utf-8")
            except OSError as error:
                raise TraceError(f"could not write the picture to {arguments.svg} "
                                 f"({error.strerror}): give --svg a file that can be "
                                 "written") from None
        if arguments.json:
            keys = ("step", "from", "to", "I", "I_from", "sp", "stack", "line", "code", "frame")
            write_output(json.dumps([{key: handoff[key] for key in keys}
                                     for handoff in result["handoffs"]], indent=2) + "\n")
            print(f"{shown} ended with {ending(result)}.", file=sys.stderr)
        else:
            write_output(table(result, shown))
    except (TraceError, OSError) as error:
        print(f"trace-switches: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("trace-switches: interrupted", file=sys.stderr)
        return 130
    return 0

