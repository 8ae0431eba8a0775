"""Crash test: a child process runs a scripted scenario and is killed with
SIGKILL at each of its state and audit writes, just before the write lands
and just after; a second process then resumes it. Nothing the killed process
acknowledged is lost, both files still parse and the state reloads, and the
resumed workflow completes without launching any case twice."""

from __future__ import annotations

import json
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import crash_worker, preload_library
from tests.travenor.quick_agent import launch_counts

WATCHED = "agent_state.json:agent_workflow.json"
PARALLEL = 4


@pytest.fixture(scope="module")
def kill_library(tmp_path_factory) -> str:
    return preload_library("kill_at_write.c", tmp_path_factory.mktemp("kill"))


def worker(root: Path, *, library: str | None = None, **settings: str) -> subprocess.CompletedProcess:
    """The scripted scenario, with the watched files of kill_at_write.c."""
    return crash_worker(root, library=library, watch=WATCHED, **settings)


def acknowledged(root: Path) -> list[dict]:
    acks = root / "acks"
    return [json.loads(line) for line in acks.read_text().splitlines()] if acks.exists() else []


def parsed(path: Path):
    return json.loads(path.read_text(encoding="utf-8")) if path.exists() else None


@pytest.fixture(scope="module")
def write_count(kill_library, tmp_path_factory) -> int:
    """The scenario's watched writes, from one run that is not killed."""
    root = tmp_path_factory.mktemp("uncut")
    (root / "work").mkdir()
    done = worker(root, library=kill_library, log=str(root / "writes"))
    assert done.returncode == 0, done.stderr
    writes = (root / "writes").read_text().split("\n")[:-1]
    assert {line.split()[1] for line in writes} == {"agent_state.json", "agent_workflow.json"}
    assert acknowledged(root)[-1]["pause_reason"] == "completed"
    return len(writes)


def check_killed_state(root: Path) -> set[str]:
    """What the killed process left: both files parse, the state reloads, and
    every acknowledged record is there. Returns the cases whose run start
    the audit trail holds."""
    work = root / "work"
    state, audit = parsed(work / "agent_state.json"), parsed(work / "agent_workflow.json")
    reloaded = travenor_module.Travenor(object(), str(work))
    for ack in acknowledged(root):
        if "built" in ack:
            assert ack["built"] in reloaded.workflows
            continue
        record = reloaded.workflows[ack["workflow_id"]]
        assert record["history"][: len(ack["history"])] == ack["history"]
        for case_name, statuses in ack["cases"].items():
            phases = audit["cases"][case_name]["phases"]
            assert {phase: phases[phase]["status"] for phase in statuses} == statuses
    assert state is None or state["workflows"] == json.loads(json.dumps(reloaded.workflows))
    cases = (audit or {}).get("cases", {})
    return {name for name, entry in cases.items() if entry.get("phases", {}).get("run", {}).get("status")}


def crash_and_resume(library: str, root: Path, write: int, when: str) -> None:
    (root / "work").mkdir(parents=True)
    killed = worker(root, library=library, at=str(write), when=when)
    assert killed.returncode == -signal.SIGKILL, (write, when, killed.stderr)
    recorded_starts = check_killed_state(root)

    resumed = worker(root)
    assert resumed.returncode == 0, (write, when, resumed.stderr)
    # The workflow the resumed run ended (or found ended) is the registry's last.
    record = list(parsed(root / "work" / "agent_state.json")["workflows"].values())[-1]
    assert (record["status"], record["pause_reason"]) == ("done", "completed"), (write, when, record)
    bound = record["bindings"]["prereq_case_names"] + record["bindings"]["case_names"]
    counts = launch_counts(root / "work")
    assert all(counts.get(name) for name in bound), (write, when, counts)
    # The one launch nothing on disk can tell from a launch not yet made: a
    # single run started, its start not yet recorded when the process died.
    twice = {name for name, count in counts.items() if count > 1}
    assert twice <= ({name for name in bound if name not in recorded_starts} if when == "before" else set()), (
        write,
        when,
        counts,
        recorded_starts,
    )


# A pass killed and resumed at every write: minutes on a small, busy
# machine, and more under the sanitizers.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("when", ["after", "before"])
def test_killed_at_every_write_and_resumed(kill_library, write_count, tmp_path, when):
    with ThreadPoolExecutor(PARALLEL) as pool:
        runs = [
            pool.submit(crash_and_resume, kill_library, tmp_path / f"write_{write}", write, when)
            for write in range(1, write_count + 1)
        ]
        for run in runs:
            run.result()
