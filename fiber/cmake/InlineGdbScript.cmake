# write_inline_gdb_script(OUTPUT FIBERS FIBERFRAMES): writes the script that
# the fiber layer inlines into the .debug_gdb_scripts section of every
# program linked with it (fiber/src/gdb_script.h): gdb's name of the script
# on its first line, then Python that loads the extension, fiber/gdb/
# fibers.py, and fiberframes.py, which it imports, from their text. Each
# text is inlined as hex, which no quote or NUL byte in it can break: gdb
# ends the script at the first NUL byte. The file is rewritten only where it
# changed, so that the library is not rebuilt for nothing.
function(write_inline_gdb_script output fibers fiberframes)
  file(READ ${fiberframes} fiberframes_hex HEX)
  file(READ ${fibers} fibers_hex HEX)
  file(WRITE ${output}.new "gdb.inlined-script.fiber-layer
# The fiber layer's gdb extension, fiber/gdb/fibers.py, and fiberframes.py,
# which it imports, as the layer was built with them.
import sys
import types


def _load(name, text):
    module = types.ModuleType(name)
    sys.modules[name] = module
    exec(compile(bytes.fromhex(text).decode(), f\"<inlined {name}.py>\", \"exec\"),
         module.__dict__)


_load(\"fiberframes\", \"${fiberframes_hex}\")
_load(\"fibers\", \"${fibers_hex}\")
del _load
")
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.new)
endfunction()
