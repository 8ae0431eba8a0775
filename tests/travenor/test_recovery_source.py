"""The recovery source: the pair's latest workflow that ended, by registry
order, decides whether a new build retries failed work; re-analyses and
workflows that never ended are looked through."""

from __future__ import annotations

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import workflow_record


@pytest.fixture
def engine(tmp_path):
    return travenor_module.Travenor(object(), str(tmp_path))


def fill(engine, *records):
    for record in records:
        engine.workflows[record["workflow_id"]] = record


FAILED = dict(status="done", pause_reason="recovery_required")


@pytest.mark.parametrize(
    ("records", "expected"),
    [
        ([], None),
        ([workflow_record("wf-1", **FAILED)], "wf-1"),
        ([workflow_record("wf-1", status="failed", pause_reason="recovery_required")], "wf-1"),
        # The latest workflow of the pair that ended decides: completed, or ended without a pause reason.
        ([workflow_record("wf-1", **FAILED), workflow_record("wf-2", status="done", pause_reason="completed")], None),
        ([workflow_record("wf-1", **FAILED), workflow_record("wf-2", status="failed")], None),
        ([workflow_record("wf-1", status="done", pause_reason="completed"), workflow_record("wf-2", **FAILED)], "wf-2"),
        # Workflows that never ended (still active, paused, or aborted by a later build) and re-analyses are
        # looked through: neither building again nor re-analysing turns failed work into new work.
        (
            [
                workflow_record("wf-1", **FAILED),
                workflow_record("wf-2", status="aborted", pause_reason="batch_submitted"),
            ],
            "wf-1",
        ),
        ([workflow_record("wf-1", **FAILED), workflow_record("wf-2")], "wf-1"),
        (
            [
                workflow_record("wf-1", **FAILED),
                workflow_record("wf-2", pause_reason="monitor_timeout", history=["set_skill_inputs", "run"]),
            ],
            "wf-1",
        ),
        (
            [
                workflow_record("wf-1", **FAILED),
                workflow_record("wf-2", scenario="reanalyze-completed-case", status="done", pause_reason="completed"),
            ],
            "wf-1",
        ),
        (
            [
                workflow_record("wf-1", status="done", pause_reason="completed"),
                workflow_record("wf-2", scenario="reanalyze-completed-case", **FAILED),
            ],
            None,
        ),
        ([workflow_record("wf-1", status="aborted"), workflow_record("wf-2")], None),
        # Other pairs, odd members and records of any shape are passed over.
        (
            [
                workflow_record("wf-1", **FAILED),
                workflow_record("wf-2", skill="run-cfd-simulation"),
                workflow_record("wf-3", agent="wing"),
                workflow_record("wf-4", agent="Airfoil"),
                workflow_record("wf-5", skill=None),
                workflow_record("wf-6", agent=["airfoil"]),
                {"agent": "airfoil"} | {"skill": ["generate-cfd-mesh"]},
            ],
            "wf-1",
        ),
        ([workflow_record("wf-1", **FAILED), "not a record", ["airfoil", "generate-cfd-mesh"], None], "wf-1"),
        ([{k: v for k, v in workflow_record("wf-1", **FAILED).items() if k != "agent"}], None),
    ],
)
def test_recovery_source(engine, records, expected):
    for index, record in enumerate(records):
        engine.workflows[f"id-{index}"] = record
    source = engine._recovery_source("airfoil", "generate-cfd-mesh")
    if expected is None:
        assert source is None
    else:
        assert source is next(
            r for r in engine.workflows.values() if isinstance(r, dict) and r.get("workflow_id") == expected
        )


def test_registry_order_not_time_decides(engine):
    fill(
        engine,
        workflow_record("wf-late", created_at="2030-01-01T00:00:00+00:00", status="done", pause_reason="completed"),
        workflow_record("wf-early", created_at="2020-01-01T00:00:00+00:00", **FAILED),
    )
    assert engine._recovery_source("airfoil", "generate-cfd-mesh") is engine.workflows["wf-early"]


def test_lookup_changes_nothing(engine, work_dir):
    fill(engine, workflow_record("wf-1", **FAILED))
    engine.active_workflow_id = "wf-1"
    before = repr(engine.workflows)
    engine._recovery_source("airfoil", "generate-cfd-mesh")
    assert repr(engine.workflows) == before and engine.active_workflow_id == "wf-1"


def test_answer_survives_a_restart(work_dir):
    engine = travenor_module.Travenor(object(), str(work_dir))
    fill(engine, workflow_record("wf-1", **FAILED), workflow_record("wf-2", skill="run-cfd-simulation"))
    engine._save_state()
    restarted = travenor_module.Travenor(object(), str(work_dir))
    assert restarted._recovery_source("airfoil", "generate-cfd-mesh")["workflow_id"] == "wf-1"
    assert restarted._recovery_source("airfoil", "run-cfd-simulation") is None


@pytest.mark.parametrize(
    ("agent", "skill", "name", "got"), [(None, "s", "agent", "NoneType"), ("a", 1, "skill", "int")]
)
def test_arguments_must_be_text(engine, agent, skill, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        engine._recovery_source(agent, skill)
