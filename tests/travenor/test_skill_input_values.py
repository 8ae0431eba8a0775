"""A value a stand-in skill's run cannot take is refused by the skill's own
input check: upfront by the scenario build and by the validation of
set_skill_inputs, in the skill's words, before any case exists."""

from __future__ import annotations

import math
import os

import pytest

from brenvik.orvane import MAX_QUOTED_LENGTH, shortened_text
from tests.travenor.helpers import CFD, GEOMETRY, LIFT, MESH

PREREQ = {CFD: MESH, LIFT: GEOMETRY}

# A whole number past the host's digit limit for printing it.
UNPRINTABLE = 10**5000
LENGTH_RANGE = "a length from 1e-06 to 1e+06 m"
ANGLE_RANGE = "an angle from -90 to 90 degrees"

# (agent, skill, inputs, the skill's problem)
REFUSED = [
    ("airfoil", MESH, {"naca": "23012"}, "input `naca`: NACA code `23012` is not a 4-digit code"),
    ("airfoil", MESH, {"naca": "24x2"}, "input `naca`: NACA code `24x2` is not a 4-digit code"),
    ("airfoil", MESH, {"naca": "2400"}, "input `naca`: NACA code `2400` has zero thickness"),
    ("airfoil", MESH, {"naca": "2012"}, "input `naca`: NACA code `2012` has camber but no camber position"),
    ("airfoil", MESH, {"n_points": 4}, "input `n_points` must be from 5 to 100000, got 4"),
    ("airfoil", MESH, {"n_points": 10**9}, "input `n_points` must be from 5 to 100000, got 1000000000"),
    (
        "airfoil",
        MESH,
        {"n_points": 10**4000},
        f"input `n_points` must be from 5 to 100000, got {shortened_text(10**4000)}",
    ),
    ("airfoil", MESH, {"chord": 0.0}, f"input `chord` must be {LENGTH_RANGE}, got 0.0"),
    ("airfoil", MESH, {"chord": 1e-9}, f"input `chord` must be {LENGTH_RANGE}, got 1e-09"),
    ("airfoil", MESH, {"chord": 2e6}, f"input `chord` must be {LENGTH_RANGE}, got 2000000.0"),
    ("airfoil", CFD, {"naca": "12"}, "input `naca`: NACA code `12` is not a 4-digit code"),
    ("airfoil", CFD, {"chord": -1.0}, f"input `chord` must be {LENGTH_RANGE}, got -1.0"),
    ("airfoil", CFD, {"reynolds": 0}, "input `reynolds` must be above 0 and at most 1e+10, got 0"),
    ("airfoil", CFD, {"reynolds": 1e300}, "input `reynolds` must be above 0 and at most 1e+10, got 1e+300"),
    (
        "airfoil",
        CFD,
        {"reynolds": 10**4000},
        f"input `reynolds` must be above 0 and at most 1e+10, got {shortened_text(10**4000)}",
    ),
    ("airfoil", CFD, {"alpha_deg": math.inf}, f"input `alpha_deg` must be {ANGLE_RANGE}, got inf"),
    ("airfoil", CFD, {"alpha_deg": 1e308}, f"input `alpha_deg` must be {ANGLE_RANGE}, got 1e+308"),
    ("airfoil", CFD, {"alpha_deg": -90.5}, f"input `alpha_deg` must be {ANGLE_RANGE}, got -90.5"),
    ("wing", GEOMETRY, {"span": 0.0}, f"input `span` must be {LENGTH_RANGE}, got 0.0"),
    ("wing", GEOMETRY, {"span": 1e200}, f"input `span` must be {LENGTH_RANGE}, got 1e+200"),
    ("wing", GEOMETRY, {"root_chord": -1.5}, f"input `root_chord` must be {LENGTH_RANGE}, got -1.5"),
    ("wing", GEOMETRY, {"tip_chord": 0}, f"input `tip_chord` must be {LENGTH_RANGE}, got 0"),
    ("wing", GEOMETRY, {"tip_chord": 1e-300}, f"input `tip_chord` must be {LENGTH_RANGE}, got 1e-300"),
    ("wing", GEOMETRY, {"sweep_deg": 80.0}, "input `sweep_deg` must lie strictly between -80 and 80 degrees, got 80.0"),
    ("wing", GEOMETRY, {"sweep_deg": -95}, "input `sweep_deg` must lie strictly between -80 and 80 degrees, got -95"),
    ("wing", LIFT, {"span": -10.0}, f"input `span` must be {LENGTH_RANGE}, got -10.0"),
    ("wing", LIFT, {"oswald_efficiency": 0.0}, "input `oswald_efficiency` must be from 0.1 to 1, got 0.0"),
    ("wing", LIFT, {"oswald_efficiency": 1e-300}, "input `oswald_efficiency` must be from 0.1 to 1, got 1e-300"),
    ("wing", LIFT, {"oswald_efficiency": 1.2}, "input `oswald_efficiency` must be from 0.1 to 1, got 1.2"),
    ("wing", LIFT, {"alpha_deg": 1e160}, f"input `alpha_deg` must be {ANGLE_RANGE}, got 1e+160"),
    ("wing", LIFT, {"alpha_deg": math.nan}, f"input `alpha_deg` must be {ANGLE_RANGE}, got nan"),
]

