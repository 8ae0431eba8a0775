"""`brenvik-mcp` as a plain child process spoken to one JSON-RPC line at a
time, for the tests that stop it: its pid and exit status are at hand, a
request can be left unanswered while the test acts, and every byte it wrote
to stdout can be checked after it ended.

`call_tool` answers as the mcp package's client does, so the conversation
helpers of tests/server/helpers.py take a `ServedProcess` as their client.
"""

from __future__ import annotations

import fcntl
import itertools
import json
import os
import signal
import struct
import sys
import termios
from pathlib import Path
from typing import Any

import anyio
import mcp_types as types

from tests.helpers import PROMPT_SECONDS, REPO_ROOT, loader_environment_with_repository, read_json, wait_until
from tests.server.helpers import FAST_SERVER_ENV, SERVER_COMMAND, expect_ok, read_for_build
from tests.travenor import quick_agent

# The server of tests/server/held_server.py: the quick agent with held runs.
HELD_SERVER = (sys.executable, "-m", "tests.server.held_server")
ANSWER_SECONDS = PROMPT_SECONDS
# The capacity of the server's stdout pipe: far less than a large reply.
PIPE_BYTES = 1 << 16


class ServedProcess:
    """A running server over `work_dir`; `async with` starts it, runs the
    initialization handshake and kills whatever is left of it at the end."""

    def __init__(self, work_dir: Path, log: Path, *, command: tuple[str, ...] = (SERVER_COMMAND,), **env: str):
        self.argv = [*command, "--work-dir", str(work_dir)]
        inherited = {name: os.environ[name] for name in ("PATH", "HOME") if name in os.environ}
        # The modules this process loaded (in the sanitizer job, the
        # sanitized ones), and the repository for the held server.
        self.env = {**inherited, **loader_environment_with_repository(), **FAST_SERVER_ENV, **env}
        self.log = log
        self._ids = itertools.count(1)

    async def __aenter__(self) -> ServedProcess:
        # The test's own pipe for the server's stdout: read by hand, so what
        # the server has written and nobody read yet is there to count.
        self._stdout: int | None
        self._stdout, server_stdout = os.pipe()
        os.set_blocking(self._stdout, False)
        fcntl.fcntl(self._stdout, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        try:
            with self.log.open("ab") as stderr:
                self.process = await anyio.open_process(
                    self.argv, env=self.env, cwd=REPO_ROOT, stdout=server_stdout, stderr=stderr
                )
        finally:
            os.close(server_stdout)
        self._unread = bytearray()
        try:
            await self.request(
                "initialize",
                {
                    "protocolVersion": types.LATEST_PROTOCOL_VERSION,
                    "capabilities": {},
                    "clientInfo": {"name": "tests", "version": "0"},
                },
            )
            await self.send("notifications/initialized")
        except BaseException:
            await self.__aexit__()
            raise
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        if self.process.returncode is None:
            self.process.kill()
        with anyio.CancelScope(shield=True):
            await self.process.wait()
            await self.process.aclose()
        self.close_stdout()

    def close_stdout(self) -> None:
        """Closes the test's end of the server's stdout: no reader is left."""
        if self._stdout is not None:
            os.close(self._stdout)
            self._stdout = None

    @property
    def pid(self) -> int:
        return self.process.pid

    async def send(
        self, method: str, params: dict[str, Any] | None = None, *, request: bool = False, compact: bool = False
    ) -> int | None:
        """Writes one message, `compact` with no blank after a separator; a
        request gets an id, which is returned."""
        message: dict[str, Any] = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        if request:
            message["id"] = next(self._ids)
        text = json.dumps(message, separators=(",", ":") if compact else None)
        await self.process.stdin.send((text + "\n").encode())
        return message.get("id")

    async def request(self, method: str, params: dict[str, Any]) -> dict[str, Any]:
        ident = await self.send(method, params, request=True)
        with anyio.fail_after(ANSWER_SECONDS):
            while True:
                message = json.loads(await self._line())
                if message.get("id") == ident:
                    assert "error" not in message, message
                    return message["result"]

    async def receive(self) -> dict[str, Any]:
        """The next line the server writes, read as JSON."""
        with anyio.fail_after(ANSWER_SECONDS):
            return json.loads(await self._line())

    async def _line(self) -> bytes:
        while b"\n" not in self._unread:
            chunk = await self._read()
            assert chunk, f"the server's stdout ended within a line: {bytes(self._unread)[:200]!r}"
            self._unread += chunk
        line, _, rest = bytes(self._unread).partition(b"\n")
        self._unread = bytearray(rest)
        return line

    async def _read(self) -> bytes:
        """The next bytes of the server's stdout; empty at its end."""
        while True:
            try:
                return os.read(self._stdout, 1 << 16)
            except BlockingIOError:
                await anyio.wait_readable(self._stdout)

    async def call_tool(self, name: str, arguments: dict[str, Any]) -> types.CallToolResult:
        result = await self.request("tools/call", {"name": name, "arguments": arguments})
        return types.CallToolResult.model_validate(result)

    def stop(self, signum: signal.Signals) -> None:
        self.process.send_signal(signum)

    async def exit_status(self, seconds: float) -> int | None:
        """The status the process ended with, or None when it did not end
        within `seconds`."""
        with anyio.move_on_after(seconds):
            return await self.process.wait()
        return None

    def stdout_is_full(self) -> bool:
        """Whether the server's stdout pipe holds all it can: a writer of a
        longer line waits in the middle of it."""
        pending = struct.unpack("i", fcntl.ioctl(self._stdout, termios.FIONREAD, b"\0" * 4))[0]
        return pending >= fcntl.fcntl(self._stdout, fcntl.F_GETPIPE_SZ)

    async def rest_of_stdout(self, seconds: float) -> bytes:
        """What the server wrote to stdout that was not read yet, up to its
        end, which must come within `seconds`."""
        rest = self._unread
        with anyio.fail_after(seconds):
            while chunk := await self._read():
                rest += chunk
        return bytes(rest)


async def start_held_sweep(server: ServedProcess, work_dir: Path) -> dict[str, Any]:
    """Builds the quick agent's solve sweep and starts its pass, whose
    answer is left unread: returns the build's answer once the pass waits on
    the held shape run."""
    request = quick_agent.sweep_request(2)
    await read_for_build(server, quick_agent.AGENT, quick_agent.SOLVE)
    built = await expect_ok(server, "verify_workflow", request)
    await server.send("tools/call", {"name": "run_workflow", "arguments": built["run_arguments"]}, request=True)
    assert await anyio.to_thread.run_sync(wait_until, lambda: waits_on_a_run(work_dir), 30.0)
    return built


def waits_on_a_run(work_dir: Path) -> bool:
    """Whether a run has started and the active workflow's next step is its monitor."""
    state = read_json(work_dir / "agent_state.json")
    active = state["workflows"].get(state["active_workflow_id"])
    started = any("started" in log.read_text() for log in work_dir.glob("*/log_run.txt"))
    return started and active is not None and active["expected_tool_call"]["tool"] == "monitor_run"
