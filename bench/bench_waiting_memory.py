"""What the server holds with as many calls waiting for their turn as it
reads, run by hand:

    .venv/bin/python bench/bench_waiting_memory.py [--calls 3] [--bytes 16000000]

A real server (tests/server/held_server.py) holds one call in progress
while `--calls` calls of about `--bytes` bytes each come: with the default,
three of 16 MB, the server reads the third and then stops reading
(MAX_WAITING_BYTES, 32 MiB), so that some 48 MB wait as the lines they came
in. Its resident memory (VmRSS) is read before they come, then every tenth
of a second once it has read them all, until it has not changed for three
seconds (the last line judged). Printed per shape of argument: the bytes
waiting, the growth at its peak and once settled, and the settled growth
per byte waiting. What a waiting call costs beyond its bytes is what the
allocator keeps of the lines judged before (bench_request_memory.py
measures many smaller calls).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench.bench_request_memory import call_held  # noqa: E402
from tests.helpers import wait_until  # noqa: E402
from tests.server.helpers import resident_bytes  # noqa: E402
from tests.server.test_long_line_serving import unread_bytes  # noqa: E402

SETTLED_SECONDS = 3.0
MB = 1 << 20

# Each shape: the argument's one element, repeated until it fills the call
# (each shape within MAX_MESSAGE_VALUES, so that every line is decoded).
SHAPES: dict[str, Any] = {
    "texts of 30 characters": "x" * 30,
    "texts of 1,000 characters": "x" * 1000,
    "numbers": 12345.678901234567,
}


def call_line(ident: int, element: Any, size: int) -> bytes:
    count = max(size // (len(json.dumps(element)) + 1), 1)
    message = {
        "jsonrpc": "2.0",
        "id": ident,
        "method": "tools/call",
        "params": {"name": "get_skills", "arguments": {"a": [element] * count}},
    }
    return json.dumps(message, separators=(",", ":")).encode()


def one_text_line(ident: int, size: int) -> bytes:
    message = {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
    return json.dumps(message, separators=(",", ":")).replace("{}", '{"a":"' + "x" * size + '"}').encode()


def growth(lines: list[bytes]) -> tuple[int, int]:
    """The server's growth at its peak and once settled, while `lines`,
    calls, wait for their turn."""
    with call_held() as (server, reads):
        before = resident_bytes(server.process.pid)
        for line in lines:
            server.send(line)
        assert wait_until(lambda: unread_bytes(server.process.stdin.fileno()) == 0)
        peak = last = before
        settled_since = time.monotonic()
        while time.monotonic() - settled_since < SETTLED_SECONDS:
            now = resident_bytes(server.process.pid)
            if abs(now - last) > MB:
                settled_since = time.monotonic()
            peak, last = max(peak, now), now
            time.sleep(0.1)
        reads.release()
        for _ in range(len(lines) + 1):
            server.receive(600)
    return peak - before, last - before


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=3, help="calls waiting for their turn")
    parser.add_argument("--bytes", type=int, default=16_000_000, help="bytes of each call")
    arguments = parser.parse_args()
    print(f"{'shape':28} {'waiting MB':>10} {'peak MB':>8} {'settled MB':>10} {'per byte':>9}")
    shapes = {
        name: (lambda ident, element=element: call_line(ident, element, arguments.bytes))
        for name, element in SHAPES.items()
    }
    shapes["one text"] = lambda ident: one_text_line(ident, arguments.bytes)
    for name, make in shapes.items():
        lines = [make(ident) for ident in range(arguments.calls)]
        waiting = sum(map(len, lines))
        peak, settled = growth(lines)
        print(f"{name:28} {waiting / MB:>10.1f} {peak / MB:>8.0f} {settled / MB:>10.0f} {settled / waiting:>9.1f}")


if __name__ == "__main__":
    main()
