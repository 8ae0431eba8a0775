"""Cost of monitor_run, run by hand:

    .venv/bin/python bench/bench_monitor.py [--sizes 10 100 1000] [--repeat 3]

For each size N, N cases of the quick test agent (tests/travenor/quick_agent.py)
are monitored with one `monitor_run` call (wait false), the stand-in skill
answering whether their jobs are going (veldra_base.jobs):

- native runs still going: each case launched with `run` through the
  stand-in launcher, its run a `sleep` (N processes), against
- the same N runs ended (stopped by SIGTERM, their scripts leave their
  completion markers);
- hpc single runs: each case's record names a Slurm job of its own;
- an hpc batch: the N cases staged in one batch, one Slurm job;
- docker single runs: each case names a container of its own.

The engines are the tests' scripted Slurm and Docker (tests/scripted_engines.py),
which run every job and container recorded and log each call, so what is
counted is how often the monitor asks, not how fast a real controller answers.

Prints per size the seconds of one call (best of the repeats) for going and
ended native runs and their ratio, and the engine calls of one call in each
of the three engine set-ups. Goals: the engine calls of one call flat in N
(one per look of a batch, one for all listed jobs of one engine), and a going
native run within a few times an ended one.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import brenvik.orvane as orvane_module  # noqa: E402
from tests.scripted_engines import (  # noqa: E402
    ScriptedDocker,
    ScriptedSlurm,
    one_batch_job,
    single_containers,
    single_slurm_jobs,
)
from tests.travenor import quick_agent  # noqa: E402

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


def configured(root: Path, count: int) -> tuple[object, list[str]]:
    work = root / "work"
    work.mkdir()
    orv = orvane_module.Orvane(str(work))
    return orv, quick_agent.configure(orv, count)


def timed_monitor(orv, names: list[str], engine: ScriptedSlurm, repeat: int) -> tuple[float, int]:
    """The best seconds of one monitor_run over the cases, and the engine
    calls one such call makes."""
    best = float("inf")
    for _ in range(repeat):
        engine.log.write_text("")
        start = time.perf_counter()
        answer = orv.monitor_run(AGENT, SHAPE, names, wait=False)
        best = min(best, time.perf_counter() - start)
        assert len(answer["cases"]) == len(names)
    return best, len(engine.calls())


def going_runs(orv, work: Path, names: list[str]) -> list[int]:
    """Each case launched natively through the stand-in launcher, its run a
    sleep; the process groups of the runs."""
    os.environ["ORVANE_RUN_MODE"] = "native"
    skill = orv.agents[AGENT].get_skill(SHAPE)
    skill.build_run_commands = lambda: ["sleep 3600"]
    try:
        for name in names:
            orv.run(AGENT, SHAPE, [name])
    finally:
        del skill.build_run_commands
        del os.environ["ORVANE_RUN_MODE"]
    return [json.loads((work / name / "run_job.json").read_text())["pgid"] for name in names]


def stopped(work: Path, names: list[str], groups: list[int]) -> None:
    """The runs stopped; each script leaves its marker as it ends."""
    for group in groups:
        try:
            os.killpg(group, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 120
    while not all((work / name / "run_finished.pid").exists() for name in names):
        if time.monotonic() > deadline:
            raise RuntimeError("the stopped runs left no markers")
        time.sleep(0.05)


def one_size(count: int, repeat: int) -> dict[str, float]:
    row: dict[str, float] = {}
    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary)
        slurm, docker = ScriptedSlurm(root), ScriptedDocker(root)
        os.environ.update({**slurm.env, **docker.env})
        # Native runs going, then ended.
        orv, names = configured(root, count)
        groups = going_runs(orv, root / "work", names)
        try:
            row["going"], _ = timed_monitor(orv, names, slurm, repeat)
        finally:
            stopped(root / "work", names, groups)
        row["ended"], _ = timed_monitor(orv, names, slurm, repeat)
        for name in names:
            (root / "work" / name / "run_finished.pid").unlink()
            (root / "work" / name / "run_job.json").unlink()
        # hpc single runs: a Slurm job each.
        single_slurm_jobs(orv, root / "work", names, slurm)
        _, row["hpc runs"] = timed_monitor(orv, names, slurm, 1)
        # docker single runs: a container each, its group gone.
        for name in names:
            (root / "work" / name / "run_job.json").unlink()
        single_containers(orv, root / "work", names, docker)
        _, row["docker runs"] = timed_monitor(orv, names, slurm, 1)
        # One hpc batch of all the cases.
        for name in names:
            (root / "work" / name / "run_container.cid").unlink()
        one_batch_job(orv, root / "work", names, slurm)
        orv = orvane_module.Orvane(str(root / "work"))
        _, row["hpc batch"] = timed_monitor(orv, names, slurm, 1)
    return row


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()
    quick_agent.install()
    rows = {count: one_size(count, options.repeat) for count in options.sizes}
    print(
        f"{'cases':>6} {'going s':>9} {'ended s':>9} {'going/ended':>12} {'hpc runs':>9} {'hpc batch':>10} "
        f"{'docker runs':>12}   (engine calls of one monitor_run)"
    )
    for count, row in rows.items():
        print(
            f"{count:>6} {row['going']:>9.4f} {row['ended']:>9.4f} {row['going'] / row['ended']:>12.1f} "
            f"{int(row['hpc runs']):>9} {int(row['hpc batch']):>10} {int(row['docker runs']):>12}"
        )


if __name__ == "__main__":
    main()
