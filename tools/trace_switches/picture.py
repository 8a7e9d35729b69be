"""The trace as an SVG picture that reads on its own."""

import html

from .common import ROUTINE
from .table import ending, size_text, stacks, top_of


# The picture's colours and measures.
INK, GREY, RED, BLUE = "#222222", "#555555", "#c0392b", "#2c7fb8"
USED, FLOAT, FRAME_LINE = "#dbe9f6", "#fdebd3", "#9aa7b4"
LANE_WIDTH, ROW = 330, 18
LANES = {"main": ("main fiber", "HLAVNIVLAKNO: the thread itself, converted into a fiber"),
         "second": ("second fiber", "DRUHEVLAKNO: made by CreateFiber, on a stack of its own")}


class Picture:
    """SVG elements, drawn in order."""

    SANS = "DejaVu Sans, Verdana, sans-serif"
    MONO = "DejaVu Sans Mono, Menlo, monospace"

    def __init__(self):
        self.elements = []

    def add(self, element):
        self.elements.append(element)

    def text(self, x, y, content, size=12, anchor="start", fill=INK, bold=False, mono=False,
             rotate=None):
        weight = ' font-weight="bold"' if bold else ""
        family = f' font-family="{self.MONO}"' if mono else ""
        turn = f' transform="rotate({rotate} {x:g} {y:g})"' if rotate is not None else ""
        self.add(f'<text x="{x:g}" y="{y:g}" font-size="{size}" text-anchor="{anchor}" '
                 f'fill="{fill}"{weight}{family}{turn}>{html.escape(content)}</text>')

    def rect(self, x, y, width, height, fill="none", stroke="none", rounded=0, dashed=False):
        dash = ' stroke-dasharray="4 3"' if dashed else ""
        self.add(f'<rect x="{x:g}" y="{y:g}" width="{width:g}" height="{height:g}" '
                 f'rx="{rounded:g}" fill="{fill}" stroke="{stroke}"{dash}/>')

    def line(self, x1, y1, x2, y2, stroke=GREY, width=1, marker=None, dashed=False):
        end = f' marker-end="url(#{marker})"' if marker else ""
        dash = ' stroke-dasharray="4 3"' if dashed else ""
        self.add(f'<line x1="{x1:g}" y1="{y1:g}" x2="{x2:g}" y2="{y2:g}" stroke="{stroke}" '
                 f'stroke-width="{width:g}"{dash}{end}/>')

    def path(self, d, stroke, fill="none", width=1, marker=None):
        end = f' marker-end="url(#{marker})"' if marker else ""
        self.add(f'<path d="{d}" fill="{fill}" stroke="{stroke}" stroke-width="{width:g}"{end}/>')

    def document(self, width, height):
        markers = "".join(
            f'<marker id="{name}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" '
            f'markerHeight="7" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="{colour}"/>'
            "</marker>" for name, colour in (("handoff", RED), ("axis", GREY)))
        return "\n".join([
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}" font-family="{self.SANS}">',
            f"<defs>{markers}</defs>", f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
            *self.elements, "</svg>"]) + "\n"


def values_text(values):
    """A register's values at a fiber's hand-offs: one where they agree."""
    if len(set(values)) == 1:
        return values[0]
    joined = " → ".join(values)
    return joined if len(joined) <= 30 else f"{values[0]} (and others later)"


def draw_break(picture, x, y, width, height, label, fill):
    """A stretch of stack not drawn to scale: a band cut by a zigzag."""
    picture.rect(x, y, width, height, fill=fill, stroke=FRAME_LINE)
    middle, step = y + height / 2, 10
    points = " ".join(f"L{x + offset:g},{middle + (4 if index % 2 else -4):g}"
                      for index, offset in enumerate(range(step, int(width), step)))
    zigzag = f"M{x:g},{middle:g} {points} L{x + width:g},{middle:g}"
    picture.path(zigzag, stroke="#ffffff", width=7)
    picture.path(zigzag, stroke=GREY)
    picture.text(x + width / 2, middle - 9, label, size=10.5, anchor="middle", fill=INK)


