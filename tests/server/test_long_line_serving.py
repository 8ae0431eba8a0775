"""A long line never holds the server back: while one of many megabytes is
judged and decoded, the answers of the calls in progress go out, and SIGTERM
ends the server, as they do while the server reads a short one, or none.
Each is measured against that reference, in the same test, and against the
time the long line itself takes. And no step over one long text holds the
interpreter longer than the steps over as many bytes of texts of an
ordinary length do, measured in the same test."""

from __future__ import annotations

import fcntl
import json
import signal
import struct
import termios
import threading
import time
from collections.abc import Callable
from typing import Any

import pytest

from brenvik.mcp_server.incoming import judged, read_again
from tests.helpers import wait_until
from tests.server.raw_server import RawServer
from tests.server.served_process import HELD_SERVER
from tests.travenor import quick_agent

HELD_CALL = {"name": "get_skill_input_info", "arguments": {"agent": quick_agent.AGENT, "skill": quick_agent.SHAPE}}
PING = b'{"jsonrpc":"2.0","id":"ping","method":"ping"}'
# A call of lists within lists that the server takes, with some 900,000
# values: decoded in one go, they would hold the interpreter for a second
# or more.
LONG_LINE_BYTES = 1_800_000
CHAIN_DEPTH = 190
# Far more than the server takes to judge and serve such a line.
LONG_LINE_SECONDS = 120.0
# A call of lists within lists of some 2 million values, which the server
# refuses once it has counted them: decoded in one go, they would hold the
# interpreter for a second or more.
TOO_MANY_VALUES_BYTES = 4_000_000
# Just within MAX_MESSAGE_BYTES.
LONG_TEXT_BYTES = 16_000_000


