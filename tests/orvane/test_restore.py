"""Start-up rebuild from the audit file (registry and each skill's newest
case) and the stored-inputs lookup of one case."""

from __future__ import annotations

import json
import os

import pytest

import brenvik.orvane as orvane_module

MESH = "generate-cfd-mesh"
CFD = "run-cfd-simulation"
MISSING = object()  # no `phases` at all


def _entry(agent="airfoil", skill=MESH, inputs=MISSING, at=MISSING, **extra):
    entry = {"agent": agent, "skill": skill, "prereq_skill": None}
    if inputs is not MISSING:
        entry["inputs"] = inputs
    if at is not MISSING:
        entry["phases"] = {
            "set_skill_inputs": at if not isinstance(at, str) else {"status": "pass", "last_recorded_at": at}
        }
    entry.update(extra)
    return entry


def _start(work_dir, cases, dirs=None):
    """Writes the audit file and the case folders, then constructs Orvane."""
    for name in cases if dirs is None else dirs:
        (work_dir / name).mkdir(parents=True, exist_ok=True)
    (work_dir / "agent_workflow.json").write_text(json.dumps({"cases": cases}, indent=2))
    return orvane_module.Orvane(str(work_dir))


def _registry(orv, work_dir):
    prefix = str(work_dir) + os.sep
    return {key.removeprefix(prefix): (value["agent"], set(value["skills"])) for key, value in orv.case_dirs.items()}


def _binding(orv, agent="airfoil", skill=MESH):
    skill_obj = orv.agents[agent].get_skill(skill)
    return (None if skill_obj.case_dir is None else os.path.basename(skill_obj.case_dir)), skill_obj.inputs


@pytest.mark.parametrize(
    ("stamps", "bound"),
    [
        pytest.param(["2026-03-01T10:00:00+00:00", "2026-03-01T09:00:00.500000+00:00"], 0, id="newest-first-in-file"),
        pytest.param(
            ["2026-03-01T09:00:00+00:00", "2026-03-01T09:00:00.000001+00:00"], 1, id="fraction-after-whole-second"
        ),
        pytest.param(["2026-03-01T09:00:00+00:00"] * 3, 2, id="equal-stamps-last-in-file"),
        pytest.param(["2026-03-01T11:00:00+02:00", "2026-03-01T10:00:00+00:00"], 0, id="plain-text-not-parsed"),
        pytest.param([MISSING, "2026-03-01T09:00:00+00:00", MISSING], 1, id="recorded-beats-unrecorded"),
        pytest.param([MISSING, {}], 1, id="unrecorded-later-in-file"),
        pytest.param(["2026-03-01T09:00:00+00:00", "not-a-time"], 1, id="any-text-compares"),
        pytest.param(["", MISSING], 1, id="empty-text-equals-absent"),
        pytest.param(["2026-03-01T09:00:00+00:00", ["not", "an", "object"]], 0, id="malformed-phase-loses"),
        pytest.param([MISSING, 42, MISSING], 2, id="malformed-phase-competes-as-empty"),
    ],
)
def test_each_pair_is_bound_to_its_newest_case(work_dir, stamps, bound):
    # A stamp that is no text is stored as the set_skill_inputs phase entry itself.
    cases = {f"airfoil_mesh_{i:04d}": _entry(inputs={"naca": f"{i}{i}12"}, at=stamp) for i, stamp in enumerate(stamps)}

    orv = _start(work_dir, cases)

    assert _binding(orv) == (f"airfoil_mesh_{bound:04d}", {"naca": f"{bound}{bound}12"})
    assert set(_registry(orv, work_dir)) == set(cases)


