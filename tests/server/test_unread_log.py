"""The server never waits on its own log: a host that pipes its stderr and
never reads it gets every answer all the same, however much the server logs.
What stderr cannot take is dropped, and the log says how many records, in
their place, once it is read again."""

from __future__ import annotations

import os
import re
import select
import time

from tests.helpers import PROMPT_SECONDS
from tests.server.raw_server import RawServer

# Each is answered with a parse error and logged as a warning of some 150
# bytes: far more than a pipe holds (64 KiB) and the server queues (1 MiB).
MALFORMED_LINES = 10_000
# Written this many at a time, then their answers read.
BATCH = 100
MALFORMED = b"{not json"
LOGGED = "Answered a malformed message with error -32700"
DROPPED = re.compile(r"brenvik-mcp: WARNING (\d+) log records were dropped here")


def read_log_until(fd: int, log: bytearray, done) -> None:
    """Reads the server's stderr into `log` until `done(log text)`."""
    deadline = time.monotonic() + PROMPT_SECONDS
    while not done(log.decode(errors="replace")):
        ready, _, _ = select.select([fd], [], [], max(deadline - time.monotonic(), 0))
        assert ready, f"the log never said it: {log[-500:]!r}"
        log += os.read(fd, 1 << 16)


def accounted(text: str) -> int:
    """The malformed lines the log tells of: each logged, or counted among
    those dropped."""
    return text.count(LOGGED) + sum(int(count) for count in DROPPED.findall(text))


def test_a_log_no_one_reads_never_holds_an_answer_back(tmp_path, work_dir):
    unread, log_end = os.pipe()
    server = RawServer(work_dir, log_end)
    os.close(log_end)
    try:
        for _ in range(MALFORMED_LINES // BATCH):
            server.process.stdin.write((MALFORMED + b"\n") * BATCH)
            server.process.stdin.flush()
            for _ in range(BATCH):
                assert server.receive()["error"]["code"] == -32700
        server.send({"jsonrpc": "2.0", "id": "ping", "method": "ping"})
        assert server.receive() == {"jsonrpc": "2.0", "id": "ping", "result": {}}

        # Read again, the log tells of every line, those dropped counted.
        log = bytearray()
        server.send(MALFORMED)
        assert server.receive()["error"]["code"] == -32700
        read_log_until(unread, log, lambda text: accounted(text) >= MALFORMED_LINES + 1)
        assert accounted(log.decode()) == MALFORMED_LINES + 1
        assert DROPPED.search(log.decode()), "nothing was dropped: the test's log fit the pipe"
        assert server.close() == 0
    finally:
        os.close(unread)
        if server.process.poll() is None:
            server.process.kill()
