"""tools/trace-switches: every hand-off between the fibers of a run, traced
under gdb, of fiberdemo or of any program that uses the fiber layer.

The command (command.py) finds the program and what runs it (elf.py, and
emulation.py for another CPU's under qemu-user), runs gdb on it
(session.py), which loads in_gdb.py and calls trace_in_gdb, and prints
what that found as a table (table.py) or JSON, and draws it as SVG
(picture.py). Only the standard library is used, and gdb's Python API
inside gdb.
"""
