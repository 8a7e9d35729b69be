"""The trace as a text table, and the figures that the picture shares."""

import textwrap

from .common import ROUTINE

# The most hand-offs of one fiber whose saved values the table gives side
# by side; a longer run's later ones go unshown.
FRAME_STEPS = 4


def size_text(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size // scale} {unit}" if size % scale == 0 else f"{size / scale:.1f} {unit}"
    return f"{size} bytes"


def stacks(handoffs):
    """Each fiber's stack, in the order the fibers first hand off."""
    seen = {}
    for handoff in handoffs:
        seen.setdefault(handoff["from"], handoff["stack"])
    return seen


def ending(result):
    if result["exit_status"] is not None:
        status = f"exit status {result['exit_status']}"
    else:
        status = f"killed by signal {result['exit_signal']}"
    return f"{status}, {result['output_bytes']} bytes of output"


def aligned(rows, right):
    """Rows of cells as lines of columns, those numbered in `right` aligned
    to the right."""
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    return ["  ".join(cell.rjust(width) if column in right else cell.ljust(width)
                      for column, (cell, width) in enumerate(zip(row, widths))).rstrip()
            for row in rows]


def count_text(handoff):
    if handoff["I"] is None:
        return "?"
    return f"{handoff['I']}*" if handoff["I_from"] == "output" else str(handoff["I"])


def top_of(stack):
    return int(stack["range"].split("-")[1], 16) if stack["range"] else None


def saved_frames(handoffs):
    """The hand-offs with a frame, by fiber and the frame's address, in the
    order the fibers first hand off."""
    frames = {}
    for handoff in handoffs:
        if handoff["frame"] is not None:
            frames.setdefault((handoff["from"], handoff["frame"]["address"]), []).append(handoff)
    return frames


def frame_lines(handoffs, fiberdemo):
    """Each fiber's saved frame: a row per register in the order the switch
    stores them, with its address and its value at each of the fiber's
    first hand-offs."""
    lines = []
    for (fiber, address), every in saved_frames(handoffs).items():
        own = every[:FRAME_STEPS]
        frame = own[0]["frame"]
        floating = (", the floating-point control registers with them, as the fiber has "
                    "FIBER_FLAG_FLOAT_SWITCH" if frame["float_switch"] else "")
        # On POWER below SwitchToFiber's own frame, which calls the switch.
        gap = int(own[0]["sp"], 16) - int(address, 16) - frame["size"]
        below = "right below its sp" if gap == 0 else f"{gap} bytes below its sp"
        whose = f"The {fiber} fiber's frame" if fiberdemo else f"The frame of {fiber}"
        shown = (f", at the first {len(own)} of its {len(every)} hand-offs"
                 if len(every) > len(own) else "")
        lines += ["", *textwrap.wrap(
            f"{whose}: {frame['size']} bytes at {address}, {below}, where "
            f"{frame['switch']} ({frame['cpu']}) stores the registers{floating}; in the order of "
            f"the stores{shown}:", width=96)]
        rows = [("", "register", "address", *(f"step {h['step']}" for h in own), "")]
        for order, (register, saved) in enumerate(frame["registers"].items(), start=1):
            resume = register == frame["resume_register"]
            rows.append((str(order), register, saved["address"],
                         *(h["frame"]["registers"][register]["value"] for h in own),
                         f"resumes at {frame['resume_address']}, {frame['resumes_in']}"
                         if resume else ""))
        lines += aligned(rows, right={0})
    return lines


def table(result, shown):
    """fiberdemo's hand-offs with its count I; any other program's without."""
    handoffs = result["handoffs"]
    fiberdemo = result.get("fiberdemo", False)
    lines = [f"{shown}: {len(handoffs)} hand-offs, each a call of SwitchToFiber"
             + (f" in {ROUTINE}" if fiberdemo else ""), ""]
    count = ("I",) if fiberdemo else ()
    rows = [("step", "from", "to", *count, "sp", "below top", "stack", "line")]
    for handoff in handoffs:
        stack = handoff["stack"]
        top = top_of(stack)
        count = (count_text(handoff),) if fiberdemo else ()
        rows.append((str(handoff["step"]), handoff["from"], handoff["to"], *count,
                     handoff["sp"], size_text(top - int(handoff["sp"], 16)) if top else "",
                     stack["name"], handoff["line"]))
    lines += aligned(rows, right={0, 3, 5} if fiberdemo else {0, 4})
    if any(handoff["I_from"] == "output" for handoff in handoffs):
        lines.append("* from the output so far: gdb finds no location for I at the call")
    lines.append("")
    width = max([6, *map(len, stacks(handoffs))])
    for fiber, stack in stacks(handoffs).items():
        lines.append(f"{fiber:<{width}}  {stack['name']:<12}  {stack['range']}  "
                     f"{size_text(stack['size'])}")
    lines += frame_lines(handoffs, fiberdemo)
    lines += ["", f"{shown} ended with {ending(result)}."]
    return "\n".join(lines) + "\n"

