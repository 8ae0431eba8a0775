"""set_skill_advanced_parameters: new values in a case's local
advanced-parameter file, accumulated per case in the audit file."""

from __future__ import annotations

import json
import os
from importlib import resources

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import make_skill, read_audit, read_json

MESH = "generate-cfd-mesh"


@pytest.fixture
def meshes(orv, work_dir):
    """Two configured mesh cases; the mesh skill ends bound to the second."""
    orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}, {"inputs": {"naca": "4412"}}])
    return orv, orv.agents["airfoil"].get_skill(MESH), work_dir / "airfoil_mesh_0000", work_dir / "airfoil_mesh_0001"


def test_update_by_short_name(meshes, work_dir):
    orv, mesh, first, _ = meshes
    others_before = {k: v for k, v in read_json(first / "advanced_parameters.json").items() if k != MESH}

    result = orv.set_skill_advanced_parameters(
        "airfoil", MESH, [{"case_name": "mesh_0000", "updates": {"report_precision": 6, "growth_rate": "fast"}}]
    )

    assert result == {
        "agent": "airfoil",
        "skill": MESH,
        "cases": [
            {
                "case_name": "airfoil_mesh_0000",
                "updated_parameters": {
                    "report_precision": {
                        "type": "int",
                        "value": 6,
                        "description": "Decimal places of the analysis metrics.",
                    },
                    "growth_rate": {
                        "type": "float",
                        "value": "fast",
                        "description": "Geometric growth rate of the cell layers from the surface to the far "
                        "field (above 1, at most 10).",
                    },
                },
            }
        ],
    }
    assert list(result) == ["agent", "skill", "cases"]
    assert list(result["cases"][0]) == ["case_name", "updated_parameters"]
    assert list(result["cases"][0]["updated_parameters"]) == ["report_precision", "growth_rate"]
    assert mesh.case_dir == str(first)

    text = (first / "advanced_parameters.json").read_text()
    document = json.loads(text)
    assert text.endswith("}\n") and not text.endswith("\n\n")
    assert '\n  "generate-cfd-mesh": {\n    "solver_name": {\n      "type": "str",' in text
    assert list(document[MESH]) == ["solver_name", "hpc_partition", "growth_rate", "report_precision"]
    assert document[MESH]["report_precision"]["value"] == 6
    assert document[MESH]["growth_rate"]["value"] == "fast"
    assert {k: v for k, v in document.items() if k != MESH} == others_before

    entry = read_audit(work_dir)["cases"]["airfoil_mesh_0000"]
    assert list(entry) == ["agent", "skill", "prereq_skill", "inputs", "changed_advanced_parameters", "phases"]
    assert entry["changed_advanced_parameters"] == {"report_precision": 6, "growth_rate": "fast"}
    assert list(entry["phases"]) == ["set_skill_inputs"]
    assert "changed_advanced_parameters" not in read_audit(work_dir)["cases"]["airfoil_mesh_0001"]


def test_changes_accumulate_per_case_in_first_set_order(meshes, work_dir):
    orv, _, first, _ = meshes
    orv.set_skill_advanced_parameters(
        "airfoil", MESH, [{"case_name": "airfoil_mesh_0000", "updates": {"growth_rate": 1.3}}]
    )
    orv.set_skill_advanced_parameters(
        "airfoil", MESH, [{"case_name": "mesh_0000", "updates": {"report_precision": 2, "growth_rate": None}}]
    )

    changed = read_audit(work_dir)["cases"]["airfoil_mesh_0000"]["changed_advanced_parameters"]
    assert list(changed.items()) == [("growth_rate", None), ("report_precision", 2)]
    assert read_json(first / "advanced_parameters.json")[MESH]["growth_rate"]["value"] is None


