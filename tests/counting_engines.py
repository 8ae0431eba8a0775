"""Stand-ins for Slurm's `squeue` and Docker's `docker container inspect`
that answer at once that every job and container asked about runs, and log
each call, one line per call, to the file named by ENGINE_LOG: what is
counted is how often the caller asks, not how fast an engine answers.

    env = counting_engines(directory)   # PATH with the stand-ins first, and ENGINE_LOG
    env = counting_engines(directory, slurm_runs_jobs=False)   # squeue lists no job at all
    engine_calls(env)                   # the calls so far: ["squeue", "docker", ...]

And configured shape cases of the quick agent (tests/travenor/quick_agent.py)
recorded as launched on those engines, as their launch would leave them:

    single_slurm_jobs(orv, work_dir, names)   # a Slurm job each
    single_containers(orv, work_dir, names)   # a container each
    one_batch_job(orv, work_dir, names)       # all staged in the batch BATCH, one Slurm job
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from tests.helpers import edit_audit
from tests.travenor.quick_agent import AGENT, SHAPE

BATCH = "quick_shape_20250101T000000Z"

SQUEUE = r"""#!/usr/bin/env python3
import os, sys
with open(os.environ["ENGINE_LOG"], "a") as log:
    log.write("squeue\n")
arguments = sys.argv[1:]
jobs = arguments[arguments.index("--jobs") + 1].split(",")


def listed(job):
    line = arguments[arguments.index("--format") + 1]
    for field, value in (("%i", job), ("%T", "RUNNING"), ("%N", "node"), ("%k", "(null)"), ("%j", "job")):
        line = line.replace(field, value)
    return line


print("\n".join(listed(job) for job in jobs))
"""

# Slurm that runs no job at all: every job asked about, by id or by name, has ended.
SQUEUE_LISTING_NONE = r"""#!/usr/bin/env python3
import os
with open(os.environ["ENGINE_LOG"], "a") as log:
    log.write("squeue\n")
"""

DOCKER = r"""#!/usr/bin/env python3
import os, sys
with open(os.environ["ENGINE_LOG"], "a") as log:
    log.write("docker\n")
arguments = sys.argv[1:]
with_ids = "{{.Id}}" in arguments[arguments.index("--format") + 1]
names = [name for name in arguments[arguments.index("--format") + 2:] if name != "--"]
print("\n".join(f"{name} true" if with_ids else "true" for name in names))
"""


def counting_engines(directory: Path, slurm_runs_jobs: bool = True) -> dict[str, str]:
    """The environment that puts the stand-ins first on PATH, and their log."""
    bin_dir = directory / "counting-engines"
    bin_dir.mkdir(parents=True, exist_ok=True)
    for name, text in (("squeue", SQUEUE if slurm_runs_jobs else SQUEUE_LISTING_NONE), ("docker", DOCKER)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    log = directory / "engine.log"
    log.write_text("")
    return {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "ENGINE_LOG": str(log)}


def engine_calls(env: dict[str, str]) -> list[str]:
    return Path(env["ENGINE_LOG"]).read_text().splitlines()


def recorded_launched(orv, names: list[str], status: str) -> None:
    """Each case's run recorded as launched, as its launch would."""
    skill = orv.agents[AGENT].get_skill(SHAPE)
    for name in names:
        orv._bind_existing_case_dir(AGENT, skill, name)
        orv._record_workflow_phase(AGENT, SHAPE, skill, "run", {"status": status, "note": "launched"})


def single_slurm_jobs(orv, work_dir: Path, names: list[str]) -> None:
    recorded_launched(orv, names, "submitted")
    for index, name in enumerate(names):
        (work_dir / name / "run_job.json").write_text(json.dumps({"slurm_job_id": str(100 + index)}))


def single_containers(orv, work_dir: Path, names: list[str]) -> None:
    recorded_launched(orv, names, "running")
    for index, name in enumerate(names):
        (work_dir / name / "run_container.cid").write_text(f"{index:064x}")


def one_batch_job(orv, work_dir: Path, names: list[str]) -> None:
    recorded_launched(orv, names, "staged")
    folder = work_dir / "_run_batches" / BATCH
    folder.mkdir(parents=True)
    (folder / "batch_started.json").write_text(json.dumps({"cases": [{"case_name": name} for name in names]}))
    (folder / "run_job.json").write_text(json.dumps({"slurm_job_id": "99"}))
    edit_audit(
        work_dir, lambda audit: [audit["cases"][name]["phases"]["run"].update(batch_name=BATCH) for name in names]
    )
