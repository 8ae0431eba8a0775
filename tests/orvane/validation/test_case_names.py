"""Case names of run, monitor_run and analyze, and the recovery that answers
faulty ones with what the calling agent really configured."""

from __future__ import annotations

import pytest

from tests.orvane.validation.helpers import (
    AIRFOIL,
    CFD,
    GEOMETRY,
    MESH,
    WING,
    assert_response_layout,
    configure,
    phase,
    record_phases,
)

EMPTY = "`case_names` must be a non-empty list of case names"


@pytest.fixture
def cases(orv):
    """One airfoil mesh case, one CFD case from it and one wing case."""
    (mesh,) = configure(orv, AIRFOIL, MESH)
    (cfd,) = configure(orv, AIRFOIL, CFD, {"inputs": {}, "prereq_case_name": mesh})
    (wing,) = configure(orv, WING, GEOMETRY)
    return {"mesh": mesh, "cfd": cfd, "wing": wing}


@pytest.mark.parametrize("case_names", [[], None, "airfoil_mesh_0000", {"a": 1}, 3])
def test_no_list_of_names(orv, case_names):
    assert orv.validate_case_names(AIRFOIL, MESH, case_names) == [EMPTY]


def test_each_name_gives_at_most_one_problem(orv, cases, work_dir):
    mesh = cases["mesh"]
    names = [
        "",
        "  ",
        5,
        f"{mesh} ",
        mesh[len("airfoil_") :],
        cases["wing"],
        cases["cfd"],
        mesh,
        mesh,
        "../work/" + mesh,
        str(work_dir / mesh),
        cases["wing"],
    ]
    assert orv.validate_case_names(AIRFOIL, MESH, names) == [
        "`case_names[0]` must be a non-empty string",
        "`case_names[1]` must be a non-empty string",
        "`case_names[2]` must be a non-empty string",
        f"`case_names[3]` refers to unknown case `{mesh} `; use the exact `case_name` returned by `set_skill_inputs`",
        "`case_names[4]` refers to unknown case `mesh_0000`; use the exact `case_name` returned by `set_skill_inputs`",
        f"case `{cases['wing']}` belongs to agent `wing`, not `airfoil`",
        f"case `{cases['cfd']}` is not registered for skill `generate-cfd-mesh`",
        f"`case_names[9]` refers to unknown case `../work/{mesh}`; use the exact `case_name` returned by "
        "`set_skill_inputs`",
        f"`case_names[10]` refers to unknown case `{work_dir / mesh}`; use the exact `case_name` returned by "
        "`set_skill_inputs`",
        f"case `{cases['wing']}` belongs to agent `wing`, not `airfoil`",
    ]
    assert orv.validate_case_names(AIRFOIL, MESH, [mesh, mesh]) == []


def test_another_agent_is_named_before_a_missing_skill(orv, cases):
    assert orv.validate_case_names(AIRFOIL, "no-such-skill", [cases["wing"]]) == [
        f"case `{cases['wing']}` belongs to agent `wing`, not `airfoil`"
    ]


@pytest.mark.parametrize(
    ("case_names", "shape"),
    [
        ([], False),
        (["airfoil_mesh_0000"], True),
        (["a", " "], False),
        (["a", 1], False),
        (None, False),
        ("abc", False),
        (["\u2003"], False),
        (["a", "b"], True),
    ],
)
def test_valid_shape(orv, case_names, shape):
    assert orv._is_valid_case_names_shape(case_names) is shape


@pytest.mark.parametrize(
    ("skills", "text"),
    [
        (set(), "none"),
        ({"generate-cfd-mesh"}, "`generate-cfd-mesh`"),
        ({"run-cfd-simulation", "generate-cfd-mesh", "Zeta"}, "`Zeta`, `generate-cfd-mesh`, `run-cfd-simulation`"),
    ],
)
def test_registered_skills_text(orv, skills, text):
    assert orv._registered_skills_text(skills) == text


def test_configured_case_names(orv, work_dir, cases):
    (second,) = configure(orv, AIRFOIL, MESH)
    record_phases(work_dir, "airfoil_mesh_0009", {"set_skill_inputs": phase("fail")})
    record_phases(work_dir, "airfoil_mesh_0008", {})
    record_phases(work_dir, "other_0000", {"set_skill_inputs": phase("pass")}, agent=WING, skill=MESH)
    assert orv._configured_case_names(AIRFOIL, MESH) == [cases["mesh"], second]
    assert orv._configured_case_names(WING, GEOMETRY) == [cases["wing"]]
    (work_dir / "agent_workflow.json").unlink()
    assert orv._configured_case_names(AIRFOIL, MESH) == []


def recovery(orv, case_names, problems=("a problem",), tool="run", skill=MESH):
    return orv.build_case_names_input_error(tool, AIRFOIL, skill, case_names, list(problems))


