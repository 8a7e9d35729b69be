"""What the command's modules share: the repository's names, the error that
the tool explains, and the end of a process with all it started."""

import os
import signal
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent.parent
DEFAULT_PROGRAM = "build/default/fiberdemo"
BUILD_COMMAND = "cmake --workflow --preset default"
ROUTINE = "PROCEDURADRUHEHOVLAKNA"


class TraceError(Exception):
    """A failure that the tool explains, with its fix, in one message."""



def kill_session(session):
    """Ends a process and everything it started: gdb and its debuggee share
    gdb's session, although gdb gives the debuggee a process group of its
    own."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            # The session id is field 6; the name in field 2 may hold spaces.
            stat = (entry / "stat").read_text(encoding="utf-8")
            if int(stat.rsplit(")", 1)[1].split()[3]) == session:
                os.kill(int(entry.name), signal.SIGKILL)
        except (OSError, IndexError, ValueError):
            continue

