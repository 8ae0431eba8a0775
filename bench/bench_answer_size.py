"""How large the server's answer to a large `verify_workflow` is against the
request it answers, on the wire, run by hand:

    .venv/bin/python bench/bench_answer_size.py [--cases 10000]

A real server is asked to build sweeps of `--cases` cases of the stand-in
airfoil mesh, each case's advanced parameters filled in one of several
ways, each request the largest of its shape that fits one message
(MAX_MESSAGE_BYTES). Printed per shape: the
request's bytes, the answer's, and their ratio. A built workflow's answer
holds the payload in its `run_arguments` and its plan, and the whole reply
twice, as JSON text (indented, escaped once more on the wire) and as
structured content: some twice the request's bytes, more where the
payload's texts hold what the text escapes again (quotes, backslashes).
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from brenvik.mcp_server.transport import MAX_MESSAGE_BYTES  # noqa: E402
from tests.server.raw_server import RawServer  # noqa: E402

# Each shape: one case of the sweep, given its index and a text of the
# length that fills the message.
AGENT, SKILL = "airfoil", "generate-cfd-mesh"
SHAPES: dict[str, Callable[[int, int], dict[str, Any]]] = {
    "inputs only": lambda index, length: {"inputs": {"chord": 1.0 + index / 1e5}},
    "a plain advanced text": lambda index, length: {
        "inputs": {"chord": 1.0 + index / 1e5},
        "advanced_parameters": {"hpc_partition": "p" * length},
    },
    "an advanced text of quotes": lambda index, length: {
        "inputs": {"chord": 1.0 + index / 1e5},
        "advanced_parameters": {"hpc_partition": '"' * length},
    },
}
# The longest advanced text (MAX_ADVANCED_TEXT_LENGTH).
LONGEST_TEXT = 4096


def request(ident: int, shape: Callable[[int, int], dict[str, Any]], cases: int, length: int) -> bytes:
    arguments = {
        "scenario": "single-skill-multi-run",
        "agent": AGENT,
        "skill": SKILL,
        "payload": {"cases": [shape(index, length) for index in range(cases)]},
    }
    call = {
        "jsonrpc": "2.0",
        "id": ident,
        "method": "tools/call",
        "params": {"name": "verify_workflow", "arguments": arguments},
    }
    return json.dumps(call, separators=(",", ":")).encode()


def fitting(ident: int, shape: Callable[[int, int], dict[str, Any]], cases: int) -> bytes:
    """The request of the longest texts (at most LONGEST_TEXT) that fits
    one message."""
    low, high = 0, LONGEST_TEXT
    while low < high:
        middle = (low + high + 1) // 2
        if len(request(ident, shape, cases, middle)) <= MAX_MESSAGE_BYTES - 1:
            low = middle
        else:
            high = middle - 1
    return request(ident, shape, cases, low)


def answered(server: RawServer, ident: int, name: str, arguments: dict[str, Any]) -> dict[str, Any]:
    server.send(
        {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
    )
    return server.receive()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=10_000, help="cases of each sweep")
    arguments = parser.parse_args()
    print(f"{'shape':30} {'request bytes':>14} {'answer bytes':>13} {'ratio':>6}  status")
    pair = {"agent": AGENT, "skill": SKILL}
    for ident, (name, shape) in enumerate(SHAPES.items(), start=1):
        with tempfile.TemporaryDirectory() as directory:
            root = Path(directory)
            (root / "work").mkdir()
            server = RawServer(root / "work", root / "server.log")
            try:
                for read in ("get_skill_input_info", "get_pre_context", "get_skill_advanced_parameters"):
                    answered(server, 100 + ident, read, pair)
                line = fitting(ident, shape, arguments.cases)
                server.send(line)
                answer = server.receive_line(600)
                reply = json.loads(answer)["result"]["structuredContent"]
                status = reply.get("status"), str(reply.get("message"))[:300]
                print(f"{name:30} {len(line):>14} {len(answer):>13} {len(answer) / len(line):>6.2f}  {status}")
            finally:
                server.close()


if __name__ == "__main__":
    main()
