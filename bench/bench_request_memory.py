"""What a request costs the server's memory against its bytes on the wire,
run by hand:

    .venv/bin/python bench/bench_request_memory.py [--bytes 1048576] [--waiting 4]

For each shape of argument, a real server (tests/server/held_server.py) holds
one call in progress while `--waiting` calls of about `--bytes` bytes each,
written compact, wait for their turn; its resident memory (VmRSS) is read
before they come and once a ping sent after them has been answered, so that
all have been read. Printed per byte on the wire: what a call costs while it
waits, and, the reference on the same data, what the same message costs
parsed, as the SDK holds a message it serves (measured with tracemalloc in
this process). A waiting call should cost about its bytes whatever its
shape, besides some megabytes the allocator keeps of the last line judged,
which weigh less the more calls wait (about 2 bytes a byte with 16 calls of
1 MiB); parsed, a message costs from several times its bytes (numbers, many
keys) to some 30 (arrays within arrays).
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import tracemalloc
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import mcp_types as types  # noqa: E402

from tests.helpers import HeldReads, wait_until  # noqa: E402
from tests.server.helpers import nested_lists, resident_bytes  # noqa: E402
from tests.server.raw_server import RawServer  # noqa: E402
from tests.server.served_process import HELD_SERVER  # noqa: E402

HELD_CALL = {"name": "get_skill_input_info", "arguments": {"agent": "quick", "skill": "shape"}}


def ordinary_case(index: int) -> dict[str, Any]:
    return {"inputs": {"naca": f"{2401 + index % 99:04d}", "n_points": 41 + index % 40}}


# Each shape: one element, repeated until the argument fills the message.
SHAPES: dict[str, Callable[[int], Any]] = {
    "empty objects": lambda index: {},
    "objects of one key": lambda index: {"k": 0},
    "arrays within arrays, 190 deep": lambda index: nested_lists(190),
    "texts of 2 characters": lambda index: "ab",
    "numbers": lambda index: 1.5,
    "ordinary cases": ordinary_case,
}


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


def call_line(ident: int, shape: Callable[[int], Any], size: int) -> bytes:
    element = len(compact(shape(0))) + 1
    argument = [shape(index) for index in range(max(size // element, 1))]
    message = {
        "jsonrpc": "2.0",
        "id": ident,
        "method": "tools/call",
        "params": {"name": "get_skills", "arguments": {"a": argument}},
    }
    return compact(message).encode()


def parsed_bytes(line: bytes) -> int:
    tracemalloc.start()
    try:
        message = types.jsonrpc_message_adapter.validate_json(line, by_name=False)
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del message
    return held


@contextmanager
def call_held() -> Iterator[tuple[RawServer, HeldReads]]:
    """A real server with one call in progress, held until the reads are
    released; every answer is read before the server is closed."""
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory)
        (root / "work").mkdir()
        reads = HeldReads(root / "held_reads.lock")
        server = RawServer(root / "work", root / "server.log", command=HELD_SERVER, **reads.env)
        try:
            server.send({"jsonrpc": "2.0", "id": "held", "method": "tools/call", "params": HELD_CALL})
            assert wait_until(lambda: reads.begun() == 1)
            yield server, reads
        finally:
            reads.release()
            server.close()


def waiting_bytes(lines: list[bytes]) -> int:
    """The server's growth while `lines`, calls, wait for their turn."""
    with call_held() as (server, reads):
        before = resident_bytes(server.process.pid)
        for line in lines:
            server.send(line)
        server.send({"jsonrpc": "2.0", "id": "ping", "method": "ping"})
        while server.receive()["id"] != "ping":
            pass
        grown = resident_bytes(server.process.pid) - before
        reads.release()
        for _ in range(len(lines) + 1):
            server.receive()
    return grown


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bytes", type=int, default=1 << 20, help="bytes of each waiting call")
    parser.add_argument("--waiting", type=int, default=4, help="calls waiting for their turn")
    arguments = parser.parse_args()
    print(f"{'shape':32} {'bytes':>9} {'waiting, per byte':>18} {'parsed, per byte':>17}")
    for name, shape in SHAPES.items():
        lines = [call_line(ident, shape, arguments.bytes) for ident in range(arguments.waiting)]
        wire = sum(map(len, lines))
        waiting = waiting_bytes(lines) / wire
        parsed = parsed_bytes(lines[0]) / len(lines[0])
        print(f"{name:32} {len(lines[0]):>9} {waiting:>18.1f} {parsed:>17.1f}")


if __name__ == "__main__":
    main()
