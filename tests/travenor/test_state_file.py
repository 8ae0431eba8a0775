"""Engine state: construction, agent_state.json (lenient load, exact save,
crash-safe replacement), re-activation of the stored active workflow, and
corrupt files that never stop the engine and are kept aside before a save
would overwrite them."""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import workflow_record

EMPTY_STATE = '{\n  "active_workflow_id": null,\n  "workflows": {}\n}\n'


def state_text(active, workflows) -> str:
    return json.dumps({"active_workflow_id": active, "workflows": workflows}, indent=2) + "\n"


def kept_aside(work: Path) -> list[Path]:
    return sorted(work.glob("agent_state.json.corrupt-*"))


def make_engine(work: Path, orvane=None):
    return travenor_module.Travenor(orvane, str(work))


@pytest.mark.parametrize("work_dir_value", [None, 3, b"/tmp", Path("/tmp"), ["/tmp"]])
def test_work_dir_must_be_text(work_dir_value):
    with pytest.raises(TypeError) as error:
        travenor_module.Travenor(object(), work_dir_value)
    assert str(error.value) == (
        f"Argument 'work_dir' has incorrect type (expected str, got {type(work_dir_value).__name__})"
    )


def test_construction_stores_the_pair_and_normalises_the_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    orvane = object()
    engine = travenor_module.Travenor(orvane, "a//b/./c/../work/")
    assert engine.orvane is orvane
    assert engine.work_dir == str(tmp_path / "a" / "b" / "work")
    assert engine.state_file == str(tmp_path / "a" / "b" / "work" / "agent_state.json")
    assert engine.workflows == {} and engine.active_workflow_id is None
    assert not (tmp_path / "a").exists()  # nothing is created


def test_first_save_over_a_missing_directory_fails(tmp_path):
    engine = make_engine(tmp_path / "absent")
    with pytest.raises(FileNotFoundError):
        engine._save_state()
    assert not (tmp_path / "absent").exists()


def test_save_of_an_empty_engine_is_byte_exact(work_dir):
    engine = make_engine(work_dir)
    engine._save_state()
    assert (work_dir / "agent_state.json").read_bytes() == EMPTY_STATE.encode()
    assert os.listdir(work_dir) == ["agent_state.json"]  # no temporary file left behind


def test_save_writes_registry_order_and_ascii_escapes(work_dir):
    engine = make_engine(work_dir)
    first = workflow_record("wf-b", payload={"cases": [{"inputs": {"naca": "caf\u00e9 \U0001f680", "x": 1.0}}]})
    second = workflow_record("wf-a", status="done", pause_reason="completed", monitor_attempts=2)
    engine.workflows["wf-b"] = first
    engine.workflows["wf-a"] = second
    engine.active_workflow_id = "wf-b"
    engine._save_state()
    raw = (work_dir / "agent_state.json").read_bytes()
    assert raw == state_text("wf-b", {"wf-b": first, "wf-a": second}).encode("ascii")
    assert b"\\u00e9 \\ud83d\\ude80" in raw and b'"x": 1.0' in raw

    reloaded = make_engine(work_dir)
    assert list(reloaded.workflows) == ["wf-b", "wf-a"]
    assert [list(record) for record in reloaded.workflows.values()] == [list(first), list(second)]
    assert reloaded.workflows["wf-b"]["payload"]["cases"][0]["inputs"]["naca"] == "caf\u00e9 \U0001f680"
    assert reloaded.active_workflow_id == "wf-b"
    assert reloaded._active_workflow() is reloaded.workflows["wf-b"]
    reloaded._save_state()
    assert (work_dir / "agent_state.json").read_bytes() == raw


def test_a_value_json_cannot_hold_leaves_the_file_as_it_was(work_dir):
    engine = make_engine(work_dir)
    engine._save_state()
    engine.workflows["wf-1"] = workflow_record("wf-1", history={"set"})
    with pytest.raises(TypeError):
        engine._save_state()
    assert (work_dir / "agent_state.json").read_text() == EMPTY_STATE


