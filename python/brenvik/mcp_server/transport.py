"""The stdio transport: a bound on one message, an answer to every line,
and no line or client that holds the answers of the others back.

The SDK's stdio transport takes one JSON-RPC message per line, holds a line
of any length in memory, decodes it on the event loop and hands every
message on at once. Here stdin is read in chunks instead: a line longer
than MAX_MESSAGE_BYTES is never held whole. Its head is kept (it names the
request's id, or shows a response of the client's), the rest is read and
dropped up to the newline, and a request is answered with a JSON-RPC error
naming the limit; the next line is served as usual. Each line is judged and
decoded in a worker thread, a long one in bounded steps (incoming.py), so
that the event loop goes on writing the answers of the calls in progress;
a line that the SDK would drop unanswered (no JSON, or no request it can
read) is answered here (wire_errors.py), and not passed on. The messages
read reach the SDK as intake.py hands them on: one tool call at a time, and
no further line is read while too many requests wait. At the end of the
input, the SDK's streams end only once every request handed on has been
answered (open_requests.py). The answers are written as the SDK's own
transport writes them, one line each, each made and written in a worker
thread.
"""

from __future__ import annotations

import fcntl
import logging
import os
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from contextlib import asynccontextmanager, contextmanager
from typing import Any, BinaryIO, TextIO

import anyio
import anyio.to_thread
from mcp.shared.message import SessionMessage

from brenvik.mcp_server.incoming import judged
from brenvik.mcp_server.intake import Intake
from brenvik.mcp_server.open_requests import OpenRequests, ReadingStream, WritingStream
from brenvik.mcp_server.wire_errors import WireError, oversized_error

logger = logging.getLogger(__name__)

# One message on the wire: far above the largest real request (a payload of
# tens of thousands of cases).
MAX_MESSAGE_BYTES = 16 * 1024 * 1024

_CHUNK_BYTES = 64 * 1024
# How much of a refused message is kept to find its id in.
_HEAD_BYTES = 64 * 1024


class BoundedLines:
    """stdin as lines, holding at most MAX_MESSAGE_BYTES of one line plus
    one chunk; a longer line is answered with `answer` and skipped."""

    def __init__(
        self, source: BinaryIO, answer: Callable[[WireError], Awaitable[None]], limit: int = MAX_MESSAGE_BYTES
    ) -> None:
        self._source = source
        self._answer = answer
        self._limit = limit
        self._pending = bytearray()

    def __aiter__(self) -> BoundedLines:
        return self

    async def __anext__(self) -> bytes:
        line = await self._next_line()
        if line is None:
            raise StopAsyncIteration
        return line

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
    stdout: TextIO, refused: Callable[[], None] | None = None
) -> AsyncIterator[tuple[ReadingStream, WritingStream]]:
    """The SDK's streams over stdin, read as BoundedLines, and `stdout`,
    telling `refused` of each line answered here and of each call dropped
    unanswered; the read stream ends once every request handed on has been
    answered."""
    to_sdk, sdk_reads = anyio.create_memory_object_stream[Any](0)
    sdk_writes, answers = anyio.create_memory_object_stream[SessionMessage](0)
    own_answers = sdk_writes.clone()

    async def answer(error: WireError) -> None:
        if refused is not None:
            refused()
        await own_answers.send(SessionMessage(error))

    requests = OpenRequests()
    intake = Intake(to_sdk, requests, refused)
    with claimed_stdin() as source:
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(_write_answers, answers, stdout)
            tasks.start_soon(_read_messages, BoundedLines(source, answer), intake, answer, own_answers, to_sdk)
            tasks.start_soon(intake.hand_on_waiting_calls)
            yield requests.reading(sdk_reads), requests.writing(sdk_writes)


async def _read_messages(
    lines: BoundedLines, intake: Intake, answer: Callable[[WireError], Awaitable[None]], *streams: Any
) -> None:
    """Reads, judges and hands on one line after another, while there is
    room, until the input ends; then closes `streams`, the sending ends of
    this side."""
    try:
        while True:
            await intake.room()
            if not await _take_next(lines, intake, answer):
                break
        await intake.end()
    finally:
        for stream in streams:
            stream.close()


async def _take_next(lines: BoundedLines, intake: Intake, answer: Callable[[WireError], Awaitable[None]]) -> bool:
    """Reads, judges and hands on the next line; False at the end of the
    input. Its own frame: the line and its message are let go once handed
    on, not kept while the next line waits for room."""
    line = await anext(lines, None)
    if line is None:
        return False
    judgment = await anyio.to_thread.run_sync(judged, line)
    if judgment.answer is not None:
        logger.warning(
            "Answered a malformed message with error %d: %s", judgment.answer.error.code, judgment.answer.error.message
        )
        await answer(judgment.answer)
    elif judgment.message is not None:
        await intake.take(line, judgment.message)
    return True


async def _write_answers(answers: Any, stdout: TextIO) -> None:
    async with answers:
        async for item in answers:
            await anyio.to_thread.run_sync(_write_line, stdout, item.message)


def _write_line(stdout: TextIO, message: Any) -> None:
    # As the SDK's own stdio transport writes a message.
    stdout.write(message.model_dump_json(by_alias=True, exclude_unset=True) + "\n")
    stdout.flush()
