"""Time one configuration call spends waiting on the disk, run by hand:

    .venv/bin/python bench/bench_configure_fsync.py [--calls 100]

For each agent (the stand-in airfoil agent's mesh skill, whose case gets
packaged assets and a case-local advanced-parameter file, and a minimal
agent whose case gets neither) two worker processes each configure one case
per `set_skill_inputs` call in a working directory of their own: one as
usual, one with bench/no_fsync.c preloaded, which turns every flush to
stable storage into a no-op. The calls alternate between the two workers
and a probe that times one fsync of a small new file, so all three see the
disk in the same state. The time a call waits on fsync is the call with
flushes minus the call without, the median of that difference over the
rounds; goal: at most two single-fsync times (one durable commit per call).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent

AGENTS = {
    "airfoil": ("airfoil", "generate-cfd-mesh", {"naca": "2412"}),
    "minimal": ("minimal", "note", {"label": "x"}),
}


def install_minimal_agent() -> None:
    """An agent whose one skill has no assets and no prerequisite."""
    import brenvik.orvane as orvane_module
    from veldra_base import BaseAgent, BaseSkill

    class NoteSkill(BaseSkill):
        name = "note"
        description = "Configures a case without assets."
        case_tag = "note"
        input_info = {"label": {"type": "str", "description": "Any text."}}

    class MinimalAgent(BaseAgent):
        name = "minimal"
        skill_classes = (NoteSkill,)

    module = types.ModuleType("bench_minimal_agent")
    module.MinimalAgent = MinimalAgent
    sys.modules[module.__name__] = module
    orvane_module.AGENT_REGISTRY = [{"name": module.__name__, "class": "MinimalAgent"}]


def worker(kind: str, work_dir: str) -> None:
    """Configures one case per line read, answering with the call's time."""
    import brenvik.orvane as orvane_module

    if kind == "minimal":
        install_minimal_agent()
    agent, skill, inputs = AGENTS[kind]
    orv = orvane_module.Orvane(work_dir)
    for _ in sys.stdin:
        start = time.perf_counter()
        orv.set_skill_inputs(agent, skill, [{"inputs": dict(inputs)}])
        print(time.perf_counter() - start, flush=True)


def build_no_fsync(directory: str) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise SystemExit("no C compiler to build bench/no_fsync.c")
    library = os.path.join(directory, "libno_fsync.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", library, str(HERE / "no_fsync.c")], check=True)
    return library


def start_worker(kind: str, work_dir: str, preload: str | None) -> subprocess.Popen:
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    return subprocess.Popen(
        [sys.executable, __file__, "--worker", kind, work_dir],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )


def one_call(process: subprocess.Popen) -> float:
    process.stdin.write("call\n")
    process.stdin.flush()
    line = process.stdout.readline()
    if not line:
        raise SystemExit("a worker stopped; its error is above")
    return float(line)


def single_fsync(directory: str, index: int) -> float:
    """One fsync of a small file just written, as every replacement does."""
    path = os.path.join(directory, f"probe-{index}")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, b'{\n  "probe": true\n}\n' * 20)
        start = time.perf_counter()
        os.fsync(fd)
        return time.perf_counter() - start
    finally:
        os.close(fd)
        os.unlink(path)


def measure(kind: str, root: str, library: str, calls: int) -> dict[str, float]:
    """Medians over the rounds: the call with flushes, without, their
    difference within each round (so a drift of the disk's speed between
    rounds cancels out), and the single fsync."""
    workers = {
        mode: start_worker(kind, os.path.join(root, f"{kind}-{mode}"), preload)
        for mode, preload in (("fsync", None), ("no-fsync", library))
    }
    times: dict[str, list[float]] = {"fsync": [], "no-fsync": [], "waited": [], "probe": []}
    try:
        for index in range(calls + 3):
            results = {mode: one_call(process) for mode, process in workers.items()}
            results["waited"] = results["fsync"] - results["no-fsync"]
            results["probe"] = single_fsync(root, index)
            if index >= 3:  # the first calls import and warm up
                for name, value in results.items():
                    times[name].append(value)
    finally:
        for process in workers.values():
            process.stdin.close()
            process.wait()
    return {name: statistics.median(values) for name, values in times.items()}


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--dir", default=None, help="where the working directories go (default: a temporary one)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as root:
        library = build_no_fsync(root)
        results = {kind: measure(kind, root, library, args.calls) for kind in AGENTS}

    print(f"one set_skill_inputs call with one case; median of {args.calls} calls, side by side")
    print("time waiting on fsync per call (goal: at most 2 single-fsync times)")
    for kind, figures in results.items():
        waited = figures["waited"]
        print(
            f"  {kind:<8} with fsync {figures['fsync'] * 1000:7.2f} ms, without {figures['no-fsync'] * 1000:7.2f} ms,"
            f" waited {waited * 1000:6.2f} ms; one fsync {figures['probe'] * 1000:5.2f} ms;"
            f" {waited / figures['probe']:5.2f} single-fsync times"
        )


if __name__ == "__main__":
    main()
