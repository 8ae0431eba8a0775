"""set_skill_inputs end to end: numbered case directories filled from the
packaged assets or from a finished prerequisite case, case_info.json, the
audit records, advanced-parameter updates, and a restart in a new process
that finds every case and binding again."""

from __future__ import annotations

import json
import os
import re
import stat
import subprocess
import sys
import textwrap
import types
from datetime import UTC, datetime
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import AUDIT_LOCK, TextSubclass, make_skill, read_audit, read_json

MESH = "generate-cfd-mesh"
CFD = "run-cfd-simulation"
ISO_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00$")
CASE_INFO_KEYS = ["case_name", "agent", "skill", "prereq_case_name", "created_at", "inputs"]

RESTART_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    import brenvik.orvane as orvane_module

    work_dir = sys.argv[1]
    orv = orvane_module.Orvane(work_dir)
    bindings = {}
    for agent_name, agent in orv.agents.items():
        for skill in agent.skills:
            bindings[f"{agent_name}/{skill.name}"] = {"case_dir": skill.case_dir, "inputs": skill.inputs}
    stored = {}
    for name in ("airfoil_mesh_0000", "airfoil_mesh_0001", "airfoil_cfd_0000"):
        stored[name] = orv._load_case_inputs_from_workflow(name)
    print(json.dumps({
        "case_dirs": [[key, value["agent"], sorted(value["skills"])] for key, value in orv.case_dirs.items()],
        "bindings": bindings,
        "stored": stored,
        "workflow_file": os.environ.get("ORVANE_WORKFLOW_FILE"),
    }))
    """
)


def _packaged_assets() -> Path:
    import veldra_airfoil

    return Path(veldra_airfoil.__file__).parent / "assets"


def _files(root: Path) -> set[str]:
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}


FIRST_INPUTS = {"naca": "0012", "chord": 0.5, "n_points": 81}
SECOND_INPUTS = {"naca": "4412", "chord": 2.0, "n_points": 81}
CFD_INPUTS = {"alpha_deg": 3.0, "naca": "0012", "chord": 0.5, "reynolds": 1000000.0}

# The stages of one case history, each fixture building on the one before:
# two mesh cases in one call, the first of them run to a pass, a simulation
# case copied from it, and an advanced parameter of that case changed.


@pytest.fixture
def meshes(orv, work_dir):
    result = orv.set_skill_inputs(
        "airfoil", MESH, [{"inputs": {"naca": "0012", "chord": 0.5}}, {"inputs": {"naca": "4412", "chord": 2.0}}]
    )
    agent = orv.agents["airfoil"]
    return types.SimpleNamespace(
        orv=orv, work=work_dir, result=result, mesh=agent.get_skill(MESH), cfd=agent.get_skill(CFD)
    )


@pytest.fixture
def finished_mesh(meshes):
    orv, mesh = meshes.orv, meshes.mesh
    orv._bind_existing_case_dir("airfoil", mesh, "mesh_0000")
    orv._record_workflow_phase("airfoil", MESH, mesh, "run", {"phase": "run", "status": "running", "note": "started"})
    orv._record_workflow_phase(
        "airfoil", MESH, mesh, "monitor_run", {"phase": "monitor_run", "status": "pass", "note": "done"}
    )
    finished = meshes.work / "airfoil_mesh_0000"
    (finished / "mesh").mkdir()
    (finished / "mesh" / "airfoil.dat").write_text("1.0 0.0\n0.0 0.0\n")
    (finished / "run_finished.pid").write_text("4242\n")
    (finished / "run_batch_staged.json").write_text("{}\n")
    meshes.finished = finished
    return meshes


@pytest.fixture
def simulation(finished_mesh):
    finished_mesh.simulation = finished_mesh.orv.set_skill_inputs(
        "airfoil", CFD, [{"inputs": {"alpha_deg": 3.0}, "prereq_case_name": "airfoil_mesh_0000"}]
    )
    finished_mesh.copied = finished_mesh.work / "airfoil_cfd_0000"
    return finished_mesh


@pytest.fixture
def updated(simulation):
    simulation.update = simulation.orv.set_skill_advanced_parameters(
        "airfoil", CFD, [{"case_name": "cfd_0000", "updates": {"max_iterations": 750}}]
    )
    return simulation


def test_two_mesh_cases_in_one_call(meshes):
    w = str(meshes.work)
    result = meshes.result
    assert result == {
        "agent": "airfoil",
        "skill": MESH,
        "cases": [
            {"case_name": "airfoil_mesh_0000", "prereq_skill": None, "prereq_case_name": None, "inputs": FIRST_INPUTS},
            {"case_name": "airfoil_mesh_0001", "prereq_skill": None, "prereq_case_name": None, "inputs": SECOND_INPUTS},
        ],
    }
    assert list(result) == ["agent", "skill", "cases"]
    assert all(list(entry) == ["case_name", "prereq_skill", "prereq_case_name", "inputs"] for entry in result["cases"])
    assert result["cases"][0]["inputs"] is not meshes.mesh.inputs
    assert meshes.mesh.case_dir == os.path.join(w, "airfoil_mesh_0001")
    assert meshes.mesh.inputs == SECOND_INPUTS


def test_mesh_cases_are_filled_from_the_packaged_assets(meshes):
    packaged = _packaged_assets()
    expected_files = {f for f in _files(packaged) if not f.startswith(("precontext/", "postcontext/"))} | {
        "case_info.json"
    }
    for index, inputs in enumerate([FIRST_INPUTS, SECOND_INPUTS]):
        case_dir = meshes.work / f"airfoil_mesh_{index:04d}"
        assert _files(case_dir) == expected_files
        assert not (case_dir / "precontext").exists() and not (case_dir / "postcontext").exists()
        script = case_dir / "tools" / "check_case.sh"
        assert os.access(script, os.X_OK)
        assert stat.S_IMODE(script.stat().st_mode) == stat.S_IMODE(
            (packaged / "tools" / "check_case.sh").stat().st_mode
        )
        assert (case_dir / "system" / "controlDict.txt").read_bytes() == (
            packaged / "system" / "controlDict.txt"
        ).read_bytes()

        parameters = read_json(case_dir / "advanced_parameters.json")
        assert list(parameters) == ["skill-commons", MESH, CFD]
        assert list(parameters[MESH]) == ["solver_name", "hpc_partition", "growth_rate", "report_precision"]
        assert list(parameters[CFD]) == [
            "solver_name",
            "max_iterations",
            "hpc_partition",
            "lift_slope_correction",
            "report_precision",
        ]
        assert parameters[CFD]["max_iterations"]["value"] == 500

        text = (case_dir / "case_info.json").read_text()
        info = json.loads(text)
        assert text.endswith("}\n") and not text.endswith("\n\n")
        assert text.startswith('{\n  "case_name": ')
        assert list(info) == CASE_INFO_KEYS
        assert ISO_UTC.match(info["created_at"])
        written = datetime.fromisoformat(info["created_at"])
        assert abs((datetime.now(UTC) - written).total_seconds()) < 120
        assert info == {
            "case_name": f"airfoil_mesh_{index:04d}",
            "agent": "airfoil",
            "skill": MESH,
            "prereq_case_name": None,
            "created_at": info["created_at"],
            "inputs": inputs,
        }


def test_mesh_cases_are_recorded_and_registered(meshes):
    w = str(meshes.work)
    audit = read_audit(meshes.work)
    assert list(audit["cases"]) == ["airfoil_mesh_0000", "airfoil_mesh_0001"]
    for name, inputs in [("airfoil_mesh_0000", FIRST_INPUTS), ("airfoil_mesh_0001", SECOND_INPUTS)]:
        entry = audit["cases"][name]
        assert list(entry) == ["agent", "skill", "prereq_skill", "inputs", "phases"]
        assert entry["inputs"] == inputs
        assert list(entry["phases"]) == ["set_skill_inputs"]
        assert entry["phases"]["set_skill_inputs"]["status"] == "pass"
        assert ISO_UTC.match(entry["phases"]["set_skill_inputs"]["last_recorded_at"])
    assert {key: (value["agent"], set(value["skills"])) for key, value in meshes.orv.case_dirs.items()} == {
        os.path.join(w, "airfoil_mesh_0000"): ("airfoil", {MESH}),
        os.path.join(w, "airfoil_mesh_0001"): ("airfoil", {MESH}),
    }


def test_a_mesh_case_that_ran_and_passed_is_ready(finished_mesh):
    assert finished_mesh.orv.get_prerequisite_case_state("airfoil_mesh_0000") == "ready"
    assert finished_mesh.orv.get_prerequisite_case_state("airfoil_mesh_0001") == "configured_not_run"


def test_a_simulation_case_inherits_from_and_copies_the_named_mesh_case(simulation):
    # The pending inputs of the named case win over the mesh skill's live
    # inputs (still those of airfoil_mesh_0001).
    assert simulation.simulation["cases"] == [
        {
            "case_name": "airfoil_cfd_0000",
            "prereq_skill": MESH,
            "prereq_case_name": "airfoil_mesh_0000",
            "inputs": CFD_INPUTS,
        }
    ]
    assert list(simulation.simulation["cases"][0]["inputs"]) == ["alpha_deg", "naca", "chord", "reynolds"]
    copied, finished = simulation.copied, simulation.finished
    assert _files(copied) == (_files(finished) - {"run_finished.pid", "run_batch_staged.json"})
    assert (copied / "mesh" / "airfoil.dat").read_text() == "1.0 0.0\n0.0 0.0\n"
    assert os.access(copied / "tools" / "check_case.sh", os.X_OK)
    info = read_json(copied / "case_info.json")
    assert list(info) == CASE_INFO_KEYS
    assert (info["case_name"], info["skill"], info["prereq_case_name"], info["inputs"]) == (
        "airfoil_cfd_0000",
        CFD,
        "airfoil_mesh_0000",
        CFD_INPUTS,
    )
    assert read_json(finished / "case_info.json")["skill"] == MESH
    assert simulation.cfd.case_dir == str(copied)


def test_an_advanced_parameter_changed_by_short_case_name(updated):
    assert updated.update["cases"][0]["case_name"] == "airfoil_cfd_0000"
    assert read_json(updated.copied / "advanced_parameters.json")[CFD]["max_iterations"]["value"] == 750
    audit = read_audit(updated.work)
    assert audit["cases"]["airfoil_cfd_0000"]["changed_advanced_parameters"] == {"max_iterations": 750}
    assert list(audit["cases"]["airfoil_mesh_0000"]["phases"]) == ["set_skill_inputs", "run", "monitor_run"]


def test_a_fresh_process_finds_every_case_and_binding_again(updated):
    w = str(updated.work)
    env = {key: value for key, value in os.environ.items() if key != "ORVANE_WORKFLOW_FILE"}
    completed = subprocess.run(
        [sys.executable, "-c", RESTART_SCRIPT, w], capture_output=True, text=True, env=env, cwd=w, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    restarted = json.loads(completed.stdout)

    assert restarted["case_dirs"] == [
        [os.path.join(w, "airfoil_mesh_0000"), "airfoil", [MESH]],
        [os.path.join(w, "airfoil_mesh_0001"), "airfoil", [MESH]],
        [os.path.join(w, "airfoil_cfd_0000"), "airfoil", [CFD]],
    ]
    bindings = restarted["bindings"]
    assert bindings[f"airfoil/{MESH}"] == {"case_dir": os.path.join(w, "airfoil_mesh_0001"), "inputs": SECOND_INPUTS}
    assert bindings[f"airfoil/{CFD}"] == {"case_dir": os.path.join(w, "airfoil_cfd_0000"), "inputs": CFD_INPUTS}
    assert bindings["wing/generate-wing-geometry"] == {"case_dir": None, "inputs": {}}
    assert restarted["stored"] == {
        "airfoil_mesh_0000": FIRST_INPUTS,
        "airfoil_mesh_0001": SECOND_INPUTS,
        "airfoil_cfd_0000": CFD_INPUTS,
    }
    assert list(restarted["stored"]["airfoil_cfd_0000"]) == list(CFD_INPUTS)
    assert restarted["workflow_file"] == os.path.join(w, "agent_workflow.json")


def test_dependent_case_without_a_named_prerequisite_follows_the_live_prerequisite(orv, work_dir):
    orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}, {"inputs": {"naca": "2412", "chord": 1.5}}])

    result = orv.set_skill_inputs("airfoil", CFD, [{"inputs": {}}])

    entry = result["cases"][0]
    assert entry["prereq_case_name"] is None
    assert entry["inputs"] == {"naca": "2412", "chord": 1.5, "alpha_deg": 4.0, "reynolds": 1000000.0}
    assert read_json(work_dir / "airfoil_cfd_0000" / "case_info.json")["prereq_case_name"] is None
    # The copy was taken from the case the mesh skill is bound to.
    assert (work_dir / "airfoil_cfd_0000" / "tools" / "check_case.sh").is_file()
    phase = read_json(work_dir / "agent_workflow.json")["cases"]["airfoil_cfd_0000"]["phases"]["set_skill_inputs"]
    assert list(phase) == ["status", "last_recorded_at"]


def test_empty_case_list_still_resolves_the_pair(orv, work_dir):
    assert orv.set_skill_inputs("airfoil", MESH, []) == {"agent": "airfoil", "skill": MESH, "cases": []}
    with pytest.raises(ValueError, match="^Unknown agent: ghost$"):
        orv.set_skill_inputs("ghost", MESH, [])
    with pytest.raises(ValueError, match="^Unknown skill `ghost` for agent `airfoil`.$"):
        orv.set_skill_inputs("airfoil", "ghost", [])
    assert os.listdir(work_dir) == []


def test_non_dict_second_case_fails_after_the_first_is_configured(orv, work_dir):
    with pytest.raises(TypeError) as raised:
        orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}, ["inputs", {}]])

    assert str(raised.value) == "Argument 'case' has incorrect type (expected dict, got list)"
    assert sorted(os.listdir(work_dir)) == ["agent_workflow.json", AUDIT_LOCK, "airfoil_mesh_0000"]
    entry = read_json(work_dir / "agent_workflow.json")["cases"]["airfoil_mesh_0000"]
    assert entry["inputs"]["naca"] == "0012" and entry["phases"]["set_skill_inputs"]["status"] == "pass"
    assert orv.agents["airfoil"].get_skill(MESH).case_dir == str(work_dir / "airfoil_mesh_0000")


def test_missing_inputs_key_fails_before_anything_changes(orv, work_dir):
    with pytest.raises(KeyError) as raised:
        orv.set_skill_inputs("airfoil", MESH, [{"prereq_case_name": None, "input": {}}])
    assert raised.value.args == ("inputs",)
    assert os.listdir(work_dir) == []


def test_empty_prerequisite_case_name(orv, work_dir):
    # Standalone skill: ignored for the directory, recorded as given.
    entry = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}, "prereq_case_name": ""}])["cases"][0]
    assert entry["prereq_case_name"] == ""
    assert read_json(work_dir / "airfoil_mesh_0000" / "case_info.json")["prereq_case_name"] == ""

    # Dependent skill: no stored inputs are looked up, and the name matches no case.
    with pytest.raises(ValueError) as raised:
        orv.set_skill_inputs("airfoil", CFD, [{"inputs": {}, "prereq_case_name": ""}])
    assert str(raised.value) == f"Prerequisite case `` was not found in this Orvane under {work_dir}."
    assert sorted(os.listdir(work_dir)) == ["agent_workflow.json", AUDIT_LOCK, "airfoil_mesh_0000"]


def test_named_prerequisite_without_stored_inputs_fails_before_anything_changes(orv, work_dir):
    with pytest.raises(ValueError) as raised:
        orv.set_skill_inputs("airfoil", CFD, [{"inputs": {}, "prereq_case_name": "airfoil_mesh_0007"}])
    assert str(raised.value) == "Workflow case metadata was not found for case `airfoil_mesh_0007`."
    assert os.listdir(work_dir) == []
    assert orv.agents["airfoil"].get_skill(CFD).inputs == {}


def test_case_info_escapes_non_ascii_text(orv, work_dir):
    orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "Ø12 ° 🚀", "tiny": 1e-05, "chord": 2.0}}])

    raw = (work_dir / "airfoil_mesh_0000" / "case_info.json").read_bytes()
    assert raw.isascii()
    assert b'"naca": "\\u00d812 \\u00b0 \\ud83d\\ude80"' in raw
    assert b'"tiny": 1e-05' in raw and b'"chord": 2.0' in raw
    assert json.loads(raw)["inputs"]["naca"] == "Ø12 ° 🚀"
    assert read_json(work_dir / "agent_workflow.json")["cases"]["airfoil_mesh_0000"]["inputs"]["naca"] == "Ø12 ° 🚀"


def test_case_info_writes_values_without_json_form_as_text(orv, work_dir):
    case_dir = work_dir / "by_hand"
    case_dir.mkdir()

    orv._write_case_info("airfoil", MESH, str(case_dir), {"default": object, "n": 3}, 17)

    info = read_json(case_dir / "case_info.json")
    assert info["inputs"] == {"default": str(object), "n": 3}
    assert info["prereq_case_name"] == 17 and info["case_name"] == "by_hand"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((None, MESH, []), "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        ((TextSubclass("airfoil"), MESH, []), "Argument 'agent' has incorrect type (expected str, got TextSubclass)"),
        (("airfoil", 1, None), "Argument 'skill' has incorrect type (expected str, got int)"),
        (("airfoil", MESH, ({"inputs": {}},)), "Argument 'cases' has incorrect type (expected list, got tuple)"),
        (("airfoil", MESH, {"inputs": {}}), "Argument 'cases' has incorrect type (expected list, got dict)"),
        (("airfoil", MESH, ["case"]), "Argument 'case' has incorrect type (expected dict, got str)"),
    ],
)
def test_wrongly_typed_arguments(orv, work_dir, args, message):
    with pytest.raises(TypeError) as raised:
        orv.set_skill_inputs(*args)
    assert str(raised.value) == message
    assert os.listdir(work_dir) == []


def test_skill_storing_non_dict_inputs_fails_before_anything_is_created(install_agents, work_dir):
    def set_inputs(self, inputs):
        self.inputs = list(inputs.items())

    skill = make_skill("odd", tag="odd", set_inputs=set_inputs)
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))

    with pytest.raises(TypeError) as raised:
        orv.set_skill_inputs("uav", "odd", [{"inputs": {"a": 1}}])
    assert str(raised.value) == "Argument 'inputs' has incorrect type (expected dict, got list)"
    assert os.listdir(work_dir) == []
    assert dict(orv.case_dirs) == {}
