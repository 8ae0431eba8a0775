"""Cost per case of execute, run by hand:

    .venv/bin/python bench/bench_execute.py [--sizes 10 1000 5000] [--repeat 1] [--no-fsync] [--detail]

Executes, for each size N, a solve sweep of N cases on one shape
("single-skill-with-prereq-multi-run") with the quick test agent
(tests/travenor/quick_agent.py), whose runs are one shell line each and
finish at once: the shape's waiting single run, the phase switch, the
warm-start step over all N cases, the batch launch, and, once every run has
finished, the resumed pass that monitors and analyzes them. Only the execute
passes are timed, not the wait for the batch between them.

Each sweep runs in a worker process of its own with bench/count_audit_writes.c
preloaded, which counts the rewrites of agent_workflow.json and the bytes
they wrote, whoever wrote them (Orvane and the skills' launcher); with
--no-fsync, bench/no_fsync.c as well, so that the disk's flushes cost
nothing. Each pass's time is split into the time inside the skills' own
operations, inside Orvane's operations (outside the skills) and inside the
engine itself (outside both), as wall time and as processor time (the wall
time of a small sweep is mostly waiting on fsync, which swings with the
disk's load; the processor time does not).

Prints, side by side for every size and for the best of the repeats, per
case: the wall time of each part, the processor time outside the skills,
the rewrites of the audit file and the bytes written to it; and per sweep
the wall time of its first pass (configuring and staging every case), then
the ratios of each larger size's figures per case to the smallest's. Goals:
the time outside the skills per case at 1,000 cases (and more) at most 1.5
times that at 10, in processor time as in wall time; the bytes written to
the audit file per case at most twice.
"""

from __future__ import annotations

import argparse
import ctypes
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

# What the engine calls on Orvane, timed one level deep.
ORVANE_OPERATIONS = (
    "set_skill_inputs",
    "set_skill_advanced_parameters",
    "run",
    "monitor_run",
    "analyze",
    "get_post_context",
    "validate_inputs",
    "validate_workflow",
    "_load_workflow",
    "_get_agent_skill_objs",
    "_load_skill_advanced_parameters",
)
KINDS = ("orvane", "skills")


class Clock:
    """Wall and processor seconds spent inside the outermost call of each
    timed kind."""

    def __init__(self) -> None:
        self.depth = {kind: 0 for kind in KINDS}
        self.reset()

    def reset(self) -> None:
        self.wall = {kind: 0.0 for kind in KINDS}
        self.cpu = {kind: 0.0 for kind in KINDS}
        self.by_operation: dict[str, float] = {}

    def timed(self, kind, function):
        @functools.wraps(function)
        def call(*arguments, **keywords):
            self.depth[kind] += 1
            start, start_cpu = time.perf_counter(), time.process_time()
            try:
                return function(*arguments, **keywords)
            finally:
                self.depth[kind] -= 1
                if self.depth[kind] == 0:
                    seconds = time.perf_counter() - start
                    self.wall[kind] += seconds
                    self.cpu[kind] += time.process_time() - start_cpu
                    key = f"{kind}.{function.__name__}"
                    self.by_operation[key] = self.by_operation.get(key, 0.0) + seconds

        return call


def audit_counters() -> tuple[int, int]:
    """(rewrites, bytes) of agent_workflow.json so far, from the preloaded
    counting library."""
    process = ctypes.CDLL(None)
    for name in ("brenvik_bench_audit_rewrites", "brenvik_bench_audit_bytes"):
        getattr(process, name).restype = ctypes.c_ulonglong
    return process.brenvik_bench_audit_rewrites(), process.brenvik_bench_audit_bytes()


