"""tools/trace-switches on the built program, and on what it must refuse.

    trace_switches_test.py trace TOOL PROGRAM STACK_SIZE
    trace_switches_test.py failures TOOL PROGRAM STRIP

Exits with 77, which CTest counts as skipped, where gdb or its Python is
missing.
"""

import json
import os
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
AARCH64 = 183  # ELF's e_machine


def run_tool(tool, *arguments, environment=None, file_size=None, output=None):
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
                          timeout=30, check=False)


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

    # Without a shell between gdb and the program, one that fails to start
    # does not matter.
    table = run_tool(tool, program, environment={"SHELL": "/bin/false"})
    check(table.returncode == 0, f"the tool failed:\n{table.stderr}")
    check(table.stdout.count("thread stack") == 5 and table.stdout.count("fiber stack") == 5,
          f"the table does not name the stacks:\n{table.stdout}")
    check(table.stdout.endswith("ended with exit status 0, 462 bytes of output.\n"), table.stdout)


class Refusal(NamedTuple):
    """A run that the tool must refuse: with one line on standard error that
    names the reason, exit status 1, and no traceback."""
    arguments: list
    reason: str
    environment: dict | None = None
    file_size: int | None = None
    output: str | None = None


def fake_gdb(directory, name, script):
    """A directory for PATH whose gdb is this script."""
    (directory / name).mkdir()
    gdb = directory / name / "gdb"
    gdb.write_text(script, encoding="utf-8")
    gdb.chmod(0o755)
    return f"{directory / name}:/usr/bin:/bin"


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


def test_failures(tool, program, strip):
    with tempfile.TemporaryDirectory() as directory:
        directory = Path(directory)
        without_debug = directory / "fiberdemo-stripped-debug"
        without_symbols = directory / "fiberdemo-stripped"
        subprocess.run([strip, "--strip-debug", "-o", without_debug, program], check=True)
        subprocess.run([strip, "--strip-all", "-o", without_symbols, program], check=True)
        # The program as an AArch64 build's header would name its CPU.
        other_cpu = directory / "fiberdemo-aarch64"
        header = bytearray(Path(program).read_bytes())
        byte_order = "little" if header[5] == 1 else "big"
        header[18:20] = AARCH64.to_bytes(2, byte_order)
        other_cpu.write_bytes(header)
        other_cpu.chmod(0o755)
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
        # A full disk fails a write as the file size limit does, with ENOSPC
        # rather than EFBIG. 1024 bytes hold the program's output, not the
        # trace; 0 bytes fail even the probe for a temporary directory.
        room = {"TMPDIR": str(directory)}

        refusals = [
            Refusal([str(without_debug)], "has no debug information"),
            Refusal([str(without_symbols)], "has no debug information"),
            Refusal([str(directory / "missing")], "not found"),
            Refusal(["x" * 5000], "cannot be read (File name too long)"),
            Refusal([str(other_cpu)], "is built for AArch64; this machine is"),
            Refusal([program], "gdb is not installed", {"PATH": str(directory)}),
            Refusal([program], "cannot be started (Exec format error)", {"PATH": not_a_program}),
            Refusal([program], "gdb was killed by SIGKILL", {"PATH": killed}),
            Refusal([program], "gdb ended with status 3 before it finished the trace: A problem.",
                    {"PATH": failing}),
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
        ]
        for refusal in refusals:
            check_refusal(tool, refusal)
        check_child_ended(child_pid)
        check_interrupt(tool, program, hanging, child_pid)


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
