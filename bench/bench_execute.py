"""Cost per case of execute, run by hand:

    .venv/bin/python bench/bench_execute.py [--sizes 10 300] [--repeat 3]

Executes, for each size N, a solve sweep of N cases on one shape
("single-skill-with-prereq-multi-run") with the quick test agent
(tests/travenor/quick_agent.py), whose runs are one shell line each and
finish at once: the shape's waiting single run, the phase switch, the
warm-start step over all N cases, the batch launch, and, once every run has
finished, the resumed pass that monitors and analyzes them. Only the execute
passes are timed, not the wait for the batch between them.

Each pass's time is split into the time inside the skills' own operations,
inside Orvane's operations (outside the skills) and inside the engine itself
(outside both). Prints, for the best of the repeats, the cost per case of
each and the ratio of the largest size's cost per case to the smallest's;
the engine's own cost per case, all time outside the skills, should stay
within twice that of the smallest size.
"""

from __future__ import annotations

import argparse
import functools
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import brenvik.orvane as orvane_module  # noqa: E402
import brenvik.travenor as travenor_module  # noqa: E402
from tests.helpers import wait_until  # noqa: E402
from tests.travenor import quick_agent  # noqa: E402
from veldra_base import BaseSkill  # noqa: E402

# What the engine calls on Orvane, timed one level deep.
ORVANE_OPERATIONS = ("set_skill_inputs", "set_skill_advanced_parameters", "run", "monitor_run", "analyze",
                     "get_post_context", "validate_inputs", "validate_workflow", "_load_workflow",
                     "_get_agent_skill_objs", "_load_skill_advanced_parameters")


class Clock:
    """Seconds spent inside the outermost call of each timed kind."""

    def __init__(self) -> None:
        self.depth = {"orvane": 0, "skills": 0}
        self.reset()

    def reset(self) -> None:
        self.spent = {"orvane": 0.0, "skills": 0.0}
        self.by_operation: dict[str, float] = {}

    def timed(self, kind, function):
        @functools.wraps(function)
        def call(*arguments, **keywords):
            self.depth[kind] += 1
            start = time.perf_counter()
            try:
                return function(*arguments, **keywords)
            finally:
                self.depth[kind] -= 1
                if self.depth[kind] == 0:
                    seconds = time.perf_counter() - start
                    self.spent[kind] += seconds
                    key = f"{kind}.{function.__name__}"
                    self.by_operation[key] = self.by_operation.get(key, 0.0) + seconds
        return call


CLOCK = Clock()


class TimedOrvane(orvane_module.Orvane):
    pass


for _name in ORVANE_OPERATIONS:
    setattr(TimedOrvane, _name, CLOCK.timed("orvane", getattr(orvane_module.Orvane, _name)))
for _name, _member in vars(BaseSkill).items():
    if callable(_member) and not _name.startswith("__"):
        setattr(quick_agent.QuickSkill, _name, CLOCK.timed("skills", getattr(quick_agent.QuickSkill, _name)))


def one_sweep(size: int) -> dict[str, float]:
    """Seconds of the execute passes of one sweep, split by where they went."""
    with tempfile.TemporaryDirectory() as work_dir:
        orv = TimedOrvane(work_dir)
        engine = travenor_module.Travenor(orv, work_dir)
        quick_agent.read_metadata(orv)
        if engine.build_workflow(**quick_agent.sweep_request(size))["status"] != "workflow_built":
            raise SystemExit("the sweep was refused")
        CLOCK.reset()
        total = 0.0
        while engine._active_workflow() is not None:
            start = time.perf_counter()
            report = engine.execute(300)
            total += time.perf_counter() - start
            if report.get("pause_reason") not in travenor_module.RESUMABLE_PAUSE_REASONS:
                break
            names = engine._active_workflow()["expected_tool_call"]["arguments"]["case_names"]
            markers = [Path(work_dir, name, "run_finished.pid") for name in names]
            if not wait_until(lambda: all(marker.exists() for marker in markers), seconds=600, interval=0.01):
                raise SystemExit("the runs did not finish")
        if report.get("pause_reason") != "completed":
            raise SystemExit(f"the sweep did not complete: {report}")
        skills = CLOCK.spent["skills"]
        orvane = CLOCK.spent["orvane"] - skills
        return {"total": total, "skills": skills, "orvane": orvane, "engine": total - orvane - skills,
                "by_operation": dict(CLOCK.by_operation)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 300])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--detail", action="store_true", help="also the cost per case of each timed operation")
    args = parser.parse_args()
    # Batches start every case in a login shell: keep the user's profile out of it.
    os.environ["HOME"] = tempfile.mkdtemp()
    os.environ["ORVANE_RUN_MODE"] = "native"
    orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = 0.001
    quick_agent.install()

    print(f"execute, solve sweep on one shape, best of {args.repeat}; milliseconds per case")
    print(f"{'cases':>6} {'total':>9} {'skills':>9} {'orvane':>9} {'engine':>9} {'outside skills':>15}")
    per_case = {}
    for size in args.sizes:
        best = min((one_sweep(size) for _ in range(args.repeat)), key=lambda spent: spent["total"] - spent["skills"])
        operations = best.pop("by_operation")
        per_case[size] = {kind: seconds / size * 1000 for kind, seconds in best.items()}
        row = per_case[size]
        print(f"{size:6d} {row['total']:9.3f} {row['skills']:9.3f} {row['orvane']:9.3f} {row['engine']:9.3f} "
              f"{row['total'] - row['skills']:15.3f}")
        if args.detail:
            for name, seconds in sorted(operations.items(), key=lambda item: -item[1]):
                print(f"{'':6} {seconds / size * 1000:9.3f}  {name} (outermost calls, skills included)")
    smallest, largest = min(args.sizes), max(args.sizes)
    small, large = per_case[smallest], per_case[largest]
    print(f"cost per case at {largest} / at {smallest}: outside the skills "
          f"{(large['total'] - large['skills']) / (small['total'] - small['skills']):.2f}, "
          f"orvane {large['orvane'] / small['orvane']:.2f}, engine {large['engine'] / small['engine']:.2f}")


if __name__ == "__main__":
    main()