# Whole numbers the host cannot print are named by their type. (Python
# callers only: no JSON request carries them.)
UNPRINTABLE_REFUSED = [
    (
        "airfoil",
        MESH,
        {"n_points": -UNPRINTABLE},
        "input `n_points` must be from 5 to 100000, got <int too large to print>",
    ),
    ("airfoil", MESH, {"chord": UNPRINTABLE}, f"input `chord` must be {LENGTH_RANGE}, got <int too large to print>"),
    (
        "wing",
        GEOMETRY,
        {"sweep_deg": UNPRINTABLE},
        "input `sweep_deg` must lie strictly between -80 and 80 degrees, got <int too large to print>",
    ),
]


def row_ids(rows):
    """Short test ids: a row's problem may quote a number of thousands of digits."""
    return [f"{skill}-{index}" for index, (_, skill, _, _) in enumerate(rows)]


# Values at the edges of what the runs take.
ACCEPTED = [
    ("airfoil", MESH, {"naca": " 0012 ", "n_points": 5, "chord": 1e-6}),
    ("airfoil", MESH, {"naca": "0009", "n_points": 100000, "chord": 1e6}),
    ("airfoil", CFD, {"alpha_deg": -90, "reynolds": 1e-300}),
    ("airfoil", CFD, {"alpha_deg": 90.0, "reynolds": 10**10}),
    ("wing", GEOMETRY, {"span": 1e-6, "root_chord": 1e6, "tip_chord": 1e-6, "sweep_deg": -79.9}),
    ("wing", GEOMETRY, {"span": 1e6, "root_chord": 1e-6, "tip_chord": 1e6}),
    ("wing", LIFT, {"oswald_efficiency": 1.0, "alpha_deg": 0}),
    ("wing", LIFT, {"oswald_efficiency": 0.1, "alpha_deg": -90}),
]


def read_metadata(orv, agent, *skills):
    for skill in skills:
        orv.get_pre_context(agent, skill)
        orv.get_skill_input_info(agent, skill)


def build(engine, orv, agent, skill, inputs, prereq_inputs=None):
    """A one-case build of the skill; a dependent skill gets one
    prerequisite case (with `prereq_inputs`)."""
    prereq = PREREQ.get(skill)
    read_metadata(orv, agent, skill, *([prereq] if prereq else []))
    if prereq is None:
        return engine.build_workflow("single-skill-single-run", agent, skill, {"cases": [{"inputs": inputs}]})
    payload = {"prereq_cases": [{"inputs": prereq_inputs or {}}], "cases": [{"inputs": inputs}]}
    return engine.build_workflow("single-skill-with-prereq-single-run", agent, skill, payload)


def quoted(problem: str) -> str:
    """The skill's problem text as Orvane quotes it: a message of its own,
    which quotes the value it refuses shortened already."""
    return shortened_text(problem, 8 * MAX_QUOTED_LENGTH)


def refusal(scope: str, problem: str) -> dict:
    listed = scope.removeprefix("payload.")
    return {
        "status": "input_error",
        "error_scope": scope,
        "message": f"Invalid `{listed}[]`: `{listed}[0].inputs`: {quoted(problem)}.",
        "required_action": f"Correct the case entries inside `{scope}`, then call `verify_workflow` again with the "
        "same scenario and corrected payload.",
    }


@pytest.mark.parametrize(("agent", "skill", "inputs", "problem"), REFUSED, ids=row_ids(REFUSED))
def test_the_build_refuses_a_value_the_run_cannot_take(engine, orv, work_dir, agent, skill, inputs, problem):
    assert build(engine, orv, agent, skill, inputs) == refusal("payload.cases", problem)
    assert engine.workflows == {} and engine.active_workflow_id is None
    assert not [entry for entry in os.listdir(work_dir) if entry.startswith(agent)]


