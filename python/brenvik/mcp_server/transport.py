"""The stdio transport, with a bound on one message and an answer to every
line.

The SDK's stdio reader takes one JSON-RPC message per line and would hold a
line of any length in memory. Here stdin is read in chunks instead: a line
longer than MAX_MESSAGE_BYTES is never held whole. Its head is kept (it
names the request's id, or shows a response of the client's), the rest is
read and dropped up to the newline, and a request is answered with a
JSON-RPC error naming the limit; the next line is served as usual. A line
that the SDK would drop unanswered (no JSON, or no request it can read) is
answered here too (wire_errors.py), and not passed on; it is judged in a
worker thread, so that the event loop goes on writing the answers of the
calls in progress however long a line of many megabytes takes. At the end
of the input, the SDK's streams end only once every request passed on has
been answered (open_requests.py).
"""

from __future__ import annotations

import fcntl
import logging
import os
from collections.abc import AsyncIterator, Callable, Iterator
from contextlib import asynccontextmanager, contextmanager
from typing import Any, BinaryIO

import anyio
import anyio.to_thread
from mcp.server.stdio import stdio_server
from mcp.shared.message import SessionMessage

from brenvik.mcp_server.open_requests import OpenRequests
from brenvik.mcp_server.wire_errors import WireError, malformed_line_error, oversized_error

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

    def __init__(
        self, source: BinaryIO, limit: int = MAX_MESSAGE_BYTES, refused: Callable[[], None] | None = None
    ) -> None:
        self._source = source
        self._limit = limit
        # Told of each request answered here, which never reaches the SDK.
        self._refused = refused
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
        while True:
            line = await self._next_line()
            if line is None:
                raise StopAsyncIteration
            text = _decoded(line)
            error = await anyio.to_thread.run_sync(malformed_line_error, text)
            if error is None:
                return text
            logger.warning("Answered a malformed message with error %d: %s", error.error.code, error.error.message)
            await self._answer(error)

    async def _next_line(self) -> bytes | None:
        """The next line within the limit, newline included (the last one
        may lack it); None at the end of the input."""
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
                return line
            scanned = len(self._pending)
            chunk = await self._read()
            if not chunk:
                if not self._pending:
                    return None
                line = bytes(self._pending)
                self._pending.clear()
                return line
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
        error = oversized_error(head, size, self._limit)
        if error is None:
            logger.warning(
                "Dropped a response of %d bytes unread: more than MAX_MESSAGE_BYTES (%d).", size, self._limit
            )
            return
        logger.warning("Refused a message of %d bytes: more than MAX_MESSAGE_BYTES (%d).", size, self._limit)
        await self._answer(error)

    async def _answer(self, error: WireError) -> None:
        if self._refused is not None:
            self._refused()
        await self._ready.wait()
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
async def bounded_stdio_server(
    stdout: Any, refused: Callable[[], None] | None = None
) -> AsyncIterator[tuple[Any, Any]]:
    """The SDK's stdio_server over stdin read as BoundedLines, answering on
    `stdout` and telling `refused` of each line it answers itself; its read
    stream ends once every request it delivered has been answered."""
    with claimed_stdin() as source:
        lines = BoundedLines(source, refused=refused)
        async with stdio_server(stdin=lines, stdout=stdout) as (read_stream, write_stream):
            lines.answer_with(write_stream)
            requests = OpenRequests()
            yield requests.reading(read_stream), requests.writing(write_stream)
