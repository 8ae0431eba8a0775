"""Why a run failed, as its log tells: the line a failed review names."""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import NamedTuple

# A compute module's report of a case it could not compute:
# "<skill name>: error: <reason>".
ERROR_TAG = "error: "
TRACEBACK = "Traceback (most recent call last):"
# The log grows with every run of the case; its end is enough.
TAIL_BYTES = 64 * 1024
MAX_ERROR_CHARS = 200
# What a log that is no regular file is, as the note names it.
KINDS = {
    stat.S_IFDIR: "a directory",
    stat.S_IFIFO: "a FIFO",
    stat.S_IFSOCK: "a socket",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
}


def error_line(skill_name: str, reason: object) -> str:
    return f"{skill_name}: {ERROR_TAG}{reason}"


class NotRegularFile(OSError):
    """The log is no regular file; it is not read."""

    def __init__(self, mode: int) -> None:
        self.kind = KINDS.get(stat.S_IFMT(mode), "of an unknown kind")
        super().__init__(f"not a regular file ({self.kind})")


def read_regular(path: Path, size: int, *, tail: bool = False) -> tuple[bytes, bool]:
    """At most ``size`` bytes of the regular file ``path``, its head (or, with
    ``tail``, its end), and whether that was all of it; NotRegularFile when
    it is something else, OSError when it cannot be read.

    Only a regular file is opened for reading: opening a FIFO waits for a
    writer, and a device (a link to /dev/zero) never ends. The open does not
    block either, should the file be replaced by a FIFO meanwhile; what it
    opened is checked again."""
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        raise NotRegularFile(mode)
    opened = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        info = os.fstat(opened)
        if not stat.S_ISREG(info.st_mode):
            raise NotRegularFile(info.st_mode)
        start = max(0, info.st_size - size) if tail else 0
        return os.pread(opened, size, start), info.st_size <= size
    finally:
        os.close(opened)


def read_tail(path: Path) -> str:
    """The last ``TAIL_BYTES`` of the regular file ``path`` from a line
    start (see read_regular)."""
    data, whole = read_regular(path, TAIL_BYTES, tail=True)
    if not whole:
        data = data.partition(b"\n")[2]
    return data.decode("utf-8", errors="replace")


def last_error(text: str, skill_name: str, started: str, ending: str) -> str | None:
    """The reason the latest run in the log ``text`` failed, shortened:
    the last error its compute module reported or the last line of an
    uncaught exception's traceback, else its last line that is not the
    module's own report (a launcher's or the shell's) nor the run script's
    word on ending what the commands left running (lines that begin with
    ``ending``). ``started`` ends the line the run script writes first; what
    comes before that line belongs to earlier runs. None when the run wrote
    nothing."""
    lines = latest_run(text, started)
    own = f"{skill_name}: "
    error = _reported_error(lines, own)
    if error is None:
        others = [line for line in lines if line.strip() and not line.startswith((own, ending))]
        error = others[-1] if others else None
    if error is None:
        return None
    error = error.strip()
    return error if len(error) <= MAX_ERROR_CHARS else error[: MAX_ERROR_CHARS - 3].rstrip() + "..."


def latest_run(text: str, started: str) -> list[str]:
    """The lines of the log ``text`` after the last one that ends with
    ``started`` (all of them when none does)."""
    lines = text.splitlines()
    starts = [index for index, line in enumerate(lines) if line.rstrip().endswith(started)]
    return lines[starts[-1] + 1 :] if starts else lines


class Ending(NamedTuple):
    """A process the run script asked to end: its id, its command name (empty
    where it was not read) and what the script last said of it, past
    ``ending``."""

    pid: int
    name: str
    said: str


def endings(text: str, started: str, ending: str) -> list[Ending]:
    """The processes the latest run's script asked to end, as its lines that
    begin with ``ending`` (e.g. "Allrun.sh: ending process 4242 (`sleep`),
    ...") tell, each with the last line of it, in the order first named."""
    found: dict[int, Ending] = {}
    for line in latest_run(text, started):
        if not line.startswith(ending):
            continue
        said = line[len(ending) :]
        pid = said.split(None, 1)[0].rstrip(",") if said.strip() else ""
        if not pid.isdigit():
            continue
        name = said.partition("(`")[2].partition("`)")[0] if said.startswith(f"{pid} (`") else ""
        found[int(pid)] = Ending(int(pid), name, said)
    return list(found.values())


def _reported_error(lines: list[str], own: str) -> str | None:
    """The last error the module (whose lines start with ``own``) reported,
    or the exception line that ends the last traceback, whichever comes
    later."""
    error = None
    in_traceback = False
    for line in lines:
        if line.startswith(TRACEBACK):
            in_traceback = True
        elif in_traceback:
            # Frames are indented; the exception's own line is not.
            if line.strip() and not line[0].isspace():
                error, in_traceback = line, False
        elif line.startswith(own + ERROR_TAG):
            error = line[len(own + ERROR_TAG) :]
    return error
