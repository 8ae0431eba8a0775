"""The requests handed to the SDK and not answered yet; the end of the input
waits for the answers to every one of them.

The SDK's dispatcher cancels every request still in progress once its read
stream ends, so a client that writes its whole conversation and then closes
stdin would lose every answer not written yet. The streams handed to the SDK
are therefore watched: each request is noted as it is handed on (intake.py),
the write stream notes each answer, and the read stream reports its end only
once every request handed on has settled, answered or, cancelled by the
client, left unanswered by the SDK (which then runs the request's
`on_request_unanswered`). Every request handed on is watched: the stdio
transport attaches no metadata of its own, so the hook is all a request's
metadata holds. The same record tells the intake when a request has been
answered, and with it when reading may go on.

Only the SDK's own answers settle a request: the transport's answers to
malformed lines bypass these streams, since such a line may repeat the id of
a request still in progress.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Callable
from functools import partial
from types import TracebackType
from typing import Any, Self

import anyio
import mcp_types as types
from mcp.shared.message import ServerMessageMetadata, SessionMessage


class OpenRequests:
    """The requests delivered to the SDK and not settled yet, by id: the
    same id may be open more than once."""

    def __init__(self) -> None:
        self._open: Counter[types.RequestId] = Counter()
        # Set once at the next change, then replaced: every wait on it wakes.
        self._changed = anyio.Event()

    def reading(self, stream: Any) -> ReadingStream:
        return ReadingStream(stream, self)

    def writing(self, stream: Any) -> WritingStream:
        return WritingStream(stream, self)

    def opened(self, item: SessionMessage | Exception) -> SessionMessage | Exception:
        """`item`, a request among them noted as open and given the hook
        by which the SDK tells that it leaves it unanswered."""
        if not isinstance(item, SessionMessage) or not isinstance(item.message, types.JSONRPCRequest):
            return item
        ident = item.message.id
        self._open[ident] += 1
        return SessionMessage(item.message, ServerMessageMetadata(on_request_unanswered=partial(self._left, ident)))

    def settle(self, ident: Any) -> None:
        if self._open[ident] > 0:
            self._open[ident] -= 1
            if not self._open[ident]:
                del self._open[ident]
            self.changed()

    async def _left(self, ident: types.RequestId) -> None:
        self.settle(ident)

    def count(self, ident: Any = None) -> int:
        """How many requests are open, or how many with the id `ident`."""
        return self._open.total() if ident is None else self._open.get(ident, 0)

    def changed(self) -> None:
        """Wakes every wait of `until` to look again."""
        changed, self._changed = self._changed, anyio.Event()
        changed.set()

    async def until(self, condition: Callable[[], bool]) -> None:
        """Waits until `condition` holds, looked at after every change."""
        while not condition():
            await self._changed.wait()

    async def all_settled(self) -> None:
        await self.until(lambda: not self._open)


class _WatchedStream:
    """One of the SDK's streams, watched for the open requests; it closes
    as the stream it wraps."""

    def __init__(self, inner: Any, requests: OpenRequests) -> None:
        self._inner = inner
        self._requests = requests

    async def aclose(self) -> None:
        await self._inner.aclose()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        await self.aclose()


class ReadingStream(_WatchedStream):
    """The SDK's read stream, whose end waits until every request handed on
    has settled."""

    async def receive(self) -> SessionMessage | Exception:
        try:
            return await self._inner.receive()
        except anyio.EndOfStream:
            await self._requests.all_settled()
            raise

    def __aiter__(self) -> ReadingStream:
        return self

    async def __anext__(self) -> SessionMessage | Exception:
        try:
            return await self.receive()
        except anyio.EndOfStream:
            raise StopAsyncIteration from None


class WritingStream(_WatchedStream):
    """The SDK's write stream, on which an answer settles its request once
    it is handed on (or cannot be: then it never comes)."""

    async def send(self, item: SessionMessage) -> None:
        try:
            await self._inner.send(item)
        finally:
            if isinstance(item.message, types.JSONRPCResponse | types.JSONRPCError):
                self._requests.settle(item.message.id)
