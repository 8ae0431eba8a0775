"""Every save writes exactly what the host's json writes for the registry and
its pointer, however the registry's records were changed in place between
saves, by the engine or by anyone holding them."""

from __future__ import annotations

import json
import sys
from collections import OrderedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import brenvik.travenor as travenor_module
from tests.travenor.helpers import workflow_record

# No NaN or infinity: the state file never holds one (test_non_finite_numbers).
scalars = (
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=4)
)
json_values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=8,
)


def expected_text(engine) -> str:
    return json.dumps({"active_workflow_id": engine.active_workflow_id, "workflows": engine.workflows}, indent=2) + "\n"


def containers(value, found):
    """Every dict and list inside `value`, outermost first."""
    if isinstance(value, (dict, list)):
        found.append(value)
        for inner in value.values() if isinstance(value, dict) else value:
            containers(inner, found)
    return found


def twin(value):
    """A value equal to `value` (or nearly) that writes another text or is
    another object: 1 -> True, 1.0 -> 1, a text -> a new equal text."""
    if value is True or value is False:
        return int(value)
    if isinstance(value, int):
        return float(value)
    if isinstance(value, float):
        return int(value) if value == value and abs(value) < 1e18 else None
    if isinstance(value, str):
        return "".join(list(value))
    return value


# One change to a record in place: (where, how, what).
changes = st.tuples(
    st.integers(min_value=0), st.sampled_from(["set", "twin", "delete", "append", "clear"]), json_values
)


def change_in_place(record, where: int, how: str, what) -> None:
    inner = containers(record, [])
    target = inner[where % len(inner)]
    if isinstance(target, dict):
        keys = list(target)
        key = keys[where % len(keys)] if keys else "k"
        if how == "set":
            target[key] = what
        elif how == "twin" and keys:
            target[key] = twin(target[key])
        elif how == "delete" and keys:
            del target[key]
        elif how == "append":
            target[f"k{where}"] = what
        elif how == "clear":
            target.clear()
    else:
        if how == "set" and target:
            target[where % len(target)] = what
        elif how == "twin" and target:
            target[where % len(target)] = twin(target[where % len(target)])
        elif how == "delete" and target:
            del target[where % len(target)]
        elif how == "append":
            target.append(what)
        elif how == "clear":
            target.clear()


@settings(max_examples=100)
@given(
    count=st.integers(min_value=0, max_value=6),
    rounds=st.lists(
        st.tuples(st.integers(min_value=0), changes, st.sampled_from(["record", "pointer", "replace", "move", "none"])),
        max_size=8,
    ),
)
def test_every_save_is_the_hosts_text(work_dir, count, rounds):
    engine = travenor_module.Travenor(None, str(work_dir))
    for index in range(count):
        status = ["done", "failed", "aborted", "active"][index % 4]
        engine.workflows[f"wf-{index}"] = workflow_record(f"wf-{index}", status=status, history=["run"] * index)
    engine.active_workflow_id = f"wf-{count - 1}" if count else None
    engine._save_state()
    path = work_dir / "agent_state.json"
    assert path.read_text() == expected_text(engine)
    for which, (where, how, what), extra in rounds:
        ids = list(engine.workflows)
        if ids:
            workflow_id = ids[which % len(ids)]
            change_in_place(engine.workflows[workflow_id], where, how, what)
            if extra == "pointer":
                engine.active_workflow_id = workflow_id
            elif extra == "replace":
                engine.workflows[workflow_id] = json.loads(json.dumps(engine.workflows[workflow_id]))
            elif extra == "move":
                engine.workflows[workflow_id] = engine.workflows.pop(workflow_id)
        engine._save_state()
        assert path.read_text() == expected_text(engine)


@pytest.mark.parametrize(
    "change",
    [
        lambda record: record["payload"]["cases"][0]["inputs"].update(n_points=True),  # 1 == True, another text
        lambda record: record["payload"]["cases"][0]["inputs"].update(n_points=1.0),
        lambda record: record["history"].__setitem__(0, 1),
        lambda record: record["payload"]["cases"].append({"inputs": {}}),
        lambda record: record["bindings"].setdefault("case_names", []).append("airfoil_mesh_0002"),
        lambda record: record.update(status="done"),
    ],
)
def test_a_finished_record_changed_in_place_is_written_as_it_is(work_dir, change):
    engine = travenor_module.Travenor(None, str(work_dir))
    for index in range(3):
        engine.workflows[f"wf-{index}"] = workflow_record(
            f"wf-{index}",
            status="failed",
            history=["set_skill_inputs"],
            payload={"cases": [{"inputs": {"naca": "0012", "n_points": 1}}]},
        )
    engine._save_state()
    change(engine.workflows["wf-1"])
    engine._save_state()
    assert (work_dir / "agent_state.json").read_text() == expected_text(engine)


class Renamed(dict):
    """A record read through its own items(), as the host's json reads it."""

    def items(self):
        return [(f"renamed_{key}", value) for key, value in super().items()]


@pytest.mark.parametrize(
    "change",
    [
        lambda engine: engine.workflows.__setitem__("wf-0", Renamed(engine.workflows["wf-0"])),
        lambda engine: engine.workflows["wf-0"].__setitem__("history", ("run", "analyze")),
        lambda engine: engine.workflows.__setitem__(7, workflow_record("wf-7")),
        lambda engine: setattr(engine, "workflows", OrderedDict(engine.workflows)),
        lambda engine: setattr(engine, "active_workflow_id", ["wf-0"]),
        lambda engine: engine.workflows["wf-1"].__setitem__("payload", engine.workflows["wf-0"]["payload"]),
    ],
)
def test_values_of_other_kinds_are_written_as_the_host_writes_them(work_dir, change):
    engine = travenor_module.Travenor(None, str(work_dir))
    for index in range(3):
        engine.workflows[f"wf-{index}"] = workflow_record(f"wf-{index}", status="done")
    engine._save_state()
    change(engine)
    engine._save_state()
    assert (work_dir / "agent_state.json").read_text() == expected_text(engine)


@pytest.mark.parametrize("error", ["cycle", "too deep"])
def test_a_record_the_host_cannot_write_fails_the_save_as_before(work_dir, error):
    engine = travenor_module.Travenor(None, str(work_dir))
    engine.workflows["wf-0"] = workflow_record("wf-0", status="done", payload={"cases": [[[[[]]]]]})
    engine._save_state()
    before = (work_dir / "agent_state.json").read_bytes()
    limit = sys.getrecursionlimit()
    try:
        if error == "cycle":
            engine.workflows["wf-0"]["history"].append(engine.workflows)
            with pytest.raises(ValueError, match="Circular reference detected"):
                engine._save_state()
        else:
            # The record is as it was; the host's limit was lowered since.
            sys.setrecursionlimit(205)
            with pytest.raises(RecursionError):
                engine._save_state()
    finally:
        sys.setrecursionlimit(limit)
    assert (work_dir / "agent_state.json").read_bytes() == before
