"""How long one step of reading a long line holds the interpreter, run by
hand:

    .venv/bin/python bench/bench_long_line_steps.py [--bytes 16000000] [--runs 3]

For each kind of line of about `--bytes` bytes, the line is judged and its
message read again, as the server reads a call that waited for its turn
(incoming.py), while another thread asks for the interpreter every
millisecond; printed: the longest the other thread went without it (the
shortest of `--runs` runs, since other processes on the machine only add
to it), and, the reference in the same run, the same while the thread
sleeps; and how long the reading took. Such a hold is how long the event
loop (the answers of the calls in progress) and the signal handlers wait
at most. Making the line's text, or one text of it, takes the longest
steps; a number of millions of digits is read in one step; and Python's
garbage collector goes through the values made in passes of its own,
which the lines of many arrays and objects show.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tests.server.test_long_line_serving import (  # noqa: E402
    TEXT_UNITS,
    chained_lists,
    long_text,
    longest_hold,
    served,
)


def call_with(argument: str) -> Callable[[int], bytes]:
    """A call whose argument `a` is the JSON text `argument`."""

    def line(size: int) -> bytes:
        call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
        return json.dumps(call, separators=(",", ":")).replace("{}", '{"a":' + argument + "}").encode()

    return line


def repeated(element: str, size: int) -> str:
    return "[" + ",".join([element] * (size // (len(element) + 1))) + "]"


KINDS: dict[str, Callable[[int], bytes]] = {
    **{name: (lambda size, unit=unit: long_text(1, unit, size)) for name, unit in TEXT_UNITS.items()},
    "one text of surrogate pairs": lambda size: long_text(1, "\\ud83d\\ude00", size),
    "one long key": lambda size: call_with('{"' + "k" * size + '":1}')(size),
    "blanks": lambda size: call_with("[" + " " * size + "1]")(size),
    "one number of many digits": lambda size: call_with("1." + "0" * size)(size),
    "texts of 1,000 characters": lambda size: call_with(repeated('"' + "x" * 1000 + '"', size))(size),
    "texts of 30 characters": lambda size: call_with(repeated('"' + "x" * 30 + '"', size))(size),
    "numbers": lambda size: call_with(repeated("12345.678901234567", size))(size),
    "objects of one key (refused)": lambda size: call_with(repeated('{"k":0}', size))(size),
    "lists within lists (refused)": lambda size: chained_lists(1, size),
    # As many as a message may hold (MAX_MESSAGE_VALUES), whatever --bytes.
    "1.9 MB of lists within lists": lambda size: chained_lists(1, 1_900_000),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bytes", type=int, default=16_000_000, help="bytes of each line")
    parser.add_argument("--runs", type=int, default=3, help="runs of each line")
    arguments = parser.parse_args()
    print(f"{'line':34} {'bytes':>9} {'longest hold ms':>16} {'idle ms':>8} {'read s':>7}")
    for name, make in KINDS.items():
        line = make(arguments.bytes)
        idle = min(longest_hold(lambda: time.sleep(0.5)) for _ in range(arguments.runs))
        holds, seconds = [], []
        for _ in range(arguments.runs):
            started = time.perf_counter()
            holds.append(longest_hold(partial(served, line)))
            seconds.append(time.perf_counter() - started)
        print(f"{name:34} {len(line):>9} {min(holds) * 1000:>16.0f} {idle * 1000:>8.0f} {min(seconds):>7.2f}")


if __name__ == "__main__":
    main()
