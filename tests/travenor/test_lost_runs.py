"""A workflow pass that meets runs that can no longer be going (their batch
was killed, or a case's directory was removed) treats them as failed
cases: it answers "recovery_required" with them, says they were lost rather
than failed by their inputs, and the approved rebuild with the same payload
completes the request."""

from __future__ import annotations

import json
import os
import shutil
import signal
import sys

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.helpers import RUN_SECONDS, group_exists, wait_until
from tests.server.held_server import HeldQuickAgent, HeldShape
from tests.travenor import quick_agent
from tests.travenor.helpers import (
    CASE_DIR_REMOVED_NOTE,
    LOST_NOTE,
    launches,
    lost_block,
    recovery_instruction,
    wait_for_runs,
)

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
SWEEP = {
    "scenario": "single-skill-multi-run",
    "agent": AGENT,
    "skill": SHAPE,
    "payload": {"cases": [{"inputs": {"size": float(size)}} for size in (1, 2, 3)]},
}


class SmallFailsShape(HeldShape):
    """A shape of size 1 fails at once, by its own run; the others are held."""

    def build_run_commands(self) -> list[str]:
        return ["exit 1"] if self._case_inputs().get("size") == 1.0 else super().build_run_commands()


class SmallFailsAgent(HeldQuickAgent):
    skill_classes = (SmallFailsShape, quick_agent.Solve)


@pytest.fixture
def small_fails_agent(held_quick_agent, monkeypatch):
    monkeypatch.setattr(sys.modules[quick_agent.PACKAGE], "HeldQuickAgent", SmallFailsAgent)
    return held_quick_agent


def kill_batch(orv, work_dir, lost: list[str]):
    """Kills the one batch of `work_dir` and waits until it is gone; its
    cases `lost` are then lost at once, as the pass that comes next finds
    them (a run held in flight fails the test here, not at the end of the
    pass's wait)."""
    (folder,) = (work_dir / "_run_batches").iterdir()
    group = json.loads((folder / "batch_process.json").read_text())["pgid"]
    os.killpg(group, signal.SIGKILL)
    assert wait_until(lambda: not group_exists(group), RUN_SECONDS)  # the pass comes once the kill has taken
    states = orv._launch_states(AGENT, SHAPE, lost)
    assert {name: states[name]["state"] for name in lost} == {name: "lost" for name in lost}


def build(engine, orv, **changes):
    orv.get_pre_context(AGENT, SHAPE)
    orv.get_skill_input_info(AGENT, SHAPE)
    built = engine.build_workflow(**(SWEEP | changes))
    assert built["status"] == "workflow_built", built
    return built


def test_a_pass_that_meets_lost_runs_asks_for_recovery_and_the_approved_rebuild_completes(held_quick_agent, work_dir):
    orv = orvane_module.Orvane(str(work_dir))
    engine = travenor_module.Travenor(orv, str(work_dir))
    build(engine, orv)
    report = engine.execute(30)
    assert report["pause_reason"] == "batch_submitted"
    names = engine._active_workflow()["bindings"]["case_names"]
    assert wait_until(lambda: launches(work_dir, names[0]) == 1)
    kill_batch(orv, work_dir, names)

    report = engine.execute(30)
    assert (report["status"], report["pause_reason"]) == ("workflow_executed", "recovery_required")
    assert report["failed_cases"] == names
    assert report["instruction"] == recovery_instruction(names)
    assert engine._active_workflow() is None

    held_quick_agent.release()
    build(engine, orv, user_approved_recovery=True)
    report = engine.execute(30)
    while report["pause_reason"] in travenor_module.RESUMABLE_PAUSE_REASONS:
        wait_for_runs(work_dir, engine._active_workflow()["expected_tool_call"]["arguments"]["case_names"])
        report = engine.execute(30)
    assert report["pause_reason"] == "completed"
    rebuilt = engine.workflows[report["workflow_id"]]["bindings"]["case_names"]
    assert [launches(work_dir, name) for name in names + rebuilt] == [1, 0, 0, 1, 1, 1]


def batch_under_way(work_dir, case: int) -> tuple[travenor_module.Travenor, list[str]]:
    """A sweep built and passed to its batch, which has begun case `case`:
    its engine and its cases."""
    orv = orvane_module.Orvane(str(work_dir))
    engine = travenor_module.Travenor(orv, str(work_dir))
    build(engine, orv)
    engine.execute(30)
    names = engine._active_workflow()["bindings"]["case_names"]
    assert wait_until(lambda: launches(work_dir, names[case]) == 1)
    return engine, names


def test_a_pass_names_only_the_lost_cases_beside_one_its_run_failed(small_fails_agent, work_dir):
    engine, names = batch_under_way(work_dir, 1)
    kill_batch(engine.orvane, work_dir, names[1:])

    report = engine.execute(30)
    assert (report["pause_reason"], report["failed_cases"]) == ("recovery_required", names)
    notes = [case["monitor_run"]["note"] for case in report["cases"]]
    assert notes[0].startswith("Run failed") and notes[1:] == [LOST_NOTE] * 2
    assert report["instruction"] == recovery_instruction(names[1:])


def test_a_pass_names_a_case_whose_directory_was_removed_as_lost(held_quick_agent, work_dir):
    engine, names = batch_under_way(work_dir, 0)
    shutil.rmtree(work_dir / names[1])
    held_quick_agent.release()
    wait_for_runs(work_dir, [names[0], names[2]])

    report = engine.execute(30)
    assert (report["pause_reason"], report["failed_cases"]) == ("recovery_required", [names[1]])
    assert report["cases"][1]["monitor_run"] == lost_block(CASE_DIR_REMOVED_NOTE)
    assert report["instruction"] == recovery_instruction([names[1]])