@pytest.mark.parametrize("case_names", [None, "x", [], [" "], ["a", 2]])
def test_malformed_names_get_the_plain_error_without_reading_anything(orv, work_dir, case_names):
    (work_dir / "agent_workflow.json").write_text("[]", encoding="utf-8")  # would fail any read
    answer = recovery(orv, case_names, problems=["p1", "p2"])
    assert answer == {
        "status": "input_error",
        "error_scope": "case_names",
        "message": "Invalid `case_names`: p1; p2.",
        "required_action": "Correct `case_names`, then call `run` again.",
    }
    assert recovery(orv, case_names, problems=[]) is None


def test_no_problems_no_answer(orv, cases):
    assert recovery(orv, [cases["wing"]], problems=[]) is None


def test_a_foreign_case_wins_and_sends_the_caller_back_to_configuration(orv, cases):
    names = ["unknown_0000", cases["mesh"], cases["cfd"], cases["wing"]]
    answer = recovery(orv, names, tool="monitor_run")
    assert answer == {
        "status": "workflow_order_error",
        "error_code": "skill_not_configured_for_case",
        "error_scope": "case_names",
        "message": f"Do not retry `monitor_run` with different inputs or case names. Case `{cases['cfd']}` is "
        "configured for agent `airfoil` and skill(s) `run-cfd-simulation`, not agent `airfoil` and skill "
        "`generate-cfd-mesh`.",
        "required_action": "Configure `generate-cfd-mesh` with `set_skill_inputs` as a new downstream case and use "
        "only its newly returned `case_name`. Do not call `monitor_run`, `monitor_run`, or "
        "`analyze` for `generate-cfd-mesh` first.",
        "next_tool_call": {"tool": "get_pre_context", "arguments": {"agent": AIRFOIL, "skill": MESH}},
    }
    assert_response_layout(answer)
    assert recovery(orv, [cases["wing"]])["message"].endswith(
        f"Case `{cases['wing']}` is configured for agent `wing` and skill(s) `generate-wing-geometry`, not agent "
        "`airfoil` and skill `generate-cfd-mesh`."
    )


def test_a_registry_entry_without_skills(orv, work_dir):
    orv.case_dirs[str(work_dir / "airfoil_bare_0000")] = {"agent": AIRFOIL, "skills": set()}
    assert "and skill(s) none, not agent" in recovery(orv, ["airfoil_bare_0000"])["message"]


@pytest.mark.parametrize("tool", ["run", "monitor_run", "analyze"])
def test_no_configured_case(orv, work_dir, tool):
    record_phases(work_dir, "airfoil_mesh_0000", {"set_skill_inputs": phase("fail")})
    answer = recovery(orv, ["airfoil_mesh_0000"], tool=tool)
    assert answer == {
        "status": "input_error",
        "error_code": "no_case_configured_for_skill",
        "error_scope": "case_names",
        "message": f"Cannot call `{tool}` because `set_skill_inputs` has not completed successfully for agent "
        "`airfoil` and skill `generate-cfd-mesh`. No configured case exists.",
        "required_action": f"Call `set_skill_inputs` now. Do not call `{tool}`, `monitor_run`, or `analyze` until it "
        "returns a successful case name.",
    }
    assert_response_layout(answer)


def test_one_configured_case_comes_as_the_ready_made_call(orv, cases):
    answer = recovery(orv, ["wrong"], problems=["p"], tool="analyze")
    assert answer == {
        "status": "input_error",
        "error_code": "one_case_configured_for_skill",
        "error_scope": "case_names",
        "message": "Invalid `case_names`: p.",
        "required_action": "`set_skill_inputs` already completed successfully for agent `airfoil` and skill "
        "`generate-cfd-mesh`. Do not call `set_skill_inputs` again. Call `analyze` using the exact "
        f"configured case name `{cases['mesh']}`.",
        "next_tool_call": {
            "tool": "analyze",
            "arguments": {"agent": AIRFOIL, "skill": MESH, "case_names": [cases["mesh"]]},
        },
    }
    assert_response_layout(answer)


def test_several_configured_cases_are_listed_and_none_is_guessed(orv, cases):
    (second,) = configure(orv, AIRFOIL, MESH)
    answer = recovery(orv, ["wrong"], problems=["p", "q"])
    assert answer == {
        "status": "input_error",
        "error_code": "several_cases_configured_for_skill",
        "error_scope": "case_names",
        "message": "Invalid `case_names`: p; q.",
        "required_action": "`set_skill_inputs` already completed successfully for multiple `generate-cfd-mesh` cases. "
        "Do not call `set_skill_inputs` again and do not infer a case name. Select the intended "
        "exact case name from `configured_case_names`, then call `run` again.",
        "configured_case_names": sorted([cases["mesh"], second]),
    }
    assert_response_layout(answer)
