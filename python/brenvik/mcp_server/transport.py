"""The stdio transport, with a bound on one message.

The SDK's stdio reader takes one JSON-RPC message per line and would hold a
line of any length in memory. Here stdin is read in chunks instead: a line
longer than MAX_MESSAGE_BYTES is never held whole. Its head is kept (it
names the request's id), the rest is read and dropped up to the newline, and
the request is answered with a JSON-RPC error naming the limit; the next
line is served as usual.
"""

from __future__ import annotations

import fcntl
import json
import logging
import os
from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager, contextmanager
from typing import Any, BinaryIO

import anyio
import anyio.to_thread
import mcp_types as types
from mcp.server.stdio import stdio_server
from mcp.shared.message import SessionMessage

logger = logging.getLogger(__name__)

# One message on the wire: far above the largest real request (a payload of
# tens of thousands of cases).
MAX_MESSAGE_BYTES = 16 * 1024 * 1024

_CHUNK_BYTES = 64 * 1024
# How much of a refused message is kept to find its id in.
_HEAD_BYTES = 64 * 1024


class BoundedLines:
    """stdin as the SDK's reader iterates it (one decoded line per message),
    holding at most MAX_MESSAGE_BYTES of one line plus one chunk."""

    def __init__(self, source: BinaryIO, limit: int = MAX_MESSAGE_BYTES) -> None:
        self._source = source
        self._limit = limit
        self._pending = bytearray()
        self._write_stream: Any = None
        self._ready = anyio.Event()

    def answer_with(self, write_stream: Any) -> None:
        """Where refusals go: the transport's own write stream."""
        self._write_stream = write_stream
        self._ready.set()

    def __aiter__(self) -> BoundedLines:
        return self

    async def __anext__(self) -> str:
        scanned = 0  # the pending bytes already known to hold no newline
        while True:
            end = self._pending.find(b"\n", scanned)
            if end > self._limit or (end < 0 and len(self._pending) > self._limit):
                await self._refuse_oversized()
                scanned = 0
                continue
            if end >= 0:
                line = bytes(self._pending[: end + 1])
                del self._pending[: end + 1]
                return _decoded(line)
            scanned = len(self._pending)
            chunk = await self._read()
            if not chunk:
                if not self._pending:
                    raise StopAsyncIteration
                line = bytes(self._pending)
                self._pending.clear()
                return _decoded(line)
            self._pending += chunk

    async def _read(self) -> bytes:
        # Like the SDK's own reads, not abandoned on cancellation.
        return await anyio.to_thread.run_sync(self._source.read1, _CHUNK_BYTES)

    async def _refuse_oversized(self) -> None:
        head = bytes(self._pending[:_HEAD_BYTES])
        end = self._pending.find(b"\n")
        if end >= 0:
            size = end
            del self._pending[: end + 1]
        else:
            size = len(self._pending)
            self._pending.clear()
            size += await self._drop_rest_of_line()
        logger.warning("Refused a message of %d bytes: more than MAX_MESSAGE_BYTES (%d).", size, self._limit)
        await self._ready.wait()
        error = types.JSONRPCError(
            jsonrpc="2.0",
            id=request_id(head),
            error=types.ErrorData(
                code=types.INVALID_REQUEST,
                message=f"The message of {size} bytes was refused unread: one message may hold at most "
                f"{self._limit} bytes (MAX_MESSAGE_BYTES).",
            ),
        )
        await self._write_stream.send(SessionMessage(error))

    async def _drop_rest_of_line(self) -> int:
        """Reads up to the next newline, keeping only what follows it; the
        number of bytes dropped."""
        dropped = 0
        while chunk := await self._read():
            end = chunk.find(b"\n")
            if end >= 0:
                self._pending += chunk[end + 1 :]
                return dropped + end
            dropped += len(chunk)
        return dropped


def _decoded(line: bytes) -> str:
    # As the SDK decodes the wire.
    return line.decode("utf-8", errors="replace")


def request_id(head: bytes) -> int | str | None:
    """The `id` of the JSON object whose text begins with `head`, when it
    stands among the members that `head` holds whole; else None (JSON-RPC's
    answer to a request whose id cannot be told). It never raises: a member
    nested too deeply for the decoder's recursion ends the search too."""
    text = head.decode("utf-8", errors="replace")
    decoder = json.JSONDecoder()
    position = _skip_blanks(text, 0)
    if not text.startswith("{", position):
        return None
    position += 1
    try:
        while True:
            position = _skip_blanks(text, position)
            key, position = decoder.raw_decode(text, position)
            position = _skip_blanks(text, position)
            if not text.startswith(":", position):
                return None
            value, position = decoder.raw_decode(text, _skip_blanks(text, position + 1))
            if key == "id":
                valid = isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool))
                return value if valid else None
            position = _skip_blanks(text, position)
            if not text.startswith(",", position):
                return None
            position += 1
    except (ValueError, RecursionError):
        return None


def _skip_blanks(text: str, position: int) -> int:
    while position < len(text) and text[position] in " \t\r\n":
        position += 1
    return position


@contextmanager
def claimed_stdin() -> Iterator[BinaryIO]:
    """The original stdin, read from a private duplicate, with fd 0 pointing
    at the null device until the block ends: skills and their children read
    EOF, never the protocol. The duplicate stays open (a reader thread may
    still block on it), so its number is never reused under that thread."""
    private_fd = fcntl.fcntl(0, fcntl.F_DUPFD_CLOEXEC, 3)
    null_fd = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.dup2(null_fd, 0)
    finally:
        os.close(null_fd)
    try:
        yield os.fdopen(private_fd, "rb", closefd=False)
    finally:
        os.dup2(private_fd, 0)


@asynccontextmanager
async def bounded_stdio_server(stdout: Any) -> AsyncIterator[tuple[Any, Any]]:
    """The SDK's stdio_server over stdin read as BoundedLines, answering on
    `stdout`."""
    with claimed_stdin() as source:
        lines = BoundedLines(source)
        async with stdio_server(stdin=lines, stdout=stdout) as (read_stream, write_stream):
            lines.answer_with(write_stream)
            yield read_stream, write_stream