def test_registry_and_bindings_of_several_pairs(work_dir, tmp_path):
    linked = tmp_path / "linked_case"
    linked.mkdir()
    cases = {
        "airfoil_mesh_0000": _entry(inputs={"naca": "0012"}, at="2026-03-01T09:00:00+00:00"),
        "airfoil_cfd_0000": _entry(skill=CFD, inputs={"alpha_deg": 2.0}, at="2026-03-01T09:30:00+00:00"),
        "wing_geom_0000": _entry(agent="wing", skill="generate-wing-geometry", inputs={"span": 7.0}),
        "airfoil_mesh_0001": _entry(inputs={"naca": "4412"}, at="2026-03-01T10:00:00+00:00"),
        "airfoil_mesh_0002": _entry(at="2026-03-01T11:00:00+00:00"),  # no inputs: registered only
        "airfoil_mesh_0003": _entry(inputs=None, at="2026-03-01T11:00:00+00:00"),
        "airfoil_mesh_0004": _entry(inputs=["naca"], at="2026-03-01T11:00:00+00:00"),
        "airfoil_mesh_0005": _entry(inputs={"naca": "9999"}, at="2026-03-01T12:00:00+00:00"),  # folder deleted
        "airfoil_mesh_0006": _entry(inputs={"naca": "6612"}, at="2026-03-01T09:45:00+00:00"),  # a link
    }
    dirs = [name for name in cases if name not in ("airfoil_mesh_0005", "airfoil_mesh_0006")]
    (work_dir / "airfoil_mesh_0006").symlink_to(linked, target_is_directory=True)

    orv = _start(work_dir, cases, dirs)
    audit_text = (work_dir / "agent_workflow.json").read_bytes()

    assert _registry(orv, work_dir) == {
        "airfoil_mesh_0000": ("airfoil", {MESH}),
        "airfoil_cfd_0000": ("airfoil", {CFD}),
        "wing_geom_0000": ("wing", {"generate-wing-geometry"}),
        "airfoil_mesh_0001": ("airfoil", {MESH}),
        "airfoil_mesh_0002": ("airfoil", {MESH}),
        "airfoil_mesh_0003": ("airfoil", {MESH}),
        "airfoil_mesh_0004": ("airfoil", {MESH}),
        "airfoil_mesh_0006": ("airfoil", {MESH}),
    }
    assert list(orv.case_dirs[os.path.join(str(work_dir), "airfoil_mesh_0000")]) == ["agent", "skills"]
    assert _binding(orv) == ("airfoil_mesh_0001", {"naca": "4412"})
    assert _binding(orv, skill=CFD) == ("airfoil_cfd_0000", {"alpha_deg": 2.0})
    assert _binding(orv, "wing", "generate-wing-geometry") == ("wing_geom_0000", {"span": 7.0})
    assert _binding(orv, "wing", "estimate-wing-lift") == (None, {})
    assert orv.agents["airfoil"].get_skill(MESH).case_dir == os.path.join(str(work_dir), "airfoil_mesh_0001")

    # The restored inputs are the skill's own copy; the file is not rewritten.
    orv.agents["airfoil"].get_skill(MESH).inputs["naca"] = "changed"
    assert orv._load_case_inputs_from_workflow("airfoil_mesh_0001") == {"naca": "4412"}
    assert (work_dir / "agent_workflow.json").read_bytes() == audit_text


def test_cases_of_unknown_agents_and_skills_are_registered_but_bind_nothing(work_dir):
    cases = {
        "ghost_mesh_0000": _entry(agent="ghost", inputs={"naca": "0012"}, at="2026-03-01T09:00:00+00:00"),
        "airfoil_old_0000": _entry(skill="retired-skill", inputs={"x": 1}, at="2026-03-01T09:00:00+00:00"),
        "airfoil_mesh_0000": _entry(inputs={"naca": "2412"}, at="2026-03-01T08:00:00+00:00"),
    }

    orv = _start(work_dir, cases)

    assert _registry(orv, work_dir) == {
        "ghost_mesh_0000": ("ghost", {MESH}),
        "airfoil_old_0000": ("airfoil", {"retired-skill"}),
        "airfoil_mesh_0000": ("airfoil", {MESH}),
    }
    assert _binding(orv) == ("airfoil_mesh_0000", {"naca": "2412"})
    assert _binding(orv, skill=CFD) == (None, {})


@pytest.mark.parametrize(
    "cases",
    [
        [_entry(inputs={"naca": "0012"})],
        "airfoil_mesh_0000",
        None,
        {"airfoil_mesh_0000": ["not", "an", "entry"]},
        {"airfoil_mesh_0000": _entry(agent=None, inputs={"naca": "0012"})},
        {"airfoil_mesh_0000": _entry(skill=7, inputs={"naca": "0012"})},
        {"airfoil_mesh_0000": {"skill": MESH, "inputs": {"naca": "0012"}}},
    ],
)
def test_unusable_cases_restore_nothing(work_dir, cases):
    (work_dir / "airfoil_mesh_0000").mkdir()
    (work_dir / "agent_workflow.json").write_text(json.dumps({"cases": cases}))

    orv = orvane_module.Orvane(str(work_dir))

    assert orv.case_dirs == {}
    assert _binding(orv) == (None, {})