def test_rebuilt_entry_keeps_foreign_keys_after_phases(meshes, work_dir):
    orv, _, _, _ = meshes
    audit = read_audit(work_dir)
    old = audit["cases"]["airfoil_mesh_0001"]
    audit["cases"]["airfoil_mesh_0001"] = {
        "note_by_hand": "keep me",
        "phases": old["phases"],
        "inputs": old["inputs"],
        "skill": MESH,
        "agent": "airfoil",
        "prereq_skill": None,
        "commands_seen": [1, 2],
    }
    (work_dir / "agent_workflow.json").write_text(json.dumps(audit, indent=2))

    orv.set_skill_advanced_parameters("airfoil", MESH, [{"case_name": "mesh_0001", "updates": {"growth_rate": 1.1}}])

    audit_after = read_audit(work_dir)
    entry = audit_after["cases"]["airfoil_mesh_0001"]
    assert list(entry) == [
        "agent",
        "skill",
        "prereq_skill",
        "inputs",
        "changed_advanced_parameters",
        "phases",
        "note_by_hand",
        "commands_seen",
    ]
    assert entry["note_by_hand"] == "keep me" and entry["commands_seen"] == [1, 2]
    assert list(audit_after["cases"]) == ["airfoil_mesh_0000", "airfoil_mesh_0001"]


def test_case_without_audit_entry_gets_a_new_one(meshes, work_dir):
    orv, _, _, _ = meshes
    audit = read_audit(work_dir)
    del audit["cases"]["airfoil_mesh_0000"]
    (work_dir / "agent_workflow.json").write_text(json.dumps(audit))

    orv.set_skill_advanced_parameters("airfoil", MESH, [{"case_name": "mesh_0000", "updates": {"growth_rate": 1.4}}])

    cases = read_audit(work_dir)["cases"]
    assert list(cases) == ["airfoil_mesh_0001", "airfoil_mesh_0000"]
    assert cases["airfoil_mesh_0000"] == {
        "agent": "airfoil",
        "skill": MESH,
        "prereq_skill": None,
        "changed_advanced_parameters": {"growth_rate": 1.4},
        "phases": {},
    }
    assert list(cases["airfoil_mesh_0000"]) == [
        "agent",
        "skill",
        "prereq_skill",
        "changed_advanced_parameters",
        "phases",
    ]


def test_unknown_parameter_writes_nothing(meshes, work_dir):
    orv, _, first, _ = meshes
    file_before = (first / "advanced_parameters.json").read_bytes()
    audit_before = (work_dir / "agent_workflow.json").read_bytes()

    with pytest.raises(KeyError) as raised:
        orv.set_skill_advanced_parameters(
            "airfoil", MESH, [{"case_name": "mesh_0000", "updates": {"growth_rate": 9.9, "max_iterations": 10}}]
        )

    assert raised.value.args == ("Unknown advanced parameter for airfoil:generate-cfd-mesh: max_iterations",)
    assert (first / "advanced_parameters.json").read_bytes() == file_before
    assert (work_dir / "agent_workflow.json").read_bytes() == audit_before


@pytest.mark.parametrize("metadata", [5, {"type": "int"}, ["value"], None])
def test_parameter_without_writable_value_writes_nothing(meshes, work_dir, metadata):
    orv, _, first, _ = meshes
    document = read_json(first / "advanced_parameters.json")
    document[MESH]["fixed"] = metadata
    (first / "advanced_parameters.json").write_text(json.dumps(document))
    file_before = (first / "advanced_parameters.json").read_bytes()
    audit_before = (work_dir / "agent_workflow.json").read_bytes()

    with pytest.raises(ValueError) as raised:
        orv.set_skill_advanced_parameters(
            "airfoil", MESH, [{"case_name": "mesh_0000", "updates": {"growth_rate": 2.0, "fixed": 1}}]
        )

    assert str(raised.value) == (
        "Advanced parameter `fixed` for airfoil:generate-cfd-mesh does not expose a writable `value` field."
    )
    assert (first / "advanced_parameters.json").read_bytes() == file_before
    assert (work_dir / "agent_workflow.json").read_bytes() == audit_before


