"""The part of the trace that runs inside gdb: the command has gdb load this
module and call trace_in_gdb, which writes what it saw as JSON."""

import json
import os
import re
import sys
from pathlib import Path

from .common import REPOSITORY, ROUTINE
from .elf import has_symbol_table, local_entry_offset

HANDLES = {"HLAVNIVLAKNO": "main", "DRUHEVLAKNO": "second"}
# The four versions of the switch (fiber/src/asm_switch.h), each named by
# whether the fiber that it leaves, and the one it resumes, switch their
# floating-point control state.
SWITCH = "fiber_asm_switch_"
SWITCH_VERSIONS = tuple(f"{SWITCH}{left}_to_{resumed}"
                        for left in ("float", "plain") for resumed in ("float", "plain"))
# Where SwitchToFiber's one argument lies at its first instruction, by the
# start of gdb's name of the architecture, for a layer without debug
# information; i386 passes it on the stack, above the return address.
FIRST_ARGUMENT = (("i386:x86-64", "$rdi"), ("i386", "*(unsigned int *)($sp + 4)"),
                  ("aarch64", "$x0"), ("riscv", "$a0"), ("arm", "$r0"), ("mips", "$a0"),
                  ("powerpc", "$r3"), ("s390", "$r2"))
# How a C++ routine in an anonymous namespace is named, which says nothing
# that the routine's own name does not.
ANONYMOUS = "(anonymous namespace)::"


def parse_mappings(text):
    """The mappings of a /proc/PID/maps text as (start, end, path) tuples."""
    mappings = []
    for line in text.splitlines():
        fields = line.split(maxsplit=5)
        if fields:
            start, end = (int(bound, 16) for bound in fields[0].split("-"))
            mappings.append((start, end, fields[5].strip() if len(fields) > 5 else ""))
    return mappings


def name_mapping(path):
    # The kernel marks the stack it gave the process's thread, and so does
    # qemu-user in the program's own view; the other fiber's stack is an
    # anonymous mapping of its own.
    if path == "[stack]":
        return "thread stack"
    if path == "":
        return "fiber stack"
    return path


def stack_of(mappings, address):
    for start, end, path in mappings:
        if start <= address < end:
            return {"name": name_mapping(path), "range": f"{start:#x}-{end:#x}",
                    "size": end - start}
    return {"name": "no mapping", "range": "", "size": 0}


def last_count(transcript):
    """The count of the last item that the routine wrote, "{V2: N} "."""
    items = re.findall(rb"\{V2: (-?[0-9]+)\}", transcript)
    return int(items[-1]) if items else None


