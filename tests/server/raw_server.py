"""`brenvik-mcp` as a plain subprocess spoken to one line at a time, for the
tests of what reaches the wire: lines of any shape go in as they are, and
every answer is read with a time limit, so a line the server leaves
unanswered fails the test instead of stalling it."""

from __future__ import annotations

import json
import os
import select
import subprocess
import time
from pathlib import Path
from typing import Any

import mcp_types as types

from tests.helpers import PROMPT_SECONDS, loader_environment_with_repository
from tests.server.helpers import FAST_SERVER_ENV, SERVER_COMMAND

ANSWER_SECONDS = PROMPT_SECONDS

# The handshake that opens every conversation of these tests.
INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 0,
    "method": "initialize",
    "params": {
        "protocolVersion": types.LATEST_PROTOCOL_VERSION,
        "capabilities": {},
        "clientInfo": {"name": "tests", "version": "1"},
    },
}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


class RawServer:
    """`brenvik-mcp` as a subprocess spoken to line by line, its log in a
    file (or written to a descriptor the test holds, such as a pipe);
    `command` may be a server of the tests' own (held_server.py)."""

    def __init__(
        self, work_dir: Path, log: Path | int, *, command: tuple[str, ...] = (SERVER_COMMAND,), **env: str
    ) -> None:
        self._log = open(log, "wb", closefd=not isinstance(log, int))
        self.process = subprocess.Popen(
            [*command, "--work-dir", str(work_dir)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._log,
            env={**os.environ, **loader_environment_with_repository(), **FAST_SERVER_ENV, **env},
        )
        self._unread = b""
        self.send(INITIALIZE)
        assert "result" in self.receive()
        self.send(INITIALIZED)

    def send(self, message: dict[str, Any] | bytes) -> None:
        line = message if isinstance(message, bytes) else json.dumps(message).encode()
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()

    def receive(self, seconds: float = ANSWER_SECONDS) -> dict[str, Any]:
        """The next line the server writes, read as JSON."""
        return json.loads(self.receive_line(seconds))

    def receive_line(self, seconds: float = ANSWER_SECONDS) -> bytes:
        """The next line the server writes, as it wrote it."""
        deadline = time.monotonic() + seconds
        stdout = self.process.stdout.fileno()
        while b"\n" not in self._unread:
            ready, _, _ = select.select([stdout], [], [], max(deadline - time.monotonic(), 0))
            assert ready, f"the server wrote no answer within {seconds} s"
            chunk = os.read(stdout, 1 << 16)
            assert chunk, f"the server's stdout ended within a line: {self._unread[:200]!r}"
            self._unread += chunk
        line, _, self._unread = self._unread.partition(b"\n")
        return line

    def call_tool(self, request: int, name: str, arguments: dict[str, Any]) -> dict[str, Any]:
        self.send(
            {"jsonrpc": "2.0", "id": request, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
        )
        return self.receive()

    def close(self) -> int:
        self.process.stdin.close()
        code = self.process.wait(timeout=30)
        self.process.stdout.close()
        self._log.close()
        return code