@pytest.mark.parametrize(
    ("agent", "skill", "prereq_inputs", "problem"),
    [
        ("airfoil", CFD, {"naca": "6"}, "input `naca`: NACA code `6` is not a 4-digit code"),
        ("wing", LIFT, {"tip_chord": -0.8}, "input `tip_chord` must be a length from 1e-06 to 1e+06 m, got -0.8"),
    ],
)
def test_the_build_refuses_a_prerequisite_value_the_run_cannot_take(engine, orv, agent, skill, prereq_inputs, problem):
    answer = build(engine, orv, agent, skill, {}, prereq_inputs)
    assert answer == refusal("payload.prereq_cases", problem)
    assert engine.workflows == {}


@pytest.mark.parametrize(
    ("agent", "skill", "inputs", "problem"), REFUSED + UNPRINTABLE_REFUSED, ids=row_ids(REFUSED + UNPRINTABLE_REFUSED)
)
def test_set_skill_inputs_refuses_a_value_the_run_cannot_take(orv, work_dir, agent, skill, inputs, problem):
    named = {}
    if skill in PREREQ:
        configured = orv.set_skill_inputs(agent, PREREQ[skill], [{"inputs": {}}])
        named["prereq_case_name"] = configured["cases"][0]["case_name"]
    before = sorted(os.listdir(work_dir))
    cases = [{"inputs": {}, **named}, {"inputs": inputs, **named}]
    answer = orv.validate_inputs("set_skill_inputs", agent, skill, cases)
    assert answer["status"] == "input_error" and answer["error_scope"] == "cases[]"
    assert answer["message"] == f"Invalid `cases[]`: `cases[1].inputs`: {quoted(problem)}."
    assert sorted(os.listdir(work_dir)) == before


@pytest.mark.parametrize(("agent", "skill", "inputs"), ACCEPTED)
def test_values_at_the_edges_are_built(engine, orv, agent, skill, inputs):
    assert build(engine, orv, agent, skill, inputs)["status"] == "workflow_built"


def test_every_problem_of_a_case_is_named(engine, orv):
    answer = build(engine, orv, "airfoil", MESH, {"naca": "0", "n_points": 2, "chord": -1.0})
    assert answer["message"] == (
        "Invalid `cases[]`: `cases[0].inputs`: input `naca`: NACA code `0` is not a 4-digit code; "
        "`cases[0].inputs`: input `chord` must be a length from 1e-06 to 1e+06 m, got -1.0; "
        "`cases[0].inputs`: input `n_points` must be from 5 to 100000, got 2."
    )


def span_conflict(span, geometry_span):
    return (
        f"input `span` {span} differs from the span {geometry_span} of the geometry case it starts from; "
        "leave it out to take the geometry's"
    )


def sweep(prereq_spans, spans):
    """A lift sweep at 2, 4, ... degrees; a span of None is left out."""

    def inputs(span, **others):
        return {**others, **({} if span is None else {"span": span})}

    return {
        "prereq_cases": [{"inputs": inputs(span)} for span in prereq_spans],
        "cases": [{"inputs": inputs(span, alpha_deg=2.0 * (index + 1))} for index, span in enumerate(spans)],
    }


@pytest.mark.parametrize(
    ("prereq_spans", "spans", "refused"),
    [
        # One geometry of span 10, its own or the default, whose 4-degree case sets span 12.
        ([10.0], [None, 12.0, None, None], ("payload.cases", "cases[1]", span_conflict(12.0, 10.0))),
        ([None], [None, 12, None, None], ("payload.cases", "cases[1]", span_conflict(12.0, 10.0))),
        # One geometry per case: each case is held against its own.
        ([10.0, 10.0], [None, 12.0], ("payload.cases[1]", "cases[1]", span_conflict(12.0, 10.0))),
        ([10.0, 12.0], [None, 12.0], None),
        ([10.0], [10, 10.0, None, 10.0 * (1 + 1e-12)], None),
    ],
)
def test_the_build_refuses_a_span_other_than_the_geometry_cases(engine, orv, work_dir, prereq_spans, spans, refused):
    read_metadata(orv, "wing", LIFT, GEOMETRY)
    scenario = "single-skill-with-prereq-multi-run"
    answer = engine.build_workflow(scenario, "wing", LIFT, sweep(prereq_spans, spans))
    if refused is None:
        assert answer["status"] == "workflow_built"
        return
    scope, case_path, problem = refused
    assert answer == {
        "status": "input_error",
        "error_scope": scope,
        "message": f"Invalid `cases[]`: `{case_path}.inputs`: {problem}.",
        "required_action": f"Correct the case entries inside `{scope}`, then call `verify_workflow` again with the "
        "same scenario and corrected payload.",
    }
    assert engine.workflows == {} and not [entry for entry in os.listdir(work_dir) if entry.startswith("wing")]