def trace_in_gdb(result_path, output_path, remote):
    """Runs the program that gdb has loaded, natively or on the gdb stub at
    `remote`, and writes what it saw to result_path. What went wrong goes
    there too, as a problem: its kind and details, which the command turns
    into a message. Where the result itself cannot be written, its message
    goes to standard error, as a line that begins "trace-switches: "."""
    import gdb  # pylint: disable=import-error,import-outside-toplevel
    sys.path.insert(0, str(REPOSITORY / "fiber" / "gdb"))
    import fiberframes  # pylint: disable=import-error,import-outside-toplevel
    import fibers  # pylint: disable=import-error,import-outside-toplevel

    result = {"handoffs": [], "exit_status": None, "exit_signal": None, "problem": None,
              "fiberdemo": False}
    # The hand-offs whose frames the switch has begun to store: each is read
    # at the next stop, when it is whole and its fiber still suspended.
    unread = []
    # Holds an entry while the program stands at its call of exit.
    at_exit_stop = []
    failures = (gdb.error, OSError, RuntimeError, ValueError, StopIteration,
                fiberframes.FrameError)
    # The hand-offs of a program other than fiberdemo, at which it stands.
    handoff_stops = []
    # Each thread's hand-off whose switch has not yet begun to store its
    # frame, by the thread's global number.
    awaiting = {}

    def pointer(value):
        return int(value.cast(gdb.lookup_type("unsigned long")))

    def entry(function):
        """A breakpoint's location at the entry of a function that every call
        runs through, the local entry point where the function has one."""
        offset = local_entry_offset(gdb.current_progspace().filename, function)
        return f"*{function} + {offset}" if offset else f"*{function}"

    def fiber_name(handle):
        for variable, name in HANDLES.items():
            if handle == pointer(gdb.parse_and_eval(variable)):
                return name
        return f"{handle:#x}"

    def guest_mappings():
        """The mappings as the program sees them. qemu-user gives the program
        a /proc/self/maps of its own, in guest addresses, and gdb can read no
        file of the guest through the stub: so gdb reads it by calls of open,
        read and close in the program, into memory from its malloc."""
        size = 1 << 16
        buffer = int(gdb.parse_and_eval(f"(unsigned long)malloc({size})"))
        if buffer == 0:
            raise RuntimeError("the program's malloc returned null")
        text = b""
        try:
            gdb.selected_inferior().write_memory(buffer, b"/proc/self/maps\0")
            descriptor = int(gdb.parse_and_eval(f"(int)open((char *){buffer}, 0)"))
            if descriptor < 0:
                raise RuntimeError("the program could not open /proc/self/maps")
            try:
                while (count := int(gdb.parse_and_eval(
                        f"(long)read({descriptor}, (char *){buffer}, {size})"))) > 0:
                    text += bytes(gdb.selected_inferior().read_memory(buffer, count))
            finally:
                gdb.parse_and_eval(f"(int)close({descriptor})")
        finally:
            gdb.parse_and_eval(f"(void)free((void *){buffer})")
        return text.decode(errors="replace")

    def mappings():
        if remote is not None:
            return parse_mappings(guest_mappings())
        pid = gdb.selected_inferior().pid
        return parse_mappings(Path(f"/proc/{pid}/maps").read_text(encoding="utf-8"))

    def transcript():
        """What the program has written so far: the output file, and what
        its console still holds, since to a file it writes 256 bytes at a
        time."""
        written = Path(output_path).read_bytes()
        try:
            output = gdb.parse_and_eval("console::Output")
            held = bytes(gdb.selected_inferior().read_memory(output["buffer"].address,
                                                             int(output["used"])))
        except gdb.error:
            held = b""
        return written + held

    def source(sal):
        """The file and line, the file from the folder that holds both it and
        the program, and the line's code; None for code without lines."""
        if sal.symtab is None:
            return None, None
        path = Path(sal.symtab.fullname())
        program = Path(gdb.current_progspace().filename).resolve()
        common = Path(os.path.commonpath([path, program]))
        shown = path if common == Path(common.anchor) else path.relative_to(common)
        try:
            code = path.read_text(encoding="utf-8", errors="replace").splitlines()[sal.line - 1]
        except (OSError, IndexError):
            code = None
        return f"{shown}:{sal.line}", code and code.strip()

    def frame_record(frame, switch, source_file):
        symbol = gdb.execute(f"info symbol {frame.resume_address:#x}", to_string=True)
        return {
            "address": f"{frame.address:#x}",
            "size": frame.size,
            "cpu": frame.cpu,
            "switch": switch,
            "float_switch": frame.float_switch,
            "source": source_file,
            # In the order the switch stores them.
            "registers": {register.name: {"address": f"{register.address:#x}",
                                          "value": f"{register.value:#x}",
                                          "float_control": register.float_control}
                          for register in frame.registers},
            "resume_register": next(register.name for register in frame.registers
                                    if register.resume),
            "resume_address": f"{frame.resume_address:#x}",
            "resume_address_carries": frame.resume_address_carries,
            "resumes_in": (symbol.split(" in section ")[0].strip()
                           if " in section " in symbol else None),
        }

    def read_unread_frames(of=None):
        """The frames not yet read, or only those that the fiber named `of`
        stored, as it is about to resume: another thread may still be
        storing its own."""
        for entry in [entry for entry in unread if of is None or entry[0]["from"] == of]:
            unread.remove(entry)
            handoff, address, float_switch, switch, source_file = entry
            handoff["frame"] = frame_record(fiberframes.read_frame(address, float_switch),
                                            switch, source_file)

    def record(switch, caller):
        read_unread_frames()
        # The handle is the switch's one argument, whatever the layer calls it.
        # The routine hands control to the other fiber, so it names both.
        argument = next(symbol for symbol in switch.block() if symbol.is_argument)
        to = fiber_name(pointer(argument.value(switch)))
        others = [name for name in HANDLES.values() if name != to]
        # Where the compiler gives I no location at the call (GCC 12 on
        # RISC-V 64), the count is the last that the activation wrote.
        counter = caller.read_var("I")
        if counter.is_optimized_out:
            count, count_from = last_count(transcript()), "output"
        else:
            count, count_from = int(counter), "variable"
        sp = pointer(caller.read_register("sp"))
        line, code = source(caller.find_sal())
        awaiting[gdb.selected_thread().global_num] = len(result["handoffs"])
        result["handoffs"].append({
            "step": len(result["handoffs"]) + 1,
            "from": others[0] if len(others) == 1 else "?",
            "to": to,
            "I": count,
            "I_from": count_from,
            "sp": f"{sp:#x}",
            "stack": stack_of(mappings(), sp) if remote is None else None,
            "line": line,
            "code": code,
            "frame": None,
        })

    def has_address(name):
        """Whether the program, or a library that it has loaded, has the
        name among its symbols, with or without debug information."""
        try:
            gdb.parse_and_eval(f"(long)&{name}")
        except gdb.error:
            return False
        return True

    def first_argument(switch):
        """SwitchToFiber's argument, the handle of the fiber it resumes: by
        the layer's debug information, or where it has none by the ABI."""
        try:
            argument = next(symbol for symbol in switch.block() if symbol.is_argument)
            return pointer(argument.value(switch))
        except (RuntimeError, StopIteration):
            name = gdb.selected_inferior().architecture().name()
            place = next(place for prefix, place in FIRST_ARGUMENT if name.startswith(prefix))
            return pointer(gdb.parse_and_eval(place))

    def routine_name(address):
        """A start routine's name, by the program's debug information or
        its symbols, without its parameters' types; None where it has
        neither."""
        block = gdb.block_for_pc(address)
        if block is not None and block.function is not None:
            name = block.function.name
        else:
            said = gdb.execute(f"info symbol {address:#x}", to_string=True)
            if " in section " not in said:
                return None
            name = said.split(" in section ")[0].strip()
        return plain(name)

    def plain(name):
        """A function's name without its parameters' types, nor an
        anonymous namespace."""
        # pylint: disable-next=protected-access
        return fibers._without_parameters(name).removeprefix(ANONYMOUS)

    def title(fiber, handle):
        """A fiber by its start routine and parameter; a converted thread's by
        its thread: the first is the main thread."""
        if fiber is None:
            return f"{handle:#x}"
        if fiber.thread_record:
            if fiber.thread is None:
                return "a thread since gone"
            return "main thread" if fiber.thread.num == 1 else f"thread {fiber.thread.num}"
        name = routine_name(fiber.start_routine)
        if name is None:
            raise Unnamed(f"{fiber.start_routine:#x}")
        return f"{name}({fiber.parameter:#x})"

    def registry_stack(fiber):
        """A fiber's stack as the registry gives it, for a program under the
        emulator, whose mappings only calls in the program could read, of
        functions that a static program may lack: a converted thread's is
        the thread's, whose bounds the registry does not keep."""
        if fiber is None or fiber.thread_record:
            return {"name": "thread stack", "range": "", "size": 0}
        top = fiber.stack_base + fiber.stack_size
        return {"name": "fiber stack", "range": f"{fiber.stack_base:#x}-{top:#x}",
                "size": fiber.stack_size}

    def record_any():
        """A hand-off of any program: from the fiber that the thread runs, to
        the one that SwitchToFiber is given."""
        switch = gdb.newest_frame()
        caller = switch.older()
        handle = first_argument(switch)
        sp = pointer(caller.read_register("sp"))
        line, code = source(caller.find_sal())
        place = line or (f"in {plain(caller.name())}" if caller.name() else f"at {caller.pc():#x}")
        thread = gdb.selected_thread()
        found = fibers.fibers()
        running = next((fiber for fiber in found if fiber.running_on == thread), None)
        resumed = next((fiber for fiber in found if fiber.handle == handle), None)
        to = title(resumed, handle)
        read_unread_frames(of=to)
        awaiting[thread.global_num] = len(result["handoffs"])
        result["handoffs"].append({
            "step": len(result["handoffs"]) + 1,
            "from": "?" if running is None else title(running, running.handle),
            "to": to,
            "I": None,
            "I_from": None,
            "sp": f"{sp:#x}",
            "stack": registry_stack(running) if remote is not None else {
                # Another thread's stack is an anonymous mapping, as a fiber's.
                **stack_of(mappings(), sp),
                **({"name": "thread stack"} if running and running.thread_record else {})},
            "line": place,
            "code": code,
            "frame": None,
        })

    def fail(error):
        result["problem"] = ["unreadable", f"{type(error).__name__}: {error}"]

    class Unnamed(Exception):
        """A start routine at an address that no symbol names."""

    class HandOff(gdb.Breakpoint):
        """Records a hand-off of fiberdemo and lets the program go on without
        stopping. Any other program stops here, and record_any reads the
        registry that names its fibers at the stop, as it switches from
        thread to thread, which a breakpoint's stop must not."""

        def stop(self):
            if not result["fiberdemo"]:
                handoff_stops.append(self)
                return True
            switch = gdb.newest_frame()
            caller = switch.older()
            if caller is None or caller.name() != ROUTINE:
                return False
            try:
                record(switch, caller)
            except failures as error:
                fail(error)
                return True
            return False

    class FrameStored(gdb.Breakpoint):
        """At the first instruction of a version of the switch, which stores
        the frame of the fiber that hands off right below the stack pointer
        that its caller resumes with. The version says whether that fiber
        switches its floating-point control state."""

        def __init__(self, version):
            super().__init__(f"*{version}", internal=True)
            self.version = version

        def stop(self):
            index = awaiting.pop(gdb.selected_thread().global_num, None)
            if index is None:
                return False
            try:
                switch = gdb.newest_frame()
                resumed_sp = pointer(switch.older().read_register("sp"))
                address = resumed_sp - fiberframes.frame_layout().size
                line = source(switch.find_sal())[0]
                source_file = line and line.rsplit(":", 1)[0]
            except failures as error:
                fail(error)
                return True
            unread.append((result["handoffs"][index], address,
                           self.version.startswith(f"{SWITCH}float"), self.version, source_file))
            return False

    def on_exit(event):
        if hasattr(event, "exit_code"):
            result["exit_status"] = int(event.exit_code)
        else:
            result["exit_signal"] = int(gdb.parse_and_eval("$_exitsignal"))

    def on_stop(event):
        if isinstance(event, gdb.SignalEvent):
            result["problem"] = ["stopped", event.stop_signal]
        elif isinstance(event, gdb.BreakpointEvent) and end in event.breakpoints:
            at_exit_stop.append(event)

    def at_exit():
        """At the program's call of exit: every fiber it made is still there,
        the last to hand off suspended."""
        at_exit_stop.clear()
        if result["fiberdemo"]:
            read_unread_frames()
        else:
            # A fiber that never resumed may be deleted by now, and its stack
            # another's.
            unread.clear()
        if remote is not None and result["fiberdemo"]:
            found = mappings()
            for handoff in result["handoffs"]:
                handoff["stack"] = stack_of(found, int(handoff["sp"], 16))

    def watch_switches():
        HandOff(entry("SwitchToFiber"), internal=True)
        # A backend without a switch of its own, such as ucontext, has none.
        for version in SWITCH_VERSIONS:
            try:
                FrameStored(version)
            except gdb.error:
                pass

    def trace():
        if gdb.current_progspace().filename is None:
            return ["not-loaded", ""]
        # gdb reads the debug information as it looks the names up, and
        # fails where that is corrupt.
        try:
            missing = [name for name in (*HANDLES, ROUTINE, "SwitchToFiber")
                       if gdb.lookup_global_symbol(name) is None]
        except gdb.error as error:
            return ["corrupt-debug-information", str(error)]
        if not missing:
            result["fiberdemo"] = True
            watch_switches()
        elif has_address(ROUTINE):
            # fiberdemo itself, whose hand-offs need its variables.
            return ["no-debug-information", ""]
        elif not has_symbol_table(gdb.current_progspace().filename):
            return ["no-symbols", ""]
        else:
            # The layer may be in a shared library, loaded before main runs.
            gdb.Breakpoint(entry("main"), internal=True, temporary=True)
        gdb.events.exited.connect(on_exit)
        gdb.events.stop.connect(on_stop)
        try:
            if remote is None:
                gdb.execute("run", to_string=True)
            else:
                try:
                    gdb.execute(f"target remote {remote}", to_string=True)
                except gdb.error as error:
                    return ["cannot-connect", str(error)]
                gdb.execute("continue", to_string=True)
        except gdb.error as error:
            # A corrupt program that the kernel loads can die before its
            # first instruction that gdb sees, which is no fault of ptrace.
            died = re.match(r"During startup program terminated with signal (\w+)", str(error))
            if died:
                return ["stopped", died.group(1)]
            return ["cannot-run", str(error)]
        if not result["fiberdemo"] and gdb.selected_inferior().pid != 0:
            if not has_address("SwitchToFiber"):
                return ["no-layer", ""]
            watch_switches()
            gdb.execute("continue", to_string=True)
        while gdb.selected_inferior().pid != 0 and result["problem"] is None:
            if handoff_stops:
                handoff_stops.clear()
                try:
                    record_any()
                except Unnamed as error:
                    return ["unnamed-routine", str(error)]
                except fibers.FiberError as error:
                    return ["no-registry", str(error)]
                except failures as error:
                    fail(error)
                    break
            if at_exit_stop:
                try:
                    at_exit()
                except failures as error:
                    fail(error)
                    break
            gdb.execute("continue", to_string=True)
        return result["problem"]

    try:
        end = None
        if gdb.current_progspace().filename is not None:
            try:
                end = gdb.Breakpoint(entry("exit"), internal=True)
            except gdb.error:
                pass
        result["problem"] = trace()
    finally:
        if gdb.selected_inferior().pid != 0:
            gdb.execute("kill", to_string=True)
        try:
            Path(result_path).write_text(json.dumps(result), encoding="utf-8")
        except OSError as error:
            print(f"trace-switches: gdb could not write the trace into {Path(result_path).parent} "
                  f"({error.strerror}): make room there, point TMPDIR at a directory with room, "
                  "or raise the file size limit (ulimit -f)", file=sys.stderr)