@pytest.mark.parametrize(
    ("content", "updates", "error", "message"),
    [
        ("{not json", {"growth_rate": 1.0}, ValueError, None),
        ("[]", {"growth_rate": 1.0}, ValueError, None),
        (
            json.dumps({"run-cfd-simulation": {}}),
            {"growth_rate": 1.0},
            KeyError,
            "Skill `generate-cfd-mesh` was not found in advanced parameters file: {path}",
        ),
        (None, None, AttributeError, None),
        (None, ["growth_rate", 1.0], AttributeError, None),
    ],
)
def test_unusable_document_or_updates_write_nothing(meshes, work_dir, content, updates, error, message):
    orv, mesh, first, _ = meshes
    path = first / "advanced_parameters.json"
    if content is not None:
        path.write_text(content)
    file_before = path.read_bytes()
    audit_before = (work_dir / "agent_workflow.json").read_bytes()

    with pytest.raises(error) as raised:
        orv.set_skill_advanced_parameters("airfoil", MESH, [{"case_name": "mesh_0000", "updates": updates}])

    if message is not None:
        assert raised.value.args == (message.format(path=path),)
    assert path.read_bytes() == file_before
    assert (work_dir / "agent_workflow.json").read_bytes() == audit_before
    assert mesh.case_dir == str(first)


def test_empty_updates_still_rewrite_file_and_audit_entry(meshes, work_dir):
    orv, _, first, _ = meshes
    document = read_json(first / "advanced_parameters.json")
    document[MESH]["label"] = {"type": "str", "value": "Ø°"}
    (first / "advanced_parameters.json").write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")

    result = orv.set_skill_advanced_parameters("airfoil", MESH, [{"case_name": "mesh_0000", "updates": {}}])

    assert result["cases"] == [{"case_name": "airfoil_mesh_0000", "updated_parameters": {}}]
    raw = (first / "advanced_parameters.json").read_bytes()
    assert raw.isascii() and b'"value": "\\u00d8\\u00b0"' in raw
    assert raw.startswith(b'{\n  "skill-commons": {\n') and raw.endswith(b"}\n")
    assert json.loads(raw) == document
    entry = read_audit(work_dir)["cases"]["airfoil_mesh_0000"]
    assert entry["changed_advanced_parameters"] == {}
    assert list(entry)[-2:] == ["changed_advanced_parameters", "phases"]


def test_missing_case_local_file_is_created_from_the_packaged_document(meshes):
    orv, _, first, _ = meshes
    (first / "advanced_parameters.json").unlink()
    packaged = json.loads(resources.files("veldra_airfoil.assets").joinpath("advanced_parameters.json").read_text())

    orv.set_skill_advanced_parameters("airfoil", MESH, [{"case_name": "mesh_0000", "updates": {"growth_rate": 1.6}}])

    document = read_json(first / "advanced_parameters.json")
    assert list(document) == list(packaged)
    assert document["skill-commons"] == packaged["skill-commons"]
    # Every other skill's block stays as packaged, unresolved.
    assert document["run-cfd-simulation"] == packaged["run-cfd-simulation"]
    assert list(document[MESH]) == ["solver_name", "hpc_partition", "growth_rate", "report_precision"]
    assert document[MESH]["solver_name"] == packaged["skill-commons"]["solver_name"]
    assert document[MESH]["growth_rate"]["value"] == 1.6


