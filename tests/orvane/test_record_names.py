"""A name read from a file of the working directory becomes part of a path
only as one plain directory name: a job record's launch token and job name,
a container's id file, the batch a case's run phase names and the case
names of a batch's launch record. A record that holds anything else is a
damaged one: it tells nothing, and nothing outside the working directory is
looked at or touched through it."""

from __future__ import annotations

import json
import socket
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import RUN_SECONDS, edit_audit, ended_process_group
from tests.scripted_engines import BATCH, ScriptedDocker, ScriptedSlurm, in_use, one_batch_job
from tests.travenor import quick_agent

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
# From <work>/<case>/run_claim_x: <work>/../outside/victim.
CLIMBING_TOKEN = "x/../../../outside/victim"
TOKEN = "0123456789abcdef"
BOOT_ID = Path("/proc/sys/kernel/random/boot_id")


@pytest.fixture
def orv(monkeypatch, work_dir, fast_monitor):
    quick_agent.install_for_test(monkeypatch)
    return orvane_module.Orvane(str(work_dir))


def engines(monkeypatch, tmp_path) -> ScriptedSlurm:
    """A scripted Slurm and Docker, in use: the Slurm."""
    slurm, docker = ScriptedSlurm(tmp_path), ScriptedDocker(tmp_path)
    in_use(slurm, monkeypatch)
    in_use(docker, monkeypatch)
    return slurm


@pytest.fixture
def slurm_runs_no_job(monkeypatch, tmp_path):
    """Engines that are asked, and Slurm lists no job: every claim that no
    job took is one a look gives up."""
    return engines(monkeypatch, tmp_path)


@pytest.fixture
def outside(work_dir) -> Path:
    """A folder beside the working directory, which nothing of it may reach."""
    folder = work_dir.parent / "outside"
    folder.mkdir()
    return folder


def files_in(folder: Path) -> dict[str, bytes]:
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


def test_a_launch_token_that_climbs_out_of_its_case_leads_the_next_launch_nowhere(
    orv, work_dir, outside, slurm_runs_no_job
):
    [name] = quick_agent.configure(orv, 1)
    case = work_dir / name
    (case / "run_claim_x").mkdir()
    (case / "run_job.json").write_text(json.dumps({"slurm_job_name": name, "launch_token": CLIMBING_TOKEN}))
    (outside / "victim.pending").write_text("not the case's\n")

    # A damaged record may name a job that runs: nothing tells it gone, so
    # the case stays in flight, and the refusal names the way out.
    with pytest.raises(RuntimeError, match="no plain name.*writes `run_finished.pid`"):
        orv.run(AGENT, SHAPE, [name])
    assert files_in(outside) == {"victim.pending": b"not the case's\n"}

    (case / "run_finished.pid").write_text("written by the user\n")
    orv.run(AGENT, SHAPE, [name])

    answer = orv.monitor_run(AGENT, SHAPE, [name], wait=True, timeout=RUN_SECONDS)["cases"][0]["monitor_run"]
    assert answer["status"] == "pass", answer
    assert files_in(outside) == {"victim.pending": b"not the case's\n"}


def _record(name: str, token: str) -> dict[str, str]:
    return {"slurm_job_name": name, "launch_token": token}


# What a case directory holds besides its own files: {name: text, or None
# for a folder}; and what lies outside.
DAMAGED_RECORDS = {
    "token climbing to a claim outside": (
        {"run_claim_x": None, "run_job.json": json.dumps(_record("case", CLIMBING_TOKEN))},
        {"victim.pending": "not the case's\n"},
    ),
    "token climbing to a claim taken outside": (
        {"run_claim_x": None, "run_job.json": json.dumps(_record("case", CLIMBING_TOKEN))},
        {"victim.started": "not the case's\n"},
    ),
    "token no file name can carry": ({"run_job.json": json.dumps(_record("case", "\ud800"))}, {}),
    "job name with a slash": (
        {f"run_claim_{TOKEN}.pending": "", "run_job.json": json.dumps(_record("../victim", TOKEN))},
        {},
    ),
    "container id climbing out": ({"run_container.cid": "../../outside/victim"}, {"victim": "not the case's\n"}),
}


