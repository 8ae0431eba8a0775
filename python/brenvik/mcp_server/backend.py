"""The one Orvane and Travenor pair a server process drives."""

from __future__ import annotations

from typing import Any

import anyio
import anyio.to_thread

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from brenvik.mcp_server.named_calls import NamedCalls
from brenvik.mcp_server.served_tool import Handler


class Backend:
    """Constructs `Orvane(work_dir)` and then `Travenor(orvane, work_dir)` once.

    The read-tracking sets that the workflow build demands live in this one
    Orvane, so every tool call of the process must reach the same pair. The
    pair is not made to be driven by two calls at once (a workflow cursor, the
    audit file's read-modify-write cycles): calls take turns under one lock,
    and each runs in a worker thread, so that a long `execute` or a waiting
    `monitor_run` never blocks the event loop that reads the next request.

    It also remembers the lifecycle calls each answer names as the way
    forward (`named_calls`), which the gated tools admit as the next call.
    """

    def __init__(self, work_dir: str) -> None:
        self.orvane = orvane_module.Orvane(work_dir)
        self.engine = travenor_module.Travenor(self.orvane, work_dir)
        self._turn = anyio.Lock()
        self.named_calls = NamedCalls(self.engine)

    def pass_turn(self) -> None:
        """A request that never reaches the pair (a call refused before it is
        served, a ping, a malformed line) is a request all the same: what the
        last answer named no longer holds. It takes no turn, so that a ping is
        answered while a long call runs; that call keeps what it was admitted
        with, and the answer it has yet to give comes after this request."""
        self.named_calls.forget()

    async def serve(self, handler: Handler, arguments: dict[str, Any]) -> Any:
        async with self._turn:
            # What the last answer named holds for this call only, whatever
            # this one answers or raises.
            self.named_calls.begin_call()
            # Not abandoned on cancellation: a cancelled request still waits for
            # its operation to finish, so the lock never frees mid-operation.
            answer = await anyio.to_thread.run_sync(handler, self, arguments)
            self.named_calls.remember(answer)
            return answer