def test_loading_never_writes(work_dir):
    path = work_dir / "agent_state.json"
    path.write_text('{"workflows": {"wf-1": 1}}')
    before = path.stat()
    make_engine(work_dir)
    after = path.stat()
    assert (after.st_mtime_ns, after.st_ino) == (before.st_mtime_ns, before.st_ino)


# Files that cannot be taken in: the engine starts empty, and the file is
# kept aside, byte for byte, before the first save replaces it.
UNUSABLE_FILES = {
    "empty": b"",
    "array": b"[1, 2]",
    "text": b'"agent_state"',
    "number": b"7",
    "syntax-error": b'{"active_workflow_id": "wf-1", "workflows": ',
    "undecodable-bytes": b'{"active_workflow_id": "wf-1", "workflows": {"wf-1": {"note": "\xff\xfe"}}}',
    "nested-too-deep": b"[" * 200_000,
    "registry-not-an-object": b'{"active_workflow_id": "wf-1", "workflows": [{"workflow_id": "wf-1"}]}',
}


@pytest.mark.parametrize("content", UNUSABLE_FILES.values(), ids=UNUSABLE_FILES.keys())
def test_unusable_file_loads_empty_and_is_kept_aside_before_the_first_save(work_dir, content):
    path = work_dir / "agent_state.json"
    path.write_bytes(content)
    engine = make_engine(work_dir)
    assert engine.workflows == {} and engine.active_workflow_id is None
    assert path.read_bytes() == content and kept_aside(work_dir) == []

    engine.workflows["wf-new"] = workflow_record("wf-new")
    engine._save_state()
    aside = kept_aside(work_dir)
    assert len(aside) == 1 and aside[0].read_bytes() == content
    assert re.fullmatch(r"agent_state\.json\.corrupt-\d{8}T\d{6}Z", aside[0].name)
    assert path.read_text() == state_text(None, {"wf-new": engine.workflows["wf-new"]})
    engine._save_state()  # the engine's own file is never kept aside
    assert kept_aside(work_dir) == aside


def test_unusable_file_replaced_meanwhile_by_a_good_one_is_not_kept_aside(work_dir):
    path = work_dir / "agent_state.json"
    path.write_bytes(b"{broken")
    engine = make_engine(work_dir)
    path.write_text(EMPTY_STATE)  # another writer repaired it
    engine._save_state()
    assert kept_aside(work_dir) == []


# Files that parse but whose stored pointer names nothing that can drive the
# engine: the registry is taken as stored, the pointer stays null.
def not_restorable(**changes):
    return {
        "active_workflow_id": "wf-1",
        "workflows": {"wf-0": workflow_record("wf-0", status="done"), "wf-1": workflow_record("wf-1", **changes)},
    }


NOT_RESTORABLE = {
    "pointer-null": {**not_restorable(), "active_workflow_id": None},
    "pointer-missing": {"workflows": not_restorable()["workflows"]},
    "pointer-number": {**not_restorable(), "active_workflow_id": 7},
    "pointer-true": {**not_restorable(), "active_workflow_id": True},
    "pointer-array": {**not_restorable(), "active_workflow_id": ["wf-1"]},
    "pointer-object": {**not_restorable(), "active_workflow_id": {"wf-1": 1}},
    "pointer-names-nothing": {**not_restorable(), "active_workflow_id": "wf-9"},
    "record-not-an-object": {**not_restorable(), "workflows": {"wf-1": ["wf-1"]}},
    "scenario-unknown": not_restorable(scenario="single-skill-triple-run"),
    "scenario-missing": {**not_restorable(), "workflows": {"wf-1": {"phase": "main"}}},
    "scenario-array": not_restorable(scenario=["single-skill-single-run"]),
    "scenario-object": not_restorable(scenario={"single-skill-single-run": 1}),
    "phase-other": not_restorable(phase="post"),
    "phase-array": not_restorable(phase=["main"]),
    "phase-object": not_restorable(phase={"main": 1}),
    "payload-list": not_restorable(payload=[]),
    "bindings-null": not_restorable(bindings=None),
    "expected-call-null": not_restorable(expected_tool_call=None),
    "expected-call-text": not_restorable(expected_tool_call="set_skill_inputs"),
}