def test_set_skill_inputs_refuses_a_span_other_than_the_named_geometry_cases(orv, work_dir):
    geometry = orv.set_skill_inputs("wing", GEOMETRY, [{"inputs": {"span": 10.0}}])["cases"][0]["case_name"]
    before = sorted(os.listdir(work_dir))
    cases = [
        {"inputs": {"alpha_deg": 2.0, "span": 10}, "prereq_case_name": geometry},
        {"inputs": {"alpha_deg": 4.0, "span": 12.0}, "prereq_case_name": geometry},
    ]
    answer = orv.validate_inputs("set_skill_inputs", "wing", LIFT, cases)
    assert answer["status"] == "input_error" and answer["error_scope"] == "cases[]"
    assert answer["message"] == f"Invalid `cases[]`: `cases[1].inputs`: {span_conflict(12.0, 10.0)}."
    assert sorted(os.listdir(work_dir)) == before


def mesh_conflict(name, value, mesh_value):
    return (
        f"input `{name}` {value!r} differs from the {name} {mesh_value!r} of the mesh case it starts from; "
        "leave it out to take the mesh's"
    )


def test_the_build_refuses_a_cfd_case_that_contradicts_its_mesh_case(engine, orv, work_dir):
    read_metadata(orv, "airfoil", CFD, MESH)
    payload = {
        "prereq_cases": [{"inputs": {"naca": "2412"}}],
        "cases": [{"inputs": {"naca": "0012", "alpha_deg": 4.0}}, {"inputs": {"chord": 3.0, "alpha_deg": 4.0}}],
    }
    answer = engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", CFD, payload)
    assert answer == {
        "status": "input_error",
        "error_scope": "payload.cases",
        "message": f"Invalid `cases[]`: `cases[0].inputs`: {mesh_conflict('naca', '0012', '2412')}; "
        f"`cases[1].inputs`: {mesh_conflict('chord', 3.0, 1.0)}.",
        "required_action": "Correct the case entries inside `payload.cases`, then call `verify_workflow` again with "
        "the same scenario and corrected payload.",
    }
    assert engine.workflows == {} and not [entry for entry in os.listdir(work_dir) if entry.startswith("airfoil")]


# (the mesh case's inputs, the CFD case's inputs, the problem or None)
MESH_AGREEMENT = [
    ({"naca": "2412"}, {"naca": "0012"}, mesh_conflict("naca", "0012", "2412")),
    ({"naca": "0012", "chord": 1.0}, {"chord": 3}, mesh_conflict("chord", 3.0, 1.0)),
    (
        {"chord": 2},
        {"naca": "4415", "chord": 2.5},
        f"{mesh_conflict('naca', '4415', '2412')}; `cases[1].inputs`: {mesh_conflict('chord', 2.5, 2.0)}",
    ),
    ({"naca": " 0012", "chord": 2}, {"naca": "0012 ", "chord": 2.0}, None),
    ({"naca": "4415"}, {"naca": "4415", "chord": 1}, None),
    ({"naca": "0012", "chord": 0.5}, {}, None),
]


@pytest.mark.parametrize(("mesh_inputs", "inputs", "problem"), MESH_AGREEMENT)
def test_set_skill_inputs_holds_a_cfd_case_against_its_named_mesh_case(orv, work_dir, mesh_inputs, inputs, problem):
    mesh = orv.set_skill_inputs("airfoil", MESH, [{"inputs": mesh_inputs}])["cases"][0]["case_name"]
    before = sorted(os.listdir(work_dir))
    cases = [{"inputs": {"alpha_deg": 2.0}, "prereq_case_name": mesh}, {"inputs": inputs, "prereq_case_name": mesh}]
    answer = orv.validate_inputs("set_skill_inputs", "airfoil", CFD, cases)
    if problem is None:
        assert answer is None
        return
    assert answer["status"] == "input_error" and answer["error_scope"] == "cases[]"
    assert answer["message"] == f"Invalid `cases[]`: `cases[1].inputs`: {problem}."
    assert sorted(os.listdir(work_dir)) == before


@pytest.mark.parametrize(("mesh_inputs", "inputs", "problem"), MESH_AGREEMENT)
def test_the_build_holds_each_cfd_case_against_its_own_mesh_case(engine, orv, mesh_inputs, inputs, problem):
    read_metadata(orv, "airfoil", CFD, MESH)
    payload = {
        "prereq_cases": [{"inputs": {}}, {"inputs": mesh_inputs}],
        "cases": [{"inputs": {"alpha_deg": 2.0}}, {"inputs": inputs}],
    }
    answer = engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", CFD, payload)
    if problem is None:
        assert answer["status"] == "workflow_built"
        return
    assert (answer["status"], answer["error_scope"]) == ("input_error", "payload.cases[1]")
    assert answer["message"] == f"Invalid `cases[]`: `cases[1].inputs`: {problem}."
    assert engine.workflows == {}