def draw_timeline(picture, handoffs, lanes, top, fiberdemo):
    """Part 1: a lane per fiber, time downwards, an arrow for each hand-off,
    and in fiberdemo the items each writes as boxes. Returns the bottom."""
    box_step, box_width, row = 40, 34, 64
    block = 4 * box_step + box_width
    picture.text(24, top, "1. The hand-offs, in the order they happen", size=14, bold=True)
    if fiberdemo:
        picture.text(24, top + 20, f"Each fiber runs {ROUTINE} with a count I of its own: it "
                     "writes the items {V2: 1} to {V2: 5}, the boxes, then calls "
                     "SwitchToFiber(OPACNEVLAKNO),", size=11, fill=GREY)
        picture.text(24, top + 35, "which hands control to the other fiber, and so on to 20. The "
                     "line of code that hands off is under each row.", size=11, fill=GREY)
    else:
        picture.text(24, top + 20, "Each box is a fiber's run up to its call of SwitchToFiber, "
                     "which hands control to the fiber that the arrow points at.", size=11,
                     fill=GREY)
        picture.text(24, top + 35, "A fiber is named by its start routine and parameter. The "
                     "line of code that hands off is under each row.", size=11, fill=GREY)
    lane_top, first = top + 58, top + 104
    last = first + row * len(handoffs)
    for fiber, x in lanes.items():
        title, detail = LANES.get(fiber, (fiber, ""))
        picture.rect(x - 14, lane_top, LANE_WIDTH + 28, last - lane_top + 40, fill="#f3f5f7",
                     stroke=FRAME_LINE, rounded=8)
        picture.text(x, lane_top + 20, title, size=13, bold=True)
        picture.text(x, lane_top + 36, detail, size=10.5, fill=GREY)
    axis = 104
    picture.line(axis, first - 12, axis, last + 36, width=1.5, marker="axis")
    picture.text(axis, first - 20, "time", size=12, anchor="middle", fill=GREY, bold=True)
    for index, handoff in enumerate(handoffs):
        y = first + row * index
        x = lanes[handoff["from"]]
        if not fiberdemo:
            picture.rect(x, y, block, 22, fill="#ffffff", stroke=BLUE, rounded=4)
        for item in range(5 if fiberdemo else 0):
            item_x = x + item * box_step
            picture.rect(item_x, y, box_width, 22, fill="#ffffff", stroke=BLUE, rounded=4)
            if handoff["I"] is not None:
                picture.text(item_x + box_width / 2, y + 15, str(handoff["I"] - 4 + item),
                             anchor="middle")
        code = handoff["code"] or "SwitchToFiber"
        picture.text(x, y + 38, f"{handoff['line']}  {code}", size=10, fill=RED, mono=True)
        if handoff["to"] not in lanes:
            continue
        # From the side of this block that faces the other lane to the side
        # of the next block that faces this one.
        target = lanes[handoff["to"]]
        rightwards = target > x
        x1 = x + block if rightwards else x
        x2 = target if rightwards else target + block
        y1, y2 = y + 11, y + row + 11
        bend = (x1 + x2) / 2
        picture.path(f"M{x1:g},{y1:g} C{bend:g},{y1:g} {bend:g},{y2:g} {x2:g},{y2:g}",
                     stroke=RED, width=1.8, marker="handoff")
        label_y = (y1 + y2) / 2
        if fiberdemo:
            picture.rect(bend - 30, label_y - 10, 60, 20, fill="#ffffff", stroke=RED, rounded=10)
            counter = "?" if handoff["I"] is None else handoff["I"]
            picture.text(bend, label_y + 4, f"I = {counter}", size=11, anchor="middle",
                         fill=RED, bold=True)
        picture.add(f'<circle cx="{axis}" cy="{label_y:g}" r="3" fill="{GREY}"/>')
        picture.text(axis - 8, label_y + 4, f"hand-off {handoff['step']}", size=11,
                     anchor="end", fill=GREY)
    if handoffs:
        final = handoffs[-1]
        if final["to"] in lanes and fiberdemo:
            picture.text(lanes[final["to"]], last + 32, "back in main, which writes its last "
                         "line and exits", size=11)
        picture.text(lanes[final["from"]], last + 4, "suspended from here on", size=11,
                     fill=GREY)
    return last + 40