@pytest.mark.parametrize("document", NOT_RESTORABLE.values(), ids=NOT_RESTORABLE.keys())
def test_stored_pointer_that_cannot_drive_the_engine_is_dropped(work_dir, document):
    path = work_dir / "agent_state.json"
    path.write_text(json.dumps(document))
    engine = make_engine(work_dir)
    assert engine.active_workflow_id is None and engine._active_workflow() is None
    assert engine.workflows == document.get("workflows", {})
    engine._save_state()
    assert kept_aside(work_dir) == []
    assert path.read_text() == state_text(None, document.get("workflows", {}))


@pytest.mark.parametrize(
    ("status", "active"), [("active", True), ("done", False), ("failed", False), ("aborted", False)]
)
def test_stored_pointer_to_a_usable_record_is_restored(work_dir, status, active):
    records = {"wf-1": workflow_record("wf-1", status=status, phase="prereq")}
    (work_dir / "agent_state.json").write_text(state_text("wf-1", records))
    engine = make_engine(work_dir)
    assert engine.active_workflow_id == "wf-1"
    assert (engine._active_workflow() is engine.workflows["wf-1"]) is active
    if not active:
        assert engine._active_workflow() is None


def test_extra_members_of_a_restored_record_do_not_matter(work_dir):
    record = {
        "scenario": "reanalyze-completed-case",
        "phase": "main",
        "payload": {},
        "bindings": {},
        "expected_tool_call": {},
        "status": "active",
    }
    (work_dir / "agent_state.json").write_text(state_text("x", {"x": record}))
    assert make_engine(work_dir)._active_workflow() == record


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_unreadable_file_is_never_taken_for_an_empty_one(work_dir):
    path = work_dir / "agent_state.json"
    path.write_text(state_text("wf-1", {"wf-1": workflow_record("wf-1")}))
    path.chmod(0)
    engine = make_engine(work_dir)
    assert engine.workflows == {}
    engine._save_state()
    aside = kept_aside(work_dir)
    assert len(aside) == 1
    aside[0].chmod(0o600)
    assert json.loads(aside[0].read_text())["active_workflow_id"] == "wf-1"


def test_a_directory_at_the_state_path_is_left_alone(work_dir):
    (work_dir / "agent_state.json").mkdir()
    (work_dir / "agent_state.json" / "inside").write_text("kept")
    engine = make_engine(work_dir)
    assert engine.workflows == {}
    with pytest.raises(OSError):
        engine._save_state()
    assert (work_dir / "agent_state.json" / "inside").read_text() == "kept"
    assert kept_aside(work_dir) == []


@pytest.mark.parametrize(
    ("workflow", "expected"),
    [
        (None, False),
        ([], False),
        ({}, False),
        ("wf-1", False),
        (workflow_record("wf-1"), True),
        (workflow_record("wf-1", scenario="reanalyze-completed-case", status="done"), True),
        (workflow_record("wf-1", phase=None), False),
        (workflow_record("wf-1", scenario=7), False),
        (workflow_record("wf-1", scenario=["single-skill-single-run"]), False),
        (workflow_record("wf-1", phase={"main": 1}), False),
        ({k: v for k, v in workflow_record("wf-1").items() if k != "bindings"}, False),
    ],
)
def test_is_resumable(tmp_path, workflow, expected):
    assert make_engine(tmp_path)._is_resumable(workflow) is expected


def test_active_workflow_follows_pointer_and_status(tmp_path):
    engine = make_engine(tmp_path)
    assert engine._active_workflow() is None
    engine.workflows["wf-1"] = workflow_record("wf-1")
    engine.workflows["wf-2"] = "not a record"
    engine.active_workflow_id = "wf-1"
    assert engine._active_workflow() is engine.workflows["wf-1"]
    engine.workflows["wf-1"]["status"] = "done"
    assert engine._active_workflow() is None
    assert engine.active_workflow_id == "wf-1"  # only its owners clear the pointer
    for pointer in ("wf-2", "wf-9"):
        engine.active_workflow_id = pointer
        assert engine._active_workflow() is None
