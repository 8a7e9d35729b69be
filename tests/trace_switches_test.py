"""tools/trace-switches on the built program, and on what it must refuse.

    trace_switches_test.py trace TOOL PROGRAM STACK_SIZE
    trace_switches_test.py failures TOOL PROGRAM STRIP

Exits with 77, which CTest counts as skipped, where gdb or its Python is
missing.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SKIPPED = 77


def run_tool(tool, *arguments, path=None):
    environment = dict(os.environ)
    if path is not None:
        environment["PATH"] = path
    return subprocess.run([sys.executable, tool, *arguments], capture_output=True, text=True,
                          env=environment, timeout=30, check=False)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def test_trace(tool, program, stack_size):
    with tempfile.TemporaryDirectory() as directory:
        picture = Path(directory) / "trace.svg"
        run = run_tool(tool, program, "--json", "--svg", str(picture))
        check(run.returncode == 0, f"the tool failed:\n{run.stderr}")
        handoffs = json.loads(run.stdout)
        root = ElementTree.parse(picture).getroot()
    check(root.tag == "{http://www.w3.org/2000/svg}svg", f"the SVG's root is {root.tag}")
    check("ended with exit status 0, 462 bytes of output" in run.stderr, run.stderr)

    check(len(handoffs) == 8, f"{len(handoffs)} hand-offs, not 8: {handoffs}")
    for step, handoff in enumerate(handoffs, start=1):
        check(set(handoff) == {"step", "from", "to", "I", "sp", "stack"}, f"keys of {handoff}")
        expected = ("main", "second") if step % 2 == 1 else ("second", "main")
        check((handoff["step"], handoff["from"], handoff["to"]) == (step, *expected),
              f"hand-off {step}: {handoff}")
        check(handoff["I"] == 5 * ((step + 1) // 2), f"hand-off {step}: {handoff}")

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

    table = run_tool(tool, program)
    check(table.returncode == 0, f"the tool failed:\n{table.stderr}")
    check(table.stdout.count("thread stack") == 5 and table.stdout.count("fiber stack") == 5,
          f"the table does not name the stacks:\n{table.stdout}")
    check(table.stdout.endswith("ended with exit status 0, 462 bytes of output.\n"), table.stdout)


def test_failures(tool, program, strip):
    with tempfile.TemporaryDirectory() as directory:
        directory = Path(directory)
        without_debug = directory / "fiberdemo-stripped-debug"
        without_symbols = directory / "fiberdemo-stripped"
        subprocess.run([strip, "--strip-debug", "-o", without_debug, program], check=True)
        subprocess.run([strip, "--strip-all", "-o", without_symbols, program], check=True)
        # A gdb that never finishes, with a child of its own as a debuggee
        # would be; the timeout must end both.
        hanging = directory / "hanging"
        hanging.mkdir()
        child_pid = directory / "child.pid"
        (hanging / "gdb").write_text(f"#!/bin/sh\nsleep 300 &\necho $! > {child_pid}\nsleep 300\n",
                                     encoding="utf-8")
        (hanging / "gdb").chmod(0o755)

        cases = [
            ([str(without_debug)], None, "has no debug information"),
            ([str(without_symbols)], None, "has no debug information"),
            ([str(directory / "missing")], None, "not found"),
            ([program], str(directory), "gdb is not installed"),
            ([program, "--timeout", "1"], f"{hanging}:/usr/bin:/bin",
             "did not finish under gdb within 1 s"),
        ]
        for arguments, path, message in cases:
            began = time.monotonic()
            run = run_tool(tool, *arguments, path=path)
            took = time.monotonic() - began
            check(run.returncode == 1 and run.stdout == "" and message in run.stderr
                  and "Traceback" not in run.stderr,
                  f"{arguments}: status {run.returncode}, standard error:\n{run.stderr}")
            check(took < 20, f"{arguments} took {took:.1f} s")
        child = int(child_pid.read_text(encoding="utf-8"))
        time.sleep(0.1)
        check(not Path(f"/proc/{child}").exists()
              or "State:\tZ" in Path(f"/proc/{child}/status").read_text(encoding="utf-8"),
              "the hanging gdb's child outlived the timeout")


def gdb_is_missing():
    if shutil.which("gdb") is None:
        return "gdb is not installed"
    probe = subprocess.run(["gdb", "-nx", "-batch", "-ex", "python print('ready')"],
                           capture_output=True, text=True, timeout=60, check=False)
    if "ready" not in probe.stdout:
        return "gdb has no Python support"
    return None


def main():
    test, tool, program, last = sys.argv[1:]
    reason = gdb_is_missing()
    if reason is not None:
        print(f"skipped: {reason}")
        return SKIPPED
    if test == "trace":
        test_trace(tool, program, int(last))
    else:
        test_failures(tool, program, last)
    return 0


if __name__ == "__main__":
    sys.exit(main())
