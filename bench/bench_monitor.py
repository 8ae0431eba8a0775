"""Cost of monitor_run, run by hand:

    .venv/bin/python bench/bench_monitor.py [--sizes 10 100 1000] [--repeat 3]

For each size N, N cases of the quick test agent (tests/travenor/quick_agent.py)
are monitored with one `monitor_run` call (wait false), the stand-in skill
answering whether their jobs are going (veldra_base.jobs):

- native runs still going: each case's job record names a process group
  that runs (one shared group, so that no N processes are needed), against
- the same N runs ended (their completion markers written);
- hpc single runs: each case's record names a Slurm job of its own;
- an hpc batch: the N cases staged in one batch, one Slurm job;
- docker single runs: each case names a container of its own.

The engines are stand-ins on PATH (`squeue`, `docker`) that answer at once
that every job or container runs, and log each call, so what is counted is
how often the monitor asks, not how fast a real controller answers.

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
import socket
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import brenvik.orvane as orvane_module  # noqa: E402
from tests.travenor import quick_agent  # noqa: E402

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
BATCH = "quick_shape_20250101T000000Z"

# Stand-in engines: each call is one line of the log named by ENGINE_LOG.
SQUEUE = r"""#!/usr/bin/env python3
import os, sys
with open(os.environ["ENGINE_LOG"], "a") as log:
    log.write("squeue\n")
arguments = sys.argv[1:]
jobs = arguments[arguments.index("--jobs") + 1].split(",")
with_ids = "%i" in arguments[arguments.index("--format") + 1]
print("\n".join(f"{job} RUNNING" if with_ids else "RUNNING" for job in jobs))
"""
DOCKER = r"""#!/usr/bin/env python3
import os, sys
with open(os.environ["ENGINE_LOG"], "a") as log:
    log.write("docker\n")
arguments = sys.argv[1:]
with_ids = "{{.Id}}" in arguments[arguments.index("--format") + 1]
names = arguments[arguments.index("--format") + 2:]
print("\n".join(f"{name} true" if with_ids else "true" for name in names))
"""


def boot_id() -> str:
    return Path("/proc/sys/kernel/random/boot_id").read_text().strip()


def start_ticks(pid: int) -> int:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rfind(")") + 1:].split()[19])


def engines(root: Path) -> dict[str, str]:
    """A PATH with the stand-in engines first, and their log."""
    bin_dir = root / "bin"
    bin_dir.mkdir()
    for name, text in (("squeue", SQUEUE), ("docker", DOCKER)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    return {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "ENGINE_LOG": str(root / "engine.log")}


def configured(root: Path, count: int) -> tuple[object, list[str]]:
    work = root / "work"
    work.mkdir()
    orv = orvane_module.Orvane(str(work))
    names = [case["case_name"] for case in orv.set_skill_inputs(
        AGENT, SHAPE, [{"inputs": {"size": float(index)}} for index in range(count)])["cases"]]
    return orv, names


def recorded(orv, names: list[str], status: str) -> None:
    """Each case's run recorded as launched, as its launch would."""
    skill = orv.agents[AGENT].get_skill(SHAPE)
    for name in names:
        orv._bind_existing_case_dir(AGENT, skill, name)
        orv._record_workflow_phase(AGENT, SHAPE, skill, "run", {"status": status, "note": "launched"})


def write_json(path: Path, value) -> None:
    path.write_text(json.dumps(value))


def timed_monitor(orv, names: list[str], log: Path, repeat: int) -> tuple[float, int]:
    """The best seconds of one monitor_run over the cases, and the engine
    calls one such call makes."""
    best = float("inf")
    for _ in range(repeat):
        log.write_text("")
        start = time.perf_counter()
        answer = orv.monitor_run(AGENT, SHAPE, names, wait=False)
        best = min(best, time.perf_counter() - start)
        assert len(answer["cases"]) == len(names)
    return best, len(log.read_text().splitlines())


def one_size(count: int, repeat: int, leader: int) -> dict[str, float]:
    row: dict[str, float] = {}
    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary)
        os.environ.update(engines(root))
        log = root / "engine.log"
        log.write_text("")
        # Native runs going, then ended.
        orv, names = configured(root, count)
        recorded(orv, names, "running")
        process = {"host": socket.gethostname(), "boot_id": boot_id(), "pgid": leader,
                   "leader_start_ticks": start_ticks(leader)}
        for name in names:
            write_json(root / "work" / name / "run_job.json", process)
        row["going"], _ = timed_monitor(orv, names, log, repeat)
        for name in names:
            (root / "work" / name / "run_finished.pid").write_text("1\n")
        row["ended"], _ = timed_monitor(orv, names, log, repeat)
        for name in names:
            (root / "work" / name / "run_finished.pid").unlink()
        # hpc single runs: a Slurm job each.
        recorded(orv, names, "submitted")
        for index, name in enumerate(names):
            write_json(root / "work" / name / "run_job.json", {"slurm_job_id": str(1000 + index)})
        _, row["hpc runs"] = timed_monitor(orv, names, log, 1)
        # docker single runs: a container each, its group gone.
        recorded(orv, names, "running")
        for index, name in enumerate(names):
            (root / "work" / name / "run_job.json").unlink()
            (root / "work" / name / "run_container.cid").write_text(f"{index:064x}")
        _, row["docker runs"] = timed_monitor(orv, names, log, 1)
        # One hpc batch of all the cases.
        folder = root / "work" / "_run_batches" / BATCH
        folder.mkdir(parents=True)
        write_json(folder / "batch_started.json", {"cases": [{"case_name": name} for name in names]})
        write_json(folder / "run_job.json", {"slurm_job_id": "999"})
        recorded(orv, names, "staged")
        audit = root / "work" / "agent_workflow.json"
        document = json.loads(audit.read_text())
        for name in names:
            document["cases"][name]["phases"]["run"]["batch_name"] = BATCH
            (root / "work" / name / "run_container.cid").unlink()
        audit.write_text(json.dumps(document, indent=2))
        orv = orvane_module.Orvane(str(root / "work"))
        _, row["hpc batch"] = timed_monitor(orv, names, log, 1)
    return row


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()
    module = types.ModuleType(quick_agent.PACKAGE)
    module.QuickAgent = quick_agent.QuickAgent
    sys.modules[quick_agent.PACKAGE] = module
    orvane_module.AGENT_REGISTRY = [{"name": quick_agent.PACKAGE, "class": "QuickAgent"}]
    # One process group that runs for the whole bench: every going run names it.
    leader = subprocess.Popen(["sleep", "3600"], start_new_session=True)
    try:
        rows = {count: one_size(count, options.repeat, leader.pid) for count in options.sizes}
    finally:
        leader.kill()
        leader.wait()
    print(f"{'cases':>6} {'going s':>9} {'ended s':>9} {'going/ended':>12} {'hpc runs':>9} {'hpc batch':>10} "
          f"{'docker runs':>12}   (engine calls of one monitor_run)")
    for count, row in rows.items():
        print(f"{count:>6} {row['going']:>9.4f} {row['ended']:>9.4f} {row['going'] / row['ended']:>12.1f} "
              f"{int(row['hpc runs']):>9} {int(row['hpc batch']):>10} {int(row['docker runs']):>12}")


if __name__ == "__main__":
    main()
