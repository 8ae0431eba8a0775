"""The server's log on stderr, which the server never waits for.

A host may pipe the server's stderr and never read it: once the pipe is
full, a write blocks, and a log line written on the event loop (the warning
of a malformed line, the traceback of a failed call) would hold back every
answer after it. So a record is only queued here, and a thread of its own
writes the queue out; what the queue holds is bounded (MAX_QUEUED_BYTES),
and a record that finds it full is dropped and counted. The count takes the
dropped records' place in the log, one line said once the writes before it
have gone through: "brenvik-mcp: WARNING 431 log records were dropped here:
stderr took no more (no one read it)". At the end, the process waits for
the queue at most LOG_GRACE_SECONDS.
"""

from __future__ import annotations

import logging
import os
import threading
import time
from collections import deque

# Some thousands of ordinary records, or a few long tracebacks.
MAX_QUEUED_BYTES = 1 << 20
# How long the end of the process waits for the records queued.
LOG_GRACE_SECONDS = 1.0


class _Dropped:
    """Records dropped one after another, counted in their place."""

    def __init__(self) -> None:
        self.count = 0

    def line(self) -> bytes:
        return (
            f"brenvik-mcp: WARNING {self.count} log records were dropped here: stderr took no more (no one read it)\n"
        ).encode()


class QueuedLog(logging.Handler):
    """Writes each record it is given to descriptor `fd`, from a thread of
    its own; `emit` never waits for the descriptor."""

    def __init__(self, fd: int = 2) -> None:
        super().__init__()
        self._fd = fd
        self._changed = threading.Condition()
        self._queued: deque[bytes | _Dropped] = deque()
        self._queued_bytes = 0
        self._writing = False
        threading.Thread(target=self._write_out, name="brenvik-mcp log", daemon=True).start()

    def emit(self, record: logging.LogRecord) -> None:
        try:
            line = (self.format(record) + "\n").encode("utf-8", errors="replace")
        except Exception:
            self.handleError(record)
            return
        with self._changed:
            if self._queued_bytes + len(line) <= MAX_QUEUED_BYTES:
                self._queued.append(line)
                self._queued_bytes += len(line)
            elif self._queued and isinstance(self._queued[-1], _Dropped):
                self._queued[-1].count += 1
            else:
                self._queued.append(_Dropped())
                self._queued[-1].count += 1
            self._changed.notify_all()

    def flush(self) -> None:
        """Waits for the records queued so far, LOG_GRACE_SECONDS at most."""
        deadline = time.monotonic() + LOG_GRACE_SECONDS
        with self._changed:
            while self._queued or self._writing:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._changed.wait(left)

    def _write_out(self) -> None:
        while True:
            with self._changed:
                while not self._queued:
                    self._changed.wait()
                item = self._queued.popleft()
                if isinstance(item, bytes):
                    self._queued_bytes -= len(item)
                self._writing = True
            try:
                _write_all(self._fd, item if isinstance(item, bytes) else item.line())
            finally:
                with self._changed:
                    self._writing = False
                    self._changed.notify_all()


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view) :]
    except OSError:
        # stderr closed or gone: nothing can be said there.
        pass
