"""The protocol's stdout.

While the server runs, fd 1 points at stderr, so that nothing a skill or
its launcher prints reaches the client; the replies go out through a
private duplicate of the original stdout, each line in one locked write. A
server that is being stopped seals the wire: it waits for the line being
written, and no later line starts, so the client never reads half a reply.

A client that closes its end of the wire (a pipe whose reader is gone, a
socket closed, a terminal hung up) leaves no one to answer. A watcher then
ends the server at once with status 0, as the end of stdin does, idle or in
the middle of a pass (which a new server resumes: every write is
crash-safe), so that the working directory is free for a new server even
while the client keeps stdin open.
"""

from __future__ import annotations

import errno
import fcntl
import io
import logging
import os
import select
import threading
from collections.abc import Iterator
from contextlib import contextmanager

logger = logging.getLogger(__name__)

# What poll reports, unasked, for a descriptor whose other end is gone: the
# writing end of a pipe whose reader closed (POLLERR), a closed socket or a
# hung-up terminal (POLLHUP).
_READER_GONE = select.POLLERR | select.POLLHUP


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
                try:
                    while data:
                        data = data[os.write(self._fd, data) :]
                except BrokenPipeError:
                    # The reader is gone; poll does not tell it of every
                    # kind of wire (a socket shut down for reading).
                    end_unread()
        return len(text)

    def fileno(self) -> int:
        return self._fd

    def seal(self, seconds: float) -> None:
        """Waits up to `seconds` for the line being written, and lets no
        later one start. Past the wait, the client has stopped reading."""
        if self._turn.acquire(timeout=seconds):
            self._sealed = True
            self._turn.release()


@contextmanager
def claimed_stdout() -> Iterator[Wire]:
    """The wire over the original stdout, with fd 1 pointing at stderr
    (the null device when stderr is closed) until the block ends; within
    it, the server ends once the client closes its end of the wire."""
    wire_fd = fcntl.fcntl(1, fcntl.F_DUPFD_CLOEXEC, 3)
    try:
        stderr_or_null_device()
        os.dup2(2, 1)
        wire = Wire(wire_fd)
        with ended_when_unread(wire):
            yield wire
    finally:
        os.dup2(wire_fd, 1)
        os.close(wire_fd)


@contextmanager
def ended_when_unread(wire: Wire) -> Iterator[None]:
    """Within the block, a watcher thread ends the process with status 0
    once the reader of `wire` is gone."""
    stop_fd, stopping_fd = os.pipe2(os.O_CLOEXEC)
    watcher = threading.Thread(target=_watch, args=(wire, stop_fd), name="brenvik-mcp wire watcher", daemon=True)
    watcher.start()
    try:
        yield
    finally:
        os.close(stopping_fd)
        watcher.join()
        os.close(stop_fd)


def _watch(wire: Wire, stop_fd: int) -> None:
    poller = select.poll()
    poller.register(wire.fileno(), 0)
    poller.register(stop_fd, select.POLLIN)
    while True:
        events = dict(poller.poll())
        wire_events = events.get(wire.fileno(), 0)
        # Asked for nothing, the wire reports only the end of its reader,
        # or, closed, POLLNVAL: then serving is over.
        if stop_fd in events or wire_events & select.POLLNVAL:
            return
        if wire_events & _READER_GONE:
            end_unread()


def end_unread() -> None:
    logger.warning("The client closed the server's stdout: no answer can reach it, the server ends.")
    # The log's records go out first, as far as stderr takes them in a
    # moment (server_log.py).
    logging.shutdown()
    # Nothing to wind down, as on SIGTERM: no answer is lost that could
    # still arrive, and every write of the system is crash-safe.
    os._exit(0)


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
