"""The protocol's stdout.

While the server runs, fd 1 points at stderr, so that nothing a skill or
its launcher prints reaches the client; the replies go out through a
private duplicate of the original stdout, each line in one locked write. A
server that is being stopped seals the wire: it waits for the line being
written, and no later line starts, so the client never reads half a reply.
"""

from __future__ import annotations

import errno
import fcntl
import io
import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager


class Wire(io.TextIOBase):
    """The text stream of the replies, over the descriptor `fd`."""

    def __init__(self, fd: int) -> None:
        super().__init__()
        self._fd = fd
        self._turn = threading.Lock()
        self._sealed = False

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        data = memoryview(text.encode("utf-8"))
        with self._turn:
            if not self._sealed:
                while data:
                    data = data[os.write(self._fd, data):]
        return len(text)

    def seal(self, seconds: float) -> None:
        """Waits up to `seconds` for the line being written, and lets no
        later one start. Past the wait, the client has stopped reading."""
        if self._turn.acquire(timeout=seconds):
            self._sealed = True
            self._turn.release()


@contextmanager
def claimed_stdout() -> Iterator[Wire]:
    """The wire over the original stdout, with fd 1 pointing at stderr
    (the null device when stderr is closed) until the block ends."""
    wire_fd = fcntl.fcntl(1, fcntl.F_DUPFD_CLOEXEC, 3)
    try:
        stderr_or_null_device()
        os.dup2(2, 1)
        yield Wire(wire_fd)
    finally:
        os.dup2(wire_fd, 1)
        os.close(wire_fd)


def stderr_or_null_device() -> None:
    """Opens the null device as fd 2 when stderr is closed (`2>&-`): left
    free, fd 2 would go to the next file the server opens, and whatever is
    written to stderr, by the interpreter or a child, would land in it."""
    try:
        os.fstat(2)
        return
    except OSError as error:
        if error.errno != errno.EBADF:
            raise
    null_fd = os.open(os.devnull, os.O_WRONLY)
    if null_fd == 2:
        os.set_inheritable(2, True)
    else:
        os.dup2(null_fd, 2)
        os.close(null_fd)
