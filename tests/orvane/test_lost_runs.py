"""A run that can no longer be going never holds its case: a run whose whole
process group was killed, a batch stopped during its first case, or a run
whose case directory was removed, is answered by `monitor_run` as failed
with what happened, at once and without waiting out its budget, and the
case can be launched again (or, its directory gone, configured anew). Each
test waits for the kill to have taken, then asks for an answer that must
come at once: a run held in flight fails it there, not at the end of a
wait."""

from __future__ import annotations

import json
import os
import shutil
import signal

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import RUN_SECONDS, audit_bytes, group_exists, read_audit, read_json, wait_until
from tests.travenor import quick_agent
from tests.travenor.helpers import CASE_DIR_REMOVED_NOTE, LOST_NOTE, answered_at_once, launches, lost_block
from tests.travenor.quick_agent import configure

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


def monitored(orv, names):
    """A waiting monitor's answers: it returns once each run ended, its
    budget only telling a hang apart."""
    return {
        case["case_name"]: case["monitor_run"]
        for case in orv.monitor_run(AGENT, SHAPE, names, wait=True, timeout=RUN_SECONDS)["cases"]
    }


def killed(group: int, stop: signal.Signals = signal.SIGKILL) -> None:
    """Stops a run's process group and waits until none of its processes is
    left (the kill takes a moment to end them): from then on the run is lost,
    and answered so at once."""
    os.killpg(group, stop)
    assert wait_until(lambda: not group_exists(group), RUN_SECONDS)


@pytest.mark.parametrize("count", [1, 3], ids=["a run", "a batch"])
def test_a_run_whose_process_group_is_gone_is_lost_at_the_first_look(held_quick_agent, work_dir, count):
    """Once the kill has taken (its process group is gone), the very next
    look finds the run lost, and the monitor answers it at once."""
    orv = orvane_module.Orvane(str(work_dir))
    names = configure(orv, count)
    batch = orv.run(AGENT, SHAPE, names).get("batch_name")
    record = work_dir / "_run_batches" / batch / "batch_process.json" if batch else work_dir / names[0] / "run_job.json"
    group = read_json(record)["pgid"]
    killed(group)
    assert {name: answer["state"] for name, answer in orv._launch_states(AGENT, SHAPE, names).items()} == {
        name: "lost" for name in names
    }
    answers = orv.monitor_run(AGENT, SHAPE, names, wait=False)["cases"]
    assert [case["monitor_run"]["error_code"] for case in answers] == ["run_lost"] * count


def test_a_run_whose_process_group_was_killed_is_failed_and_runs_again(held_quick_agent, work_dir):
    orv = orvane_module.Orvane(str(work_dir))
    [name] = configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1)
    assert orv._launch_states(AGENT, SHAPE, [name])[name]["state"] == "in_flight"

    killed(read_json(work_dir / name / "run_job.json")["pgid"])
    assert answered_at_once(orv, AGENT, SHAPE, [name]) == [lost_block(LOST_NOTE, progress={"state": "waiting"})]
    assert not (work_dir / name / "run_finished.pid").exists()
    assert orv.get_prerequisite_case_state(name) == "failed"

    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) is None
    orv.run(AGENT, SHAPE, [name])
    held_quick_agent.release()
    assert monitored(orv, [name])[name]["status"] == "pass"
    assert launches(work_dir, name) == 2


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_batch_stopped_during_its_first_case_fails_every_case_it_did_not_finish(held_quick_agent, work_dir, stop):
    """As a shutdown, a kill or a scheduler's time limit stops it: the cases
    after the first never start, and nothing is left to leave their markers."""
    orv = orvane_module.Orvane(str(work_dir))
    names = configure(orv, 3)
    batch = orv.run(AGENT, SHAPE, names)["batch_name"]
    assert wait_until(lambda: launches(work_dir, names[0]) == 1 and held_quick_agent.held() == 1)
    group = json.loads((work_dir / "_run_batches" / batch / "batch_process.json").read_text())["pgid"]

    killed(group, stop)
    # Every case is answered "fail" at once; the first case's script had its
    # say when SIGTERM ended it, the others never ran: a batch ended by a
    # signal it could catch says so for them, one killed outright cannot.
    results = answered_at_once(orv, AGENT, SHAPE, names)
    never_began = "The run never began: its batch's job ended before its turn (SIGTERM)."
    assert [block["note"] for block in results[1:]] == [never_began if stop == signal.SIGTERM else LOST_NOTE] * 2
    assert [launches(work_dir, name) for name in names] == [1, 0, 0]

    held_quick_agent.release()
    orv.run(AGENT, SHAPE, names)
    assert all(block["status"] == "pass" for block in monitored(orv, names).values())
    assert [launches(work_dir, name) for name in names] == [2, 1, 1]


def test_a_case_whose_directory_was_removed_during_its_run_is_answered_at_once(held_quick_agent, work_dir):
    """Once nothing of the run is left, the instance that launched it and a
    new one alike answer at once what happened and what to do, change
    nothing, and that way out ends in `pass`."""
    orv = orvane_module.Orvane(str(work_dir))
    [name] = configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    # Held in its command: its script, which goes with the directory, is open by then.
    assert wait_until(lambda: launches(work_dir, name) == 1 and held_quick_agent.held() == 1)
    group = read_json(work_dir / name / "run_job.json")["pgid"]
    inputs = read_audit(work_dir)["cases"][name]["inputs"]
    shutil.rmtree(work_dir / name)
    held_quick_agent.release()
    assert wait_until(lambda: not group_exists(group), RUN_SECONDS)
    audit = audit_bytes(work_dir)

    refusal = (
        f"Case `{name}` of agent `{AGENT}` can no longer be used: its directory was removed from the working "
        "directory. Configure a new case with the same inputs (`set_skill_inputs`; the audit file keeps them "
        "under this case) and use the `case_name` it returns."
    )
    for instance in (orv, orvane_module.Orvane(str(work_dir))):
        [case] = instance.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
        assert case == {"case_name": name, "monitor_run": lost_block(CASE_DIR_REMOVED_NOTE)}
        assert instance._launch_states(AGENT, SHAPE, [name])[name]["state"] == "lost"
        with pytest.raises(ValueError) as refused:
            instance.run(AGENT, SHAPE, [name])
        assert str(refused.value) == refusal
    assert audit_bytes(work_dir) == audit

    [again] = [case["case_name"] for case in orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": inputs}])["cases"]]
    orv.run(AGENT, SHAPE, [again])
    assert monitored(orv, [again])[again]["status"] == "pass"


def test_a_run_whose_process_is_slow_to_start_is_never_taken_for_lost(
    held_quick_agent, work_dir, tmp_path, monkeypatch
):
    """On a busy machine the run's process may take a while to lead its group:
    a look at it in the meantime finds it going, never gone."""
    slow = tmp_path / "slow-programs"
    slow.mkdir()
    (slow / "setsid").write_text(f'#!/bin/sh\nsleep 1\nexec {shutil.which("setsid")} "$@"\n')
    (slow / "setsid").chmod(0o755)
    monkeypatch.setenv("PATH", f"{slow}{os.pathsep}{os.environ['PATH']}")
    orv = orvane_module.Orvane(str(work_dir))
    [name] = configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert case["monitor_run"]["status"] == "timeout"
    held_quick_agent.release()
    assert monitored(orv, [name])[name]["status"] == "pass"
    assert launches(work_dir, name) == 1
