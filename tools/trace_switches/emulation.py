"""A program for another CPU, run under qemu-user with its gdb stub, which
gdb-multiarch debugs."""

import shutil
import subprocess
import time
from pathlib import Path
from typing import NamedTuple

from .common import BUILD_COMMAND, DEFAULT_PROGRAM, TraceError, kill_session

# The CPUs that the tool traces: those with a switch of the fiber layer's
# own, and 32-bit MIPS, whose programs take the ucontext backend, as
# soft-float Arm's do, and are traced without frames. For each, qemu-user's
# name of it, the Debian triplet of its libraries and the emulator's
# options. AArch64's "max" CPU has pointer authentication,
# so the switch signs resume addresses there as on the hardware.
EMULATORS = {"x86-64": ("x86_64", "x86_64-linux-gnu", []),
             "i386": ("i386", "i686-linux-gnu", []),
             "AArch64": ("aarch64", "aarch64-linux-gnu", ["-cpu", "max"]),
             "RISC-V 64": ("riscv64", "riscv64-linux-gnu", []),
             "32-bit Arm": ("arm", "arm-linux-gnueabihf", []),
             "MIPS32": ("mipsel", "mipsel-linux-gnu", []),
             "MIPS64": ("mips64el", "mips64el-linux-gnuabi64", ["-cpu", "MIPS64R2-generic"]),
             "64-bit PowerPC": ("ppc64le", "powerpc64le-linux-gnu", []),
             "s390x": ("s390x", "s390x-linux-gnu", [])}



class Emulation(NamedTuple):
    """How this machine runs a program for another CPU: under qemu-user, with
    its gdb stub, which gdb-multiarch debugs."""
    cpu: str
    command: list
    gdb: str
    libraries: str | None  # the target's C library's folder, where it is installed



def emulation(cpu, here, shown):
    """How to run a program for `cpu` on this machine, whose CPU is `here`:
    None natively. An x86-64 kernel runs i386 programs too, and gdb traces
    them."""
    if cpu == here or (cpu, here) == ("i386", "x86-64"):
        return None
    if cpu not in EMULATORS:
        traced = ", ".join(EMULATORS)
        raise TraceError(f"{shown} is built for {cpu}; the tool traces programs for {traced}: "
                         f"give it one of those, such as {DEFAULT_PROGRAM} after "
                         f"`{BUILD_COMMAND}`")
    name, triplet, options = EMULATORS[cpu]
    emulator, gdb = f"qemu-{name}-static", "gdb-multiarch"
    missing = [(tool, package) for tool, package in ((emulator, "qemu-user-static"),
                                                     (gdb, "gdb-multiarch"))
               if shutil.which(tool) is None]
    if missing:
        tools = " and ".join(tool for tool, _ in missing)
        packages = " ".join(package for _, package in missing)
        raise TraceError(f"{shown} is built for {cpu}, which this {here} machine runs under "
                         f"qemu-user, and the trace needs {tools}: install "
                         f"{'them' if len(missing) > 1 else 'it'} (on Debian: apt-get install "
                         f"{packages})")
    # The C library of the target, for a program that is not static.
    libraries = f"/usr/{triplet}" if Path(f"/usr/{triplet}").is_dir() else None
    return Emulation(cpu, [shutil.which(emulator), *(["-L", libraries] if libraries else []),
                           *options], shutil.which(gdb), libraries)



def last_line(path):
    said = [line.strip() for line in path.read_text(encoding="utf-8", errors="replace")
            .splitlines() if line.strip()]
    return said[-1] if said else "it said nothing"


def start_emulator(emulated, command_line, directory, output, deadline):
    """qemu-user running the program, stopped before its first instruction
    with its gdb stub listening on a socket of this run's own, which no
    other run can take."""
    socket = directory / "gdb.socket"
    errors = directory / "emulator.stderr"
    name = Path(emulated.command[0]).name
    with errors.open("w", encoding="utf-8") as error_file:
        try:
            emulator = subprocess.Popen(  # pylint: disable=consider-using-with
                [*emulated.command, "-g", str(socket), *map(str, command_line)],
                stdin=subprocess.DEVNULL,
                stdout=output, stderr=error_file, start_new_session=True)
        except OSError as error:
            raise TraceError(f"{emulated.command[0]} cannot be started ({error.strerror}): "
                             "install qemu-user-static (on Debian: apt-get install "
                             "qemu-user-static)") from None
    try:
        while not socket.exists():
            if emulator.poll() is not None:
                raise TraceError(f"{name} ended before it opened its gdb stub "
                                 f"({last_line(errors)}): run the program under it without the "
                                 "tool to see why")
            if time.monotonic() > deadline:
                raise TraceError(f"{name} opened no gdb stub within the timeout, and was "
                                 "killed: give it longer with --timeout")
            time.sleep(0.02)
    except BaseException:
        kill_session(emulator.pid)
        emulator.wait()
        raise
    return emulator, socket