def draw_stack(picture, fiber, handoffs, x, top):
    """Part 2's column of one fiber: its stack from the top down, broken
    where it is not drawn to scale, with the saved frame a row per register.
    Returns the bottom."""
    own = [handoff for handoff in handoffs if handoff["from"] == fiber]
    stack, frame, sp = own[0]["stack"], own[0]["frame"], int(own[0]["sp"], 16)
    picture.text(x, top, f"{LANES.get(fiber, (fiber, ''))[0]}: its {stack['name']}, "
                 f"{size_text(stack['size'])}", size=13, bold=True)
    y = top + 30

    def boundary(address, label, colour, width=1.5, overhang=8):
        picture.line(x - overhang, y, x + LANE_WIDTH + overhang, y, stroke=colour, width=width)
        picture.text(x + 6, y - 4, f"{address:#x}", size=10, fill=colour, mono=True)
        picture.text(x + LANE_WIDTH - 6, y - 4, label, size=10.5, anchor="end", fill=colour)

    top_address = top_of(stack)
    if top_address is not None:
        boundary(top_address, "the top of the stack", INK, width=2, overhang=0)
        draw_break(picture, x, y, LANE_WIDTH, 44,
                   f"{size_text(top_address - sp)} in use, from the top down to the sp", USED)
        y += 44 + 16
    boundary(sp, "sp of the call of SwitchToFiber", BLUE)
    lowest = sp
    if frame is not None:
        picture.text(x + 6, y + 12, f"the saved frame, {frame['size']} bytes", size=9.5,
                     fill=GREY)
        picture.text(x + LANE_WIDTH - 6, y + 12, "value at hand-off "
                     + ", ".join(str(handoff["step"]) for handoff in own),
                     size=9.5, anchor="end", fill=GREY)
        y += 16
        saved = int(frame["address"], 16)
        order = {name: number for number, name in enumerate(frame["registers"], start=1)}
        # Higher addresses uppermost, as the stack grows down.
        for name, slot in sorted(frame["registers"].items(),
                                 key=lambda item: -int(item[1]["address"], 16)):
            address = int(slot["address"], 16)
            picture.rect(x, y, LANE_WIDTH, ROW, stroke=FRAME_LINE,
                         fill=FLOAT if slot["float_control"] else "#ffffff")
            picture.text(x + 6, y + 13, slot["address"], size=10, fill=GREY, mono=True)
            picture.add(f'<circle cx="{x + 120}" cy="{y + 9}" r="7.5" fill="{INK}"/>')
            picture.text(x + 120, y + 12.5, str(order[name]), size=9, anchor="middle",
                         fill="#ffffff", bold=True)
            picture.text(x + 134, y + 13, name, size=11, bold=True)
            picture.text(x + 176, y + 13, values_text(
                [handoff["frame"]["registers"][name]["value"] for handoff in own]),
                size=10, mono=True)
            y += ROW
            if address == saved:
                picture.line(x - 8, y, x + LANE_WIDTH + 8, y, stroke=RED, width=1.5)
                picture.text(x + LANE_WIDTH + 12, y + 4, "saved sp", size=10.5, fill=RED)
            lowest = min(lowest, address)
        carries = frame["resume_address_carries"]
        notes = [(f"{frame['address']}: the stack pointer that the fiber's record keeps", RED),
                 (f"{frame['resume_register']}{', with ' + carries if carries else ''}: "
                  f"resumes at {frame['resume_address']}", GREY),
                 (f"in {frame['resumes_in']}", GREY)]
        for note, colour in notes:
            y += 15
            picture.text(x, y, note, size=10.5, fill=colour)
        y += 6
    if stack["range"]:
        y += 8
        bottom = int(stack["range"].split("-")[0], 16)
        draw_break(picture, x, y, LANE_WIDTH, 44,
                   f"{size_text(lowest - bottom)} free below, into which it grows", "#ffffff")
        y += 44
        boundary(bottom, "the bottom of the stack", INK, width=2, overhang=0)
    return y + 10


