// The gdb extension of the fiber layer, fiber/gdb/fibers.py, inlined into
// the .debug_gdb_scripts section of the object that includes this header,
// api.cpp, which every program that uses the layer links: gdb loads it
// with the program where its auto-load safe path allows (see the README).
// The whole script, not the name of a file, so that the library serves the
// same wherever it is installed and whatever links it, and a core dump
// debugged on another machine finds it too.
//
// An entry of the section is a kind byte, 4 for a Python script given
// inline, the script's name on its first line, then the script, ended with
// a NUL byte (fiber/cmake/InlineGdbScript.cmake writes the name and the
// script). The flags "MS" (mergeable strings of 1-byte characters) let the
// linker keep one copy where several objects hold the same entry. The
// section is not loaded with the program: it costs it no memory.
#pragma once

#ifndef FIBER_GDB_SCRIPT
#error "FIBER_GDB_SCRIPT names the inline script that the build writes"
#endif

// % rather than @ for the section's type: @ starts a comment on 32-bit Arm.
asm(R"(
    .pushsection ".debug_gdb_scripts", "MS", %progbits, 1
    .byte 4
    .incbin ")" FIBER_GDB_SCRIPT R"("
    .byte 0
    .popsection
)");
