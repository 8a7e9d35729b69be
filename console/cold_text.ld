/* The code that only a runtime error report runs, in an output section of
   its own after the program's code: the report's objects, libbacktrace, the
   demangler, and the unwinder that walks the stack. The kernel maps the
   pages of a file around each page a process touches, in windows of 64 KiB
   aligned to 64 KiB ("fault-around"); a normal run touches every window of
   the program's code. Aligned to such windows at both ends, this code shares
   none with the rest, and stays out of memory until a report needs it.
   Where the executable starts off such a boundary (i386's 0x08048000), the
   address moves by as much again: else this code follows the program's in
   the file as in memory, the kernel joins the two mappings into one, and
   maps pages around a touched one across the boundary. It is placement
   alone: the report calls the same code.

   The linker adds this to its own script (INSERT), once it has given the
   input sections to output sections, by these rules before its own. Only
   .text and .text.unlikely: the other .text.* sections of these objects are
   shared (i386's __x86.get_pc_thunk.*, one copy for the whole program). */
SECTIONS
{
  .text.cold ALIGN(0x10000) + (__executable_start & 0xffff) :
  {
    *libconsole.a:report.cpp.o(.text .text.unlikely)
    *libconsole.a:call_stack_posix.cpp.o(.text .text.unlikely)
    *libconsole.a:routine_name.cpp.o(.text .text.unlikely)
    *libconsole.a:run_on_stack.S.o(.text)
    *libbacktrace.a:*(.text .text.unlikely)
    *libstdc++.a:cp-demangle.o(.text .text.unlikely)
    /* The unwinder itself and the C personality routine; not the frame
       registry beside them (unwind-dw2-fde-dip.o), with which a static
       executable registers its frames at every start. */
    *libgcc_eh.a:unwind-dw2.o(.text .text.unlikely)
    *libgcc_eh.a:unwind-c.o(.text .text.unlikely)
    /* 32-bit Arm's unwinder, the EHABI's, in place of DWARF's: the walk,
       its entry points in assembly, and the personality routines that it
       calls to unwind each frame. It has no frame registry: the C library
       finds the exception tables when asked. */
    *libgcc_eh.a:unwind-arm.o(.text .text.unlikely)
    *libgcc_eh.a:libunwind.o(.text)
    *libgcc_eh.a:pr-support.o(.text .text.unlikely)
  }
  . = ALIGN(0x10000) + (__executable_start & 0xffff);
}
INSERT AFTER .text;