def test_failure_in_a_later_case_keeps_the_earlier_one_and_the_binding_to_the_failing_case(meshes, work_dir):
    orv, mesh, first, second = meshes
    second_before = (second / "advanced_parameters.json").read_bytes()

    with pytest.raises(KeyError):
        orv.set_skill_advanced_parameters(
            "airfoil",
            MESH,
            [
                {"case_name": "mesh_0000", "updates": {"growth_rate": 1.25}},
                {"case_name": "mesh_0001", "updates": {"nope": 1}},
            ],
        )

    assert read_json(first / "advanced_parameters.json")[MESH]["growth_rate"]["value"] == 1.25
    assert read_audit(work_dir)["cases"]["airfoil_mesh_0000"]["changed_advanced_parameters"] == {"growth_rate": 1.25}
    assert (second / "advanced_parameters.json").read_bytes() == second_before
    assert mesh.case_dir == str(second)


def test_unresolvable_case_name_keeps_previous_binding(meshes, work_dir):
    orv, mesh, _, second = meshes
    audit_before = (work_dir / "agent_workflow.json").read_bytes()
    with pytest.raises(ValueError) as raised:
        orv.set_skill_advanced_parameters(
            "airfoil", MESH, [{"case_name": "mesh_0042", "updates": {"growth_rate": 1.0}}]
        )
    assert str(raised.value) == "Unknown case_name for agent `airfoil`: airfoil_mesh_0042"
    assert mesh.case_dir == str(second)
    assert (work_dir / "agent_workflow.json").read_bytes() == audit_before


@pytest.mark.parametrize(
    ("case", "missing"),
    [({"updates": {}}, "case_name"), ({"case_name": "mesh_0000"}, "updates"), ({}, "case_name")],
)
def test_missing_case_keys(meshes, case, missing):
    orv, mesh, _, second = meshes
    with pytest.raises(KeyError) as raised:
        orv.set_skill_advanced_parameters("airfoil", MESH, [case])
    assert raised.value.args == (missing,)
    assert mesh.case_dir == str(second)


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((None, MESH, []), TypeError, "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        (("airfoil", 3, ()), TypeError, "Argument 'skill' has incorrect type (expected str, got int)"),
        (("airfoil", MESH, ()), TypeError, "Argument 'cases' has incorrect type (expected list, got tuple)"),
        (
            ("airfoil", MESH, [["mesh_0000", {}]]),
            TypeError,
            "Argument 'case' has incorrect type (expected dict, got list)",
        ),
        (("ghost", MESH, []), ValueError, "Unknown agent: ghost"),
        (("airfoil", "ghost", []), ValueError, "Unknown skill `ghost` for agent `airfoil`."),
    ],
)
def test_argument_errors(meshes, work_dir, args, error, message):
    orv, _, _, _ = meshes
    audit_before = (work_dir / "agent_workflow.json").read_bytes()
    with pytest.raises(error) as raised:
        orv.set_skill_advanced_parameters(*args)
    assert str(raised.value) == message
    assert (work_dir / "agent_workflow.json").read_bytes() == audit_before


def test_empty_case_list_touches_nothing(meshes, work_dir):
    orv, _, _, _ = meshes
    audit_before = (work_dir / "agent_workflow.json").read_bytes()
    assert orv.set_skill_advanced_parameters(agent="airfoil", skill=MESH, cases=[]) == {
        "agent": "airfoil",
        "skill": MESH,
        "cases": [],
    }
    assert (work_dir / "agent_workflow.json").read_bytes() == audit_before


def test_skill_left_unbound_by_its_binding(install_agents, make_assets, work_dir):
    package = make_assets({"advanced_parameters.json": json.dumps({"plain": {"level": {"value": 1}}})})
    skill = make_skill("plain", assets=package, bind_case_dir=lambda self, case_dir: None)
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    orv.case_dirs[os.path.join(str(work_dir), "uav_case_0000")] = {"agent": "uav", "skills": {"plain"}}

    with pytest.raises(ValueError) as raised:
        orv.set_skill_advanced_parameters("uav", "plain", [{"case_name": "case_0000", "updates": {"level": 2}}])
    assert str(raised.value) == "Case directory has not been resolved for uav:plain. Call set_skill_inputs first."
    assert not (work_dir / "agent_workflow.json").exists()
