"""Readiness of a prerequisite case, derived from its recorded phases."""

from __future__ import annotations

import json

import pytest

CASE = "airfoil_mesh_0000"
EARLY = "2026-05-04T09:00:00+00:00"
LATE = "2026-05-04T10:00:00+00:00"


def phase(status, launch=None, at=EARLY):
    """A phase entry; `launch`: the run's count of launches, or the launch a
    monitor verdict is about (none recorded counts as 0)."""
    entry = {"status": status, "last_recorded_at": at}
    if launch is not None:
        entry["launch"] = launch
    return entry


def write_phases(path, phases):
    entry = {"agent": "airfoil", "skill": "generate-cfd-mesh", "inputs": {}, "phases": phases}
    path.write_text(json.dumps({"cases": {CASE: entry}}, indent=2), encoding="utf-8")


# The case's directory holds nothing: no completion marker, and no record of
# a job the skill could say is gone, so a launched run may still be going.
@pytest.mark.parametrize(
    "phases, state",
    [
        ({"set_skill_inputs": phase("pass")}, "configured_not_run"),
        ({}, "configured_not_run"),
        ({"run": phase("submitted", 1)}, "running"),
        ({"run": phase("running", 1)}, "running"),
        ({"run": phase("fail", 1)}, "configured_not_run"),
        ({"run": phase("Running", 1)}, "configured_not_run"),
        ({"run": {"note": "no status"}}, "configured_not_run"),
        ({"run": phase(1, 1)}, "configured_not_run"),
        # Staged for a batch that no record names as launched: nothing runs it.
        ({"run": phase("staged", 1)}, "configured_not_run"),
        ({"run": phase("running", 1), "monitor_run": phase("timeout", 1)}, "running"),
        ({"run": phase("fail", 1), "monitor_run": phase("timeout", 1)}, "running"),
        ({"monitor_run": phase("timeout")}, "running"),
        ({"run": phase("running", 1), "monitor_run": phase("pass", 1)}, "ready"),
        ({"run": phase("running", 1), "monitor_run": phase("warning", 1)}, "ready"),
        ({"run": phase("running", 1), "monitor_run": phase("fail", 1)}, "failed"),
        ({"monitor_run": phase("pass")}, "ready"),
        ({"monitor_run": phase("PASS")}, "configured_not_run"),
        ({"run": phase("running", 1), "monitor_run": phase("PASS", 1)}, "running"),
        ({"monitor_run": {"last_recorded_at": EARLY}}, "configured_not_run"),
        # A run launched after the verdict is a re-run: how far it has come decides.
        ({"monitor_run": phase("pass", 1), "run": phase("running", 2)}, "running"),
        ({"monitor_run": phase("fail", 1), "run": phase("running", 2)}, "running"),
        ({"monitor_run": phase("warning", 1), "run": phase("submitted", 2)}, "running"),
        ({"monitor_run": phase("pass", 1), "run": phase("fail", 2)}, "configured_not_run"),
        ({"monitor_run": phase("fail", 1), "run": phase("fail", 2)}, "configured_not_run"),
        ({"monitor_run": phase("timeout", 1), "run": phase("fail", 2)}, "configured_not_run"),
        # The launches decide, never the clocks that recorded them: a host
        # whose clock is behind re-ran the case after another host's verdict.
        ({"monitor_run": phase("pass", 1, LATE), "run": phase("running", 2, EARLY)}, "running"),
        ({"monitor_run": phase("fail", 2, EARLY), "run": phase("running", 2, LATE)}, "failed"),
        # The phase order in the file does not matter.
        ({"monitor_run": phase("fail", 1), "run": phase("running", 1)}, "failed"),
        # Records made before launches were counted: the later one decides.
        ({"monitor_run": phase("pass", at=EARLY), "run": phase("running", at=LATE)}, "running"),
        ({"monitor_run": phase("fail", at=EARLY), "run": phase("running", at=LATE)}, "running"),
        ({"run": phase("running", at=EARLY), "monitor_run": phase("pass", at=LATE)}, "ready"),
        ({"run": phase("running", at=EARLY), "monitor_run": phase("fail", at=LATE)}, "failed"),
        # Staged by a version that named no batches: its batch may run it.
        ({"run": phase("staged")}, "running"),
        # A launch begun after the verdict whose launcher died before its run
        # was recorded: it did not go through, and the verdict is the run
        # before's.
        ({"run": {**phase("running", 1), "launching": 2}, "monitor_run": phase("pass", 1)}, "configured_not_run"),
        ({"run": {"launching": 1}}, "configured_not_run"),
        # A malformed run entry cannot overturn a verdict.
        ({"run": "broken", "monitor_run": phase("pass")}, "ready"),
        ({"run": ["x"], "monitor_run": phase("fail")}, "failed"),
    ],
)
def test_state_table(orv, audit_path, phases, state):
    write_phases(audit_path, phases)
    before = audit_path.read_bytes()
    assert orv.get_prerequisite_case_state(CASE) == state
    assert audit_path.read_bytes() == before