@pytest.mark.parametrize("in_case, beside", DAMAGED_RECORDS.values(), ids=DAMAGED_RECORDS.keys())
def test_a_damaged_job_record_tells_nothing_and_touches_nothing(
    orv, work_dir, outside, slurm_runs_no_job, in_case, beside
):
    """Were it read, Slurm's answer that it runs no job would give a claim
    up, and Docker's that it has no such container would tell the case over."""
    [name] = quick_agent.configure(orv, 1)
    case = work_dir / name
    for entry, text in in_case.items():
        if text is None:
            (case / entry).mkdir()
        else:
            (case / entry).write_text(text)
    for entry, text in beside.items():
        (outside / entry).write_text(text)
    case_before, outside_before = files_in(case), files_in(outside)
    skill = orv.agents[AGENT].get_skill(SHAPE)

    # Neither going nor gone: why it cannot be told.
    [answer] = skill.jobs_alive([str(case)])
    assert isinstance(answer, str) and answer, answer
    assert skill.is_job_alive(str(case)) == answer

    assert slurm_runs_no_job.calls() == []
    assert (files_in(case), files_in(outside)) == (case_before, outside_before)


def test_a_batch_named_outside_the_batch_folders_is_never_given_up(orv, work_dir, outside, slurm_runs_no_job):
    """A staged case whose run phase names a batch by a path that climbs out
    of `_run_batches`: its launch record out there is never renamed."""
    [name] = quick_agent.configure(orv, 1)
    one_batch_job(orv, work_dir, [name], None)
    (outside / "batch").mkdir()
    (outside / "batch" / "batch_pending.json").write_text(json.dumps({"cases": [{"case_name": name}]}))
    edit_audit(work_dir, lambda audit: audit["cases"][name]["phases"]["run"].update(batch_name="../../outside/batch"))

    orv.run(AGENT, SHAPE, [name])

    answer = orv.monitor_run(AGENT, SHAPE, [name], wait=True, timeout=RUN_SECONDS)["cases"][0]["monitor_run"]
    assert answer["status"] == "pass", answer
    assert files_in(outside) == {"batch/batch_pending.json": json.dumps({"cases": [{"case_name": name}]}).encode()}


def _process_record(**fields: object) -> dict[str, object]:
    """A batch's process record of a group that is gone, on this machine."""
    return {
        "host": socket.gethostname(),
        "boot_id": BOOT_ID.read_text().strip(),
        "pgid": ended_process_group(),
        **fields,
    }


# A file of the batch folder, and what it holds given the staged case's name.
DAMAGED_BATCH_RECORDS = {
    "listed case no file name can carry": (
        "batch_started.json",
        lambda name: {"cases": [{"case_name": name}, {"case_name": "\ud800"}]},
    ),
    "listed case climbing out": (
        "batch_started.json",
        lambda name: {"cases": [{"case_name": name}, {"case_name": f"../outside/{name}"}]},
    ),
    "listed case by its absolute path": (
        "batch_started.json",
        lambda name: {"cases": [{"case_name": name}, {"case_name": f"/{name}"}]},
    ),
    "process record's host no name can carry": ("batch_process.json", lambda name: _process_record(host="\ud800")),
    "process record's boot no name can carry": ("batch_process.json", lambda name: _process_record(boot_id="\ud800")),
    "process record's namespace no name can carry": (
        "batch_process.json",
        lambda name: _process_record(pid_namespace="\ud800"),
    ),
}


@pytest.mark.parametrize("record, content", DAMAGED_BATCH_RECORDS.values(), ids=DAMAGED_BATCH_RECORDS.keys())
def test_a_damaged_batch_record_counts_as_one_that_tells_nothing(orv, work_dir, monkeypatch, tmp_path, record, content):
    """A launch record that lists no plain case name is one that cannot be
    read, and a process record that names no machine, boot or namespace
    tells nothing: the batch's job, which Slurm runs, keeps its case in
    flight."""
    slurm = engines(monkeypatch, tmp_path)
    [name] = quick_agent.configure(orv, 1)
    one_batch_job(orv, work_dir, [name], slurm)
    (work_dir / "_run_batches" / BATCH / record).write_text(json.dumps(content(name)))

    assert orv._launch_states(AGENT, SHAPE, [name])[name]["state"] == "in_flight"