@pytest.mark.parametrize(
    "name", ["../outside_case", "nested/airfoil_mesh_0000", ".", "..", "", "ABSOLUTE", "airfoil_mesh_0000\0x"]
)
def test_case_names_that_are_no_plain_directory_name_are_skipped(work_dir, tmp_path, name):
    outside = tmp_path / "outside_case"
    outside.mkdir()
    (work_dir / "nested" / "airfoil_mesh_0000").mkdir(parents=True)
    (work_dir / "airfoil_mesh_0000").mkdir()
    if name == "ABSOLUTE":
        name = str(outside)
    cases = {
        "airfoil_mesh_0000": _entry(inputs={"naca": "0012"}, at="2026-03-01T09:00:00+00:00"),
        name: _entry(inputs={"naca": "6666"}, at="2026-03-01T23:00:00+00:00"),
    }
    (work_dir / "agent_workflow.json").write_text(json.dumps({"cases": cases}))

    orv = orvane_module.Orvane(str(work_dir))

    assert list(orv.case_dirs) == [os.path.join(str(work_dir), "airfoil_mesh_0000")]
    assert _binding(orv) == ("airfoil_mesh_0000", {"naca": "0012"})


def test_unparsable_audit_file_restores_nothing(work_dir):
    (work_dir / "airfoil_mesh_0000").mkdir()
    (work_dir / "agent_workflow.json").write_text('{"cases": {"airfoil_mesh_0000": ')

    orv = orvane_module.Orvane(str(work_dir))

    assert orv.case_dirs == {}
    assert _binding(orv) == (None, {})


# -- stored inputs of one case --------------------------------------------------------------


@pytest.fixture
def stored(work_dir):
    cases = {
        "airfoil_mesh_0000": _entry(
            inputs={"naca": "0012", "chord": 2.0, "n_points": 81}, at="2026-03-01T09:00:00+00:00"
        ),
        "airfoil_mesh_0001": _entry(inputs={}),
        "airfoil_mesh_0002": _entry(inputs=None),
        "airfoil_mesh_0003": _entry(),
        "airfoil_mesh_0004": _entry(inputs=[["naca", "0012"]]),
        "airfoil_mesh_0005": "not an entry",
    }
    return _start(work_dir, cases, dirs=[])


def test_stored_inputs_are_a_fresh_copy_in_stored_order(stored, work_dir):
    first = stored._load_case_inputs_from_workflow("airfoil_mesh_0000")
    assert list(first.items()) == [("naca", "0012"), ("chord", 2.0), ("n_points", 81)]
    assert isinstance(first["chord"], float) and isinstance(first["n_points"], int)
    first["naca"] = "changed"
    assert stored._load_case_inputs_from_workflow("airfoil_mesh_0000")["naca"] == "0012"
    assert stored._load_case_inputs_from_workflow("airfoil_mesh_0001") == {}

    # Every call reads the file again.
    audit = json.loads((work_dir / "agent_workflow.json").read_text())
    audit["cases"]["airfoil_late_0000"] = _entry(inputs={"late": True})
    (work_dir / "agent_workflow.json").write_text(json.dumps(audit))
    assert stored._load_case_inputs_from_workflow("airfoil_late_0000") == {"late": True}


@pytest.mark.parametrize(
    ("case_name", "message"),
    [
        ("airfoil_mesh_0042", "Workflow case metadata was not found for case `airfoil_mesh_0042`."),
        ("mesh_0000", "Workflow case metadata was not found for case `mesh_0000`."),
        ("", "Workflow case metadata was not found for case ``."),
        ("airfoil_mesh_0005", "Workflow case metadata was not found for case `airfoil_mesh_0005`."),
        ("airfoil_mesh_0002", "Workflow case `airfoil_mesh_0002` does not contain saved inputs."),
        ("airfoil_mesh_0003", "Workflow case `airfoil_mesh_0003` does not contain saved inputs."),
        ("airfoil_mesh_0004", "Workflow case `airfoil_mesh_0004` does not contain saved inputs."),
    ],
)
def test_stored_inputs_lookup_messages(stored, case_name, message):
    with pytest.raises(ValueError) as raised:
        stored._load_case_inputs_from_workflow(case_name)
    assert str(raised.value) == message


def test_stored_inputs_lookup_without_audit_file_and_with_wrong_type(orv):
    with pytest.raises(ValueError, match="^Workflow case metadata was not found for case `airfoil_mesh_0000`.$"):
        orv._load_case_inputs_from_workflow("airfoil_mesh_0000")
    with pytest.raises(TypeError) as raised:
        orv._load_case_inputs_from_workflow(None)
    assert str(raised.value) == "Argument 'case_name' has incorrect type (expected str, got NoneType)"