def test_state_follows_recordings(orv, work_dir, audit_path):
    """The re-run rule through real recordings, which count the launches."""
    from tests.helpers import make_skill

    skill = make_skill("generate-cfd-mesh")
    skill.case_dir = str(work_dir / CASE)
    (work_dir / CASE).mkdir()  # a configured case has its directory
    steps = [
        ("set_skill_inputs", {}, "configured_not_run"),
        ("run", {"status": "running"}, "running"),
        ("monitor_run", {"status": "fail", "progress": {"status": "running"}}, "failed"),
        ("run", {"status": "running"}, "running"),
        ("monitor_run", {"status": "pass"}, "ready"),
        ("run", {"status": "fail", "note": "launch failed"}, "configured_not_run"),
    ]
    for phase_name, result, state in steps:
        orv._record_workflow_phase("airfoil", "generate-cfd-mesh", skill, phase_name, result)
        assert orv.get_prerequisite_case_state(CASE) == state, (phase_name, result)


@pytest.mark.parametrize(
    "content, name",
    [
        (None, CASE),
        (b"{truncated", CASE),
        ({"cases": {CASE: {"phases": {"monitor_run": phase("pass")}}}}, "mesh_0000"),
        ({"cases": {CASE: {"phases": {"monitor_run": phase("pass")}}}}, "airfoil_mesh_0001"),
        ({"cases": {CASE: "entry"}}, CASE),
        ({"cases": {CASE: None}}, CASE),
        ({"cases": {CASE: {"phases": ["monitor_run"]}}}, CASE),
        ({"cases": {CASE: {"phases": "pass"}}}, CASE),
        ({"cases": {CASE: {"agent": "airfoil"}}}, CASE),
        ({"version": "0.1"}, CASE),
    ],
    ids=[
        "no-file",
        "unparsable",
        "short-name",
        "unknown",
        "entry-text",
        "entry-null",
        "phases-array",
        "phases-text",
        "no-phases",
        "no-cases",
    ],
)
def test_unknown_or_malformed_cases_read_as_configured_not_run(orv, audit_path, content, name):
    if isinstance(content, bytes):
        audit_path.write_bytes(content)
    elif content is not None:
        audit_path.write_text(json.dumps(content), encoding="utf-8")
    assert orv.get_prerequisite_case_state(name) == "configured_not_run"
    assert audit_path.exists() == (content is not None)


@pytest.mark.parametrize(
    "document",
    [
        {"cases": [CASE]},
        {"cases": {CASE: {"phases": {"monitor_run": "pass"}}}},
        {"cases": {CASE: {"phases": {"run": "running"}}}},
        {"cases": {CASE: {"phases": {"monitor_run": phase("timeout"), "run": ["running"]}}}},
    ],
    ids=["cases-array", "monitor-entry-text", "run-entry-text", "run-entry-array-after-timeout"],
)
def test_malformed_records_make_the_call_fail(orv, audit_path, document):
    audit_path.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises((ValueError, TypeError)):
        orv.get_prerequisite_case_state(CASE)


@pytest.mark.parametrize("bad, type_name", [(None, "NoneType"), (0, "int"), (["x"], "list")])
def test_case_name_must_be_text(orv, bad, type_name):
    with pytest.raises(TypeError) as caught:
        orv.get_prerequisite_case_state(bad)
    assert str(caught.value) == f"Argument 'prereq_case_name' has incorrect type (expected str, got {type_name})"