def chained_lists(ident: Any, size: int) -> bytes:
    """A call whose argument holds lists within lists, CHAIN_DEPTH deep,
    about `size` bytes in all, written compact."""
    chain = "[" * CHAIN_DEPTH + "]" * CHAIN_DEPTH
    chains = ",".join([chain] * (size // (len(chain) + 1)))
    call = {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
    return json.dumps(call, separators=(",", ":")).replace("{}", '{"a":[' + chains + "]}").encode()


def long_text(ident: Any, unit: str, size: int = LONG_TEXT_BYTES) -> bytes:
    """A call whose argument is one text, `unit` over and over, of some
    `size` bytes: decoded, checked or searched in one call, one of 16 MB
    would hold the interpreter for a tenth of a second or more."""
    call = {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
    text = unit * (size // len(unit))
    return json.dumps(call, separators=(",", ":")).replace("{}", '{"a":"' + text + '"}').encode()


# What each long text is made of: the texts are served (their argument
# refused), or refused for a lone surrogate once read whole.
TEXT_UNITS = {
    "one plain text": "abcdefgh",
    "one text of escapes": '\\n\\"\\\\\\u00e9',
    "one text of lone surrogate escapes": "\\ud800",
}
# Each kind of long line, as the call `ident`.
LONG_LINES = {
    "lists within lists": lambda ident: chained_lists(ident, LONG_LINE_BYTES),
    **{name: lambda ident, unit=unit: long_text(ident, unit) for name, unit in TEXT_UNITS.items()},
}


def unread_bytes(fd: int) -> int:
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def read_whole(server: RawServer, line: bytes) -> None:
    """Writes `line`, and waits until the server has read it all: it is
    being judged."""
    server.send(line)
    stdin = server.process.stdin.fileno()
    assert wait_until(lambda: unread_bytes(stdin) == 0)


@pytest.fixture
def held_server(tmp_path, work_dir, held_reads):
    server = RawServer(work_dir, tmp_path / "server.log", command=HELD_SERVER, **held_reads.env)
    yield server
    if server.process.poll() is None:
        server.process.kill()
        server.close()


def let_go_while_read(server: RawServer, held_reads, line: bytes, ident: str) -> float:
    """Holds the call `ident`, has the server read `line` whole, then lets
    the call go: when it did."""
    held_reads.hold()
    begun = held_reads.begun()
    server.send({"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": HELD_CALL})
    assert wait_until(lambda: held_reads.begun() == begun + 1)
    read_whole(server, line)
    released = time.monotonic()
    held_reads.release()
    return released


def answer_times(server: RawServer, *idents: Any) -> dict[Any, float]:
    """When the answers to the requests `idents` came, whatever their order."""
    times: dict[Any, float] = {}
    while len(times) < len(idents):
        answer = server.receive(LONG_LINE_SECONDS)
        if answer["id"] in idents:
            times[answer["id"]] = time.monotonic()
    return times


@pytest.mark.parametrize(
    "long_line",
    # The texts' lines are as long as a line may be, and take seconds to
    # read: they run alone.
    [pytest.param(name, marks=[pytest.mark.serial] if name in TEXT_UNITS else []) for name in LONG_LINES],
)
def test_the_answer_of_a_call_in_progress_goes_out_while_a_long_line_is_read(held_server, held_reads, long_line):
    # The reference: a short line is read as the call is let go.
    released = let_go_while_read(held_server, held_reads, PING, "short")
    reference = answer_times(held_server, "short", "ping")["short"] - released
    released = let_go_while_read(held_server, held_reads, LONG_LINES[long_line]("long"), "held")
    times = answer_times(held_server, "held", "long")
    delay, taken = times["held"] - released, times["long"] - released
    # Held back by the long line, the answer would go out once it was judged,
    # near the end of the time it took (three quarters of it and more, over
    # each kind of line). Going out beside it, the answer waits only for its
    # threads' turns at the interpreter, some milliseconds each: under a
    # tenth of that time here, up to a tenth or so in the sanitized build on
    # a busy machine, so half of it tells the two apart.
    assert delay < reference + taken / 2, (
        f"a call let go while a long line was read was answered after {delay:.3f} s, the long line after "
        f"{taken:.3f} s; with a short line, the call after {reference:.3f} s"
    )
    assert held_server.close() == 0


def stopped_by_sigterm(server: RawServer) -> float:
    """Sends SIGTERM: how long the server took to die by it."""
    sent = time.monotonic()
    server.process.send_signal(signal.SIGTERM)
    assert server.process.wait(LONG_LINE_SECONDS) == -signal.SIGTERM
    stopped = time.monotonic() - sent
    server.close()
    return stopped


def one_call_seconds(line: bytes) -> float:
    """How long Python's json takes to decode `line` in one call, holding
    the interpreter all along: here, in the test's own process."""
    started = time.monotonic()
    json.loads(line)
    return time.monotonic() - started


# It compares times measured at different moments, in two processes: beside
# other tests, a busy machine can keep the server off a core for longer than
# the bound.
@pytest.mark.serial
def test_sigterm_ends_the_server_at_once_while_a_long_line_is_read(tmp_path, work_dir):
    line = chained_lists("long", TOO_MANY_VALUES_BYTES)
    # SIGTERM may wait no longer than one call decoding a quarter of the
    # line would hold the interpreter, beyond the idle server's time.
    quarter = one_call_seconds(chained_lists("quarter", TOO_MANY_VALUES_BYTES // 4))
    server = RawServer(work_dir, tmp_path / "server.log")
    reference = stopped_by_sigterm(server)

    server = RawServer(work_dir, tmp_path / "server.log")
    read_whole(server, line)
    stopped = stopped_by_sigterm(server)
    assert stopped < reference + quarter, (
        f"SIGTERM sent while a long line was read took {stopped:.3f} s to end the server, and {reference:.3f} s "
        f"idle; decoding a quarter of the line in one call takes {quarter:.3f} s"
    )


def longest_hold(work: Callable[[], Any]) -> float:
    """The longest time in which another thread, that asks for the
    interpreter every millisecond, did not get it while `work` ran."""
    done = threading.Event()
    longest = 0.0

    def tick() -> None:
        nonlocal longest
        last = time.perf_counter()
        while not done.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            longest, last = max(longest, now - last), now

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        work()
    finally:
        done.set()
        ticker.join()
    return longest


def served(line: bytes) -> None:
    """The line judged, and its message read again, as a call that waited
    for its turn is."""
    if judged(line).message is not None:
        read_again(line)


def short_texts(ident: Any) -> bytes:
    """A call of some LONG_TEXT_BYTES of texts of 1,000 characters, which
    the server decodes: as many characters as a long text, in values of an
    ordinary length."""
    call = {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
    texts = ",".join(['"' + "x" * 1000 + '"'] * (LONG_TEXT_BYTES // 1003))
    return json.dumps(call, separators=(",", ":")).replace("{}", '{"a":[' + texts + "]}").encode()


@pytest.mark.serial
@pytest.mark.parametrize("text", TEXT_UNITS)
def test_no_step_over_a_long_text_holds_the_interpreter_longer_than_over_short_ones(text):
    short, long = short_texts("short"), long_text("long", TEXT_UNITS[text])
    # Each the shortest of two runs: other processes on the machine only
    # ever add to a run's longest hold.
    idle = min(longest_hold(lambda: time.sleep(0.5)) for _ in range(2))
    reference = min(longest_hold(lambda: served(short)) for _ in range(2))
    held = min(longest_hold(lambda: served(long)) for _ in range(2))
    assert held < 2 * reference + idle, (
        f"a step over the long text held the interpreter {held:.3f} s; over as many bytes of short texts, "
        f"{reference:.3f} s; idle, {idle:.3f} s"
    )
