"""Rebinding a skill object to a registered case by its full or short name."""

from __future__ import annotations

import os

import pytest

from tests.helpers import TextSubclass

MESH = "generate-cfd-mesh"
CFD = "run-cfd-simulation"


@pytest.fixture
def registered(orv, work_dir):
    """Registry entries made by hand (binding reads nothing else); the mesh
    skill starts bound to a case of its own."""
    w = str(work_dir)
    orv.case_dirs[os.path.join(w, "airfoil_mesh_0000")] = {"agent": "airfoil", "skills": {MESH}}
    orv.case_dirs[os.path.join(w, "airfoil_mesh_0001")] = {"agent": "airfoil", "skills": {MESH}}
    orv.case_dirs[os.path.join(w, "airfoil")] = {"agent": "airfoil", "skills": {MESH}}
    orv.case_dirs[os.path.join(w, "airfoil_cfd_0000")] = {"agent": "airfoil", "skills": {CFD}}
    orv.case_dirs[os.path.join(w, "airfoil_geom_0000")] = {"agent": "wing", "skills": {MESH}}
    orv.case_dirs[os.path.join(w, "airfoil_noskills_0000")] = {"agent": "airfoil"}
    orv.case_dirs[os.path.join(w, "airfoil_noagent_0000")] = {"skills": {MESH}}
    orv.case_dirs[os.path.join(w, "x")] = {"agent": "airfoil", "skills": {MESH}}
    mesh = orv.agents["airfoil"].get_skill(MESH)
    mesh.bind_case_dir(os.path.join(w, "airfoil_mesh_0001"))
    return orv, mesh


@pytest.mark.parametrize(
    ("case_name", "bound"),
    [
        ("airfoil_mesh_0000", "airfoil_mesh_0000"),
        ("mesh_0000", "airfoil_mesh_0000"),
        ("airfoil", "airfoil"),  # equal to the agent name: used unchanged
    ],
)
def test_full_and_short_names_bind_the_registered_directory(registered, work_dir, case_name, bound):
    orv, mesh = registered
    expected = os.path.join(str(work_dir), bound)

    assert orv._bind_existing_case_dir("airfoil", mesh, case_name) == expected
    assert mesh.case_dir == expected
    # Binding is in memory only; the case directories need not exist.
    assert not os.path.exists(expected)
    assert not (work_dir / "agent_workflow.json").exists()


@pytest.mark.parametrize(
    ("skill", "case_name", "message"),
    [
        (MESH, "mesh_0042", "Unknown case_name for agent `airfoil`: airfoil_mesh_0042"),
        (MESH, "Airfoil_mesh_0000", "Unknown case_name for agent `airfoil`: airfoil_Airfoil_mesh_0000"),
        (MESH, "airfoilmesh_0000", "Unknown case_name for agent `airfoil`: airfoil_airfoilmesh_0000"),
        (MESH, "", "Unknown case_name for agent `airfoil`: airfoil_"),
        (MESH, "x", "Unknown case_name for agent `airfoil`: airfoil_x"),  # never the plain `x` key
        (MESH, "../airfoil_mesh_0000", "Unknown case_name for agent `airfoil`: airfoil_../airfoil_mesh_0000"),
        (
            MESH,
            "airfoil_mesh_0042/../airfoil_mesh_0000",
            "Unknown case_name for agent `airfoil`: airfoil_mesh_0042/../airfoil_mesh_0000",
        ),
        (MESH, "airfoil_mesh_0000/", "Unknown case_name for agent `airfoil`: airfoil_mesh_0000/"),
        (
            MESH,
            "geom_0000",
            "Case `airfoil_geom_0000` is not registered for agent `airfoil` skill `generate-cfd-mesh`.",
        ),
        (MESH, "cfd_0000", "Case `airfoil_cfd_0000` is not registered for agent `airfoil` skill `generate-cfd-mesh`."),
        (
            CFD,
            "airfoil_mesh_0000",
            "Case `airfoil_mesh_0000` is not registered for agent `airfoil` skill `run-cfd-simulation`.",
        ),
        (
            MESH,
            "noskills_0000",
            "Case `airfoil_noskills_0000` is not registered for agent `airfoil` skill `generate-cfd-mesh`.",
        ),
        (
            MESH,
            "noagent_0000",
            "Case `airfoil_noagent_0000` is not registered for agent `airfoil` skill `generate-cfd-mesh`.",
        ),
    ],
)
def test_failed_binding_names_the_full_case_and_keeps_the_previous_binding(
    registered, work_dir, skill, case_name, message
):
    orv, _ = registered
    skill_obj = orv.agents["airfoil"].get_skill(skill)
    previous = os.path.join(str(work_dir), "airfoil_previous_0000")
    skill_obj.case_dir = previous
    registry_before = {key: dict(value) for key, value in orv.case_dirs.items()}

    with pytest.raises(ValueError) as raised:
        orv._bind_existing_case_dir("airfoil", skill_obj, case_name)

    assert str(raised.value) == message
    assert skill_obj.case_dir == previous
    assert orv.case_dirs == registry_before


@pytest.mark.parametrize(
    ("agent", "case_name", "message"),
    [
        (None, "mesh_0000", "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        (1, None, "Argument 'agent' has incorrect type (expected str, got int)"),
        ("airfoil", None, "Argument 'case_name' has incorrect type (expected str, got NoneType)"),
        ("airfoil", b"mesh_0000", "Argument 'case_name' has incorrect type (expected str, got bytes)"),
        (
            "airfoil",
            TextSubclass("mesh_0000"),
            "Argument 'case_name' has incorrect type (expected str, got TextSubclass)",
        ),
    ],
)
def test_wrongly_typed_arguments(registered, agent, case_name, message):
    orv, mesh = registered
    before = mesh.case_dir
    with pytest.raises(TypeError) as raised:
        orv._bind_existing_case_dir(agent, mesh, case_name)
    assert str(raised.value) == message
    assert mesh.case_dir == before


def test_error_of_the_skill_binding_reaches_the_caller(registered):
    orv, mesh = registered

    def refuse(case_dir):
        raise RuntimeError(f"cannot bind {os.path.basename(case_dir)}")

    mesh.bind_case_dir = refuse
    with pytest.raises(RuntimeError, match="^cannot bind airfoil_mesh_0000$"):
        orv._bind_existing_case_dir("airfoil", mesh, "mesh_0000")