def one_sweep(size: int) -> dict:
    """The execute passes of one sweep: seconds by where they went, the first
    pass's wall time, and the audit file's rewrites and bytes written."""
    import brenvik.orvane as orvane_module
    import brenvik.travenor as travenor_module
    from tests.helpers import wait_until
    from tests.travenor import quick_agent
    from veldra_base import BaseSkill

    # Batches start every case in a login shell: keep the user's profile out of it.
    os.environ["HOME"] = tempfile.mkdtemp()
    os.environ["ORVANE_RUN_MODE"] = "native"
    orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = 0.001
    quick_agent.install()
    clock = Clock()

    class TimedOrvane(orvane_module.Orvane):
        pass

    for name in ORVANE_OPERATIONS:
        setattr(TimedOrvane, name, clock.timed("orvane", getattr(orvane_module.Orvane, name)))
    for name, member in vars(BaseSkill).items():
        if callable(member) and not name.startswith("__"):
            setattr(quick_agent.QuickSkill, name, clock.timed("skills", getattr(quick_agent.QuickSkill, name)))

    with tempfile.TemporaryDirectory() as work_dir:
        orv = TimedOrvane(work_dir)
        engine = travenor_module.Travenor(orv, work_dir)
        quick_agent.read_metadata(orv)
        if engine.build_workflow(**quick_agent.sweep_request(size))["status"] != "workflow_built":
            raise SystemExit("the sweep was refused")
        clock.reset()
        rewrites_before, bytes_before = audit_counters()
        wall = cpu = 0.0
        passes = []
        while engine._active_workflow() is not None:
            start, start_cpu = time.perf_counter(), time.process_time()
            report = engine.execute(300)
            passes.append(time.perf_counter() - start)
            wall += passes[-1]
            cpu += time.process_time() - start_cpu
            if report.get("pause_reason") not in travenor_module.RESUMABLE_PAUSE_REASONS:
                break
            names = engine._active_workflow()["expected_tool_call"]["arguments"]["case_names"]
            markers = [Path(work_dir, name, "run_finished.pid") for name in names]
            if not wait_until(
                lambda markers=markers: all(marker.exists() for marker in markers), seconds=3600, interval=0.01
            ):
                raise SystemExit("the runs did not finish")
        if report.get("pause_reason") != "completed":
            raise SystemExit(f"the sweep did not complete: {report}")
        rewrites, written = audit_counters()
        return {
            "wall": {
                "total": wall,
                "skills": clock.wall["skills"],
                "orvane": clock.wall["orvane"] - clock.wall["skills"],
            },
            "cpu": {"total": cpu, "skills": clock.cpu["skills"]},
            "first_pass": passes[0],
            "audit_rewrites": rewrites - rewrites_before,
            "audit_bytes": written - bytes_before,
            "by_operation": dict(clock.by_operation),
        }


def build_library(source: str, directory: str) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise SystemExit(f"no C compiler to build bench/{source}")
    library = os.path.join(directory, f"lib{Path(source).stem}.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", library, str(HERE / source), "-ldl"], check=True)
    return library


def sweep_in_worker(size: int, preload: str) -> dict:
    env = dict(os.environ, LD_PRELOAD=preload)
    completed = subprocess.run(
        [sys.executable, __file__, "--worker", str(size)], env=env, stdout=subprocess.PIPE, text=True, check=False
    )
    if completed.returncode != 0:
        raise SystemExit(f"the worker of {size} cases failed; its error is above")
    return json.loads(completed.stdout.splitlines()[-1])


def outside_skills(sweep: dict, clock: str) -> float:
    return sweep[clock]["total"] - sweep[clock]["skills"]


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        print(json.dumps(one_sweep(int(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 1000, 5000])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--no-fsync", action="store_true", help="preload bench/no_fsync.c as well")
    parser.add_argument("--detail", action="store_true", help="also the cost per case of each timed operation")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as libraries:
        preload = [build_library("count_audit_writes.c", libraries)]
        if args.no_fsync:
            preload.append(build_library("no_fsync.c", libraries))
        sweeps = {}
        for size in args.sizes:
            runs = [sweep_in_worker(size, " ".join(preload)) for _ in range(args.repeat)]
            sweeps[size] = min(runs, key=lambda sweep: outside_skills(sweep, "cpu"))

    flushes = "fsync disabled" if args.no_fsync else "with fsync"
    print(f"execute, solve sweep on one shape, {flushes}, best of {args.repeat}; per case unless said otherwise")
    print(
        f"{'cases':>6} | {'wall ms: total':>14} {'skills':>8} {'orvane':>8} {'engine':>8} {'outside skills':>15} | "
        f"{'cpu ms outside skills':>21} | {'first pass s':>12} | {'audit rewrites':>14} {'audit kB':>10}"
    )
    per_case = {}
    for size, sweep in sweeps.items():
        wall = sweep["wall"]
        row = {
            "wall": outside_skills(sweep, "wall") / size * 1000,
            "cpu": outside_skills(sweep, "cpu") / size * 1000,
            "bytes": sweep["audit_bytes"] / size,
        }
        per_case[size] = row
        engine = wall["total"] - wall["skills"] - wall["orvane"]
        print(
            f"{size:6d} | {wall['total'] / size * 1000:14.3f} {wall['skills'] / size * 1000:8.3f} "
            f"{wall['orvane'] / size * 1000:8.3f} {engine / size * 1000:8.3f} {row['wall']:15.3f} | "
            f"{row['cpu']:21.3f} | {sweep['first_pass']:12.2f} | {sweep['audit_rewrites'] / size:14.2f} "
            f"{row['bytes'] / 1000:10.1f}"
        )
        if args.detail:
            for name, seconds in sorted(sweep["by_operation"].items(), key=lambda item: -item[1]):
                print(f"{'':6}   {seconds / size * 1000:12.3f}  {name} (outermost calls, skills included)")
    smallest = min(args.sizes)
    small = per_case[smallest]
    for size in sorted(args.sizes):
        if size == smallest:
            continue
        large = per_case[size]
        print(
            f"per case at {size} / at {smallest} (goals: 1.5, 1.5, 2): outside the skills, wall "
            f"{large['wall'] / small['wall']:.2f}, processor {large['cpu'] / small['cpu']:.2f}; "
            f"audit bytes {large['bytes'] / small['bytes']:.2f}"
        )


if __name__ == "__main__":
    main()