def svg(result, shown):
    """The run as a picture that reads on its own: the hand-offs in time,
    then where on each fiber's stack the switch saved its registers."""
    handoffs = result["handoffs"]
    fibers = list(stacks(handoffs))
    lanes = {fiber: 170 + index * (LANE_WIDTH + 80) for index, fiber in enumerate(fibers)}
    width = 200 + len(fibers) * (LANE_WIDTH + 80)
    picture = Picture()
    fiberdemo = result.get("fiberdemo", False)
    between = "two" if fiberdemo else len(fibers)
    picture.text(24, 34, f"A run of {'fiberdemo' if fiberdemo else shown} on {result['cpu']}: "
                 f"{len(handoffs)} hand-offs between {between} fibers", size=18, bold=True)
    picture.text(24, 54, f"{shown} under {result['under']}, standard input from /dev/null: "
                 f"{ending(result)}", size=11, fill=GREY)
    if fiberdemo:
        picture.text(24, 78, "The program's names are Czech: HLAVNIVLAKNO is the main fiber, "
                     "DRUHEVLAKNO the second fiber,", size=12)
        picture.text(24, 94, f"{ROUTINE} the second fiber's routine (the main fiber calls it "
                     "too), OPACNEVLAKNO the other fiber.", size=12)
    y = draw_timeline(picture, handoffs, lanes, 130, fiberdemo) + 44

    frames = [handoff["frame"] for handoff in handoffs if handoff["frame"]]
    picture.text(24, y, "2. Where each fiber's registers wait while it is suspended", size=14,
                 bold=True)
    if frames:
        switch = frames[0]
        lines = [f"SwitchToFiber ends in {switch['switch']} ({switch['source']}), which stores "
                 "the registers that the fiber gets back when it",
                 "resumes right below its stack pointer, in the order numbered, keeps the "
                 "stack pointer in the fiber's record and loads the other",
                 "fiber's. A fiber hands off from the same place each time, so its frame has "
                 "the same addresses at each of its hand-offs."]
    elif fiberdemo:
        lines = ["This build's switch keeps no fiber::SwitchFrame (a backend without a switch "
                 "of its own, such as ucontext): no frame is drawn."]
    else:
        lines = ["No frame is drawn: the layer's switch has no symbols here (a stripped "
                 "library), or keeps no fiber::SwitchFrame (a backend such as ucontext)."]
    for index, line in enumerate(lines):
        picture.text(24, y + 20 + 15 * index, line, size=11, fill=GREY)
    top = y + 30 + 15 * len(lines) + 10
    bottom = top + 240  # room for the axis's label
    for fiber, x in lanes.items():
        bottom = max(bottom, draw_stack(picture, fiber, handoffs, x, top))
    # Addresses rise upwards in every column, as the time runs down in part 1.
    axis = 104
    picture.line(axis, bottom - 20, axis, top + 24, width=1.5, marker="axis")
    picture.text(axis, top + 12, "address", size=12, anchor="middle", fill=GREY, bold=True)
    picture.text(axis - 10, (top + bottom) / 2, "higher addresses upwards", size=11,
                 anchor="middle", fill=GREY, rotate=-90)
    legend = bottom + 16
    for index, (fill, label) in enumerate(((USED, "in use"), (FLOAT, "floating-point control, "
                                           "stored only by a fiber with FIBER_FLAG_FLOAT_SWITCH"))):
        x = 24 + index * 110
        picture.rect(x, legend - 10, 14, 12, fill=fill, stroke=FRAME_LINE)
        picture.text(x + 20, legend, label, size=10.5, fill=GREY)
    picture.text(24, legend + 18, "A zigzag breaks a stretch that is not drawn to scale; each "
                 "row of a frame is one saved register, and the number in its circle", size=10.5,
                 fill=GREY)
    picture.text(24, legend + 32, "says when the switch stores it. Addresses and values "
                 "are hexadecimal.", size=10.5, fill=GREY)
    return picture.document(width, legend + 50)

