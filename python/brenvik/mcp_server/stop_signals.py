"""SIGINT and SIGTERM end the server at once, idle or mid-pass.

Every write of the system is crash-safe and a pass cut anywhere resumes
from the files, so there is nothing to wind down: no pass runs on, and no
waiting monitor keeps the process alive. The handler lets the reply line
being written go out whole, then dies by the signal, the status expected
of a process the signal stopped (130 or 143 in a shell).

Python runs signal handlers on the main thread only, never on the worker
thread of a pass; the main thread runs the event loop, whose wait a
process-directed signal interrupts. The handler never returns, so where it
breaks in does not matter.
"""

from __future__ import annotations

import os
import signal
from collections.abc import Iterator
from contextlib import contextmanager

from brenvik.mcp_server.wire import Wire

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# Ample for a reply a reading client takes in; a client that stopped
# reading gets the line cut.
LINE_GRACE_SECONDS = 1.0


@contextmanager
def stopped_by_signals(wire: Wire) -> Iterator[None]:
    """Within the block, SIGINT and SIGTERM seal `wire` and end the process;
    one ignored at start (SIGINT in a background job of a non-interactive
    shell) stays ignored, as its starter asked."""

    def stop(signum: int, frame: object) -> None:
        wire.seal(LINE_GRACE_SECONDS)
        die_by(signum)

    previous = {
        signum: signal.signal(signum, stop) for signum in STOP_SIGNALS if signal.getsignal(signum) is not signal.SIG_IGN
    }
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def die_by(signum: int) -> None:
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    # Not reached while the signal's default action ends the process.
    os._exit(128 + signum)
