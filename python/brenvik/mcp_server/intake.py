"""How the messages read reach the SDK: one tool call at a time, the calls
after it waiting as the bytes they came in, and reading held back while
too many requests wait.

The SDK starts a task for every request it receives, at once, and each
holds its request, parsed, until its answer has been written. A client that
writes requests faster than the server answers them, or writes and never
reads the answers, would have the server hold them all: a parsed message
takes up to some 30 times its bytes on the wire, and each request for the
tool list some 40 kB with its answer. So here:

- A `tools/call` is handed to the SDK once the call before it has been
  answered: calls take turns on the one pair anyway (backend.py). Until
  then it waits as the line it came in, and it is read again when its turn
  comes.
- Any other message is handed on at once; after a request, reading goes on
  once it has been answered, which the SDK does at once (a ping, the tool
  list), so that only a client that reads no answers holds reading back
  here. Such requests pass the calls that wait, as they passed them when
  those waited for the pair's turn.
- Past MAX_OPEN_REQUESTS requests read and not answered yet, or
  MAX_WAITING_BYTES of calls waiting, no further line is read until one has
  been answered: the client waits for the server as on a full pipe, and no
  request is dropped.
- A call the client cancels while it waits is dropped unanswered, as the
  SDK drops a request it holds once the client cancels it.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import anyio.to_thread
import mcp_types as types
from mcp.shared.dispatcher import coerce_request_id
from mcp.shared.jsonrpc_dispatcher import cancelled_request_id_from_params
from mcp.shared.message import SessionMessage

from brenvik.mcp_server.incoming import read_again
from brenvik.mcp_server.open_requests import OpenRequests

# Far more than a client has in progress at once; each open request holds
# its answer until the client reads it.
MAX_OPEN_REQUESTS = 64
# Two messages of MAX_MESSAGE_BYTES.
MAX_WAITING_BYTES = 32 * 1024 * 1024


@dataclass(frozen=True)
class _WaitingCall:
    line: bytes
    ident: types.RequestId


class Intake:
    """Hands the messages read on to the SDK through `deliver`, noting each
    request in `requests`; `refused` is told of each call dropped unanswered
    (the transport tells it of each line it answers itself)."""

    def __init__(self, deliver: Any, requests: OpenRequests, refused: Callable[[], None] | None = None) -> None:
        self._deliver = deliver
        self._requests = requests
        self._refused = refused
        self._waiting: deque[_WaitingCall] = deque()
        self._waiting_bytes = 0
        # The call handed on last, and whether one is being read again to be
        # handed on.
        self._call: types.RequestId | None = None
        self._handing_on = False
        self._ended = False

    async def room(self) -> None:
        """Waits until another line may be read."""
        await self._requests.until(
            lambda: (
                self._requests.count() + len(self._waiting) < MAX_OPEN_REQUESTS
                and self._waiting_bytes < MAX_WAITING_BYTES
            )
        )

    async def take(self, line: bytes, message: Any) -> None:
        """Hands on, or keeps waiting, `message`, read from `line`."""
        if _is_call(message):
            if self._turn_is_free() and not self._waiting:
                await self._hand_on_call(message)
            else:
                self._waiting.append(_WaitingCall(line, message.id))
                self._waiting_bytes += len(line)
                self._requests.changed()
            return
        if isinstance(message, types.JSONRPCNotification) and message.method == "notifications/cancelled":
            self._drop_waiting(cancelled_request_id_from_params(message.params))
        if not isinstance(message, types.JSONRPCRequest):
            await self._deliver.send(message if isinstance(message, Exception) else SessionMessage(message))
            return
        # The id may stand for other open requests too (a client's mistake):
        # this one is answered once fewer are open with it than now.
        before = self._requests.count(message.id)
        await self._deliver.send(self._requests.opened(SessionMessage(message)))
        await self._requests.until(lambda: self._requests.count(message.id) <= before)

    async def end(self) -> None:
        """The input has ended: waits until every call waiting has been
        handed on."""
        self._ended = True
        self._requests.changed()
        await self._requests.until(lambda: not self._waiting and not self._handing_on)

    async def hand_on_waiting_calls(self) -> None:
        """Hands on each waiting call in turn, until the input has ended and
        none waits."""
        while True:
            await self._requests.until(
                lambda: bool(self._waiting) and self._turn_is_free() or not self._waiting and self._ended
            )
            if not self._waiting:
                return
            await self._hand_on_first_waiting()

    async def _hand_on_first_waiting(self) -> None:
        # Its own frame: the message is let go once handed on, not kept
        # while the next call waits for its turn.
        call = self._waiting.popleft()
        self._waiting_bytes -= len(call.line)
        self._handing_on = True
        try:
            await self._hand_on_call(await anyio.to_thread.run_sync(read_again, call.line))
        finally:
            self._handing_on = False
            self._requests.changed()

    def _turn_is_free(self) -> bool:
        return not self._handing_on and (self._call is None or not self._requests.count(self._call))

    async def _hand_on_call(self, message: Any) -> None:
        if not isinstance(message, types.JSONRPCRequest):
            # Read as before it cannot fail; if it did, the SDK drops it.
            await self._deliver.send(message)
            return
        self._call = message.id
        await self._deliver.send(self._requests.opened(SessionMessage(message)))

    def _drop_waiting(self, ident: types.RequestId | None) -> None:
        if ident is None:
            return
        cancelled = coerce_request_id(ident)
        for call in [call for call in self._waiting if coerce_request_id(call.ident) == cancelled]:
            self._waiting.remove(call)
            self._waiting_bytes -= len(call.line)
            if self._refused is not None:
                # A request between the last answer and the next call, as
                # one the SDK drops.
                self._refused()
        self._requests.changed()


def _is_call(message: Any) -> bool:
    return isinstance(message, types.JSONRPCRequest) and message.method == "tools/call"
