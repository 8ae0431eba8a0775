"""A build that fails after its checks changes nothing: the plan and the
skills' warnings come before the previous workflow is aborted, and a state
file that cannot be saved puts the registry back as it was. A caller told
that the build failed never finds an unreviewed workflow active."""

from __future__ import annotations

import pytest

from tests.travenor.helpers import saved_previous_workflow, workflow_record

MESH = "generate-cfd-mesh"
SCENARIO = "single-skill-single-run"
PAYLOAD = {"cases": [{"inputs": {"naca": "0012"}}]}


@pytest.fixture
def previous(engine, orv, work_dir):
    """An active workflow of another pair, saved; the mesh pair read."""
    return saved_previous_workflow(engine, orv, work_dir, (MESH,))


def assert_unchanged(engine, work_dir, saved):
    assert list(engine.workflows) == ["wf-previous"]
    assert engine.workflows["wf-previous"] == workflow_record("wf-previous", agent="wing", skill="estimate-wing-lift")
    assert engine.active_workflow_id == "wf-previous"
    assert engine._active_workflow() is engine.workflows["wf-previous"]
    assert (work_dir / "agent_state.json").read_bytes() == saved


def mesh_skill(orv):
    return orv.agents["airfoil"].get_skill(MESH)


def test_a_state_file_that_cannot_be_saved(engine, orv, work_dir, previous):
    state_file = work_dir / "agent_state.json"
    state_file.unlink()
    state_file.mkdir()  # the replacement cannot rename over a directory
    for scenario, payload in ((SCENARIO, PAYLOAD), ("reanalyze-completed-case", {"case_names": ["x"]})):
        if scenario.startswith("reanalyze"):
            orv.validate_inputs = lambda *a, **k: None
            orv.validate_workflow = lambda *a, **k: None
        with pytest.raises(IsADirectoryError):
            engine.build_workflow(scenario, "airfoil", MESH, payload)
        assert list(engine.workflows) == ["wf-previous"]
        assert engine.workflows["wf-previous"]["status"] == "active"
        assert engine.active_workflow_id == "wf-previous"
    state_file.rmdir()
    built = engine.build_workflow(SCENARIO, "airfoil", MESH, PAYLOAD)
    assert built["note"].startswith("Previous active workflow `wf-previous` was aborted")
    assert list(engine.workflows) == ["wf-previous", built["workflow_id"]]


@pytest.mark.parametrize(
    ("warning", "error"),
    [(RuntimeError("hook broke"), RuntimeError), (5, TypeError), (["a warning"], TypeError)],
)
def test_a_skill_warning_that_fails(engine, orv, work_dir, previous, warning, error):
    def warn(cases, wd):
        if isinstance(warning, Exception):
            raise warning
        return warning

    mesh_skill(orv).warn_scenario_cases = warn
    with pytest.raises(error):
        engine.build_workflow(SCENARIO, "airfoil", MESH, PAYLOAD)
    assert_unchanged(engine, work_dir, previous)
