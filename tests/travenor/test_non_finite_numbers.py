"""A payload that holds a NaN or an infinity, or an integer past the range of
a double (which a reader takes for an infinity), is refused at the build by
the member that holds it, before anything changes, so that no state or
audit file ever holds such a number and the stored calls carry what was
sent."""

from __future__ import annotations

import math

import pytest

from tests.travenor.helpers import workflow_record

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
PAST_A_DOUBLE = "must be a number within the range of a double (at most 1.7976931348623157e+308 in magnitude)"
NON_FINITE = "must be a finite number"
# A number, how a problem words it and what it shows.
NUMBERS = [
    (math.inf, NON_FINITE, "float: inf"),
    (-math.inf, NON_FINITE, "float: -inf"),
    (math.nan, NON_FINITE, "float: nan"),
    (2 * 10**308, PAST_A_DOUBLE, f"int: 2{'0' * 308}"),
    (-(10**400), PAST_A_DOUBLE, f"int: -1{'0' * 400}"),
]
NUMBER_IDS = ["inf", "-inf", "nan", "2e308", "-1e400"]


def state_bytes(work_dir):
    path = work_dir / "agent_state.json"
    return path.read_bytes() if path.exists() else None


@pytest.fixture
def reads(orv):
    for skill in (MESH, CFD):
        orv.get_pre_context("airfoil", skill)
        orv.get_skill_input_info("airfoil", skill)
    orv.get_skill_advanced_parameters("airfoil", CFD)


@pytest.mark.parametrize(("number", "requirement", "shown"), NUMBERS, ids=NUMBER_IDS)
@pytest.mark.parametrize("group", ["prereq_cases", "cases"])
def test_an_advanced_value_is_refused_by_its_member(engine, work_dir, reads, group, number, requirement, shown):
    payload = {
        "prereq_cases": [{"inputs": {"naca": "2412"}, "advanced_parameters": {"growth_rate": 1.3}}],
        "cases": [{"inputs": {"alpha_deg": 2.0}, "advanced_parameters": {"lift_slope_correction": 0.9}}],
    }
    name = "growth_rate" if group == "prereq_cases" else "lift_slope_correction"
    payload[group][0]["advanced_parameters"][name] = number
    answer = engine.build_workflow("single-skill-with-prereq-single-run", "airfoil", CFD, payload)
    scope = f"payload.{group}[].advanced_parameters"
    assert (answer["status"], answer["error_scope"]) == ("input_error", scope)
    assert answer["message"] == (
        f"Invalid `{scope}`: `{group}[0].advanced_parameters.{name}` {requirement}, but received {shown}."
    )
    assert engine.workflows == {} and state_bytes(work_dir) is None


def test_a_large_finite_value_is_stored_as_sent(engine, work_dir, reads):
    payload = {
        "prereq_cases": [{"inputs": {"naca": "2412"}, "advanced_parameters": {"growth_rate": 1e308}}],
        "cases": [{"inputs": {"alpha_deg": 2.0}}],
    }
    answer = engine.build_workflow("single-skill-with-prereq-single-run", "airfoil", CFD, payload)
    assert answer["status"] == "workflow_built"
    assert engine.workflows[answer["workflow_id"]]["payload"] == payload
    assert b'"growth_rate": 1e+308' in state_bytes(work_dir)


@pytest.fixture
def completed(orv, fast_monitor):
    """A mesh case whose run has passed its monitor."""
    name = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}}])["cases"][0]["case_name"]
    orv.run("airfoil", MESH, [name])
    assert orv.monitor_run("airfoil", MESH, [name])["cases"][0]["monitor_run"]["status"] == "pass"
    return name


@pytest.mark.parametrize(("number", "requirement", "shown"), NUMBERS, ids=NUMBER_IDS)
@pytest.mark.parametrize("nested", [False, True])
def test_an_analysis_override_of_a_re_analysis_is_refused_by_its_member(
    engine, work_dir, completed, number, requirement, shown, nested
):
    name = completed
    engine.workflows["wf-other"] = workflow_record("wf-other")
    engine.active_workflow_id = "wf-other"
    value, member = ([1.5, [number]], "growth_rate[1][0]") if nested else (number, "growth_rate")
    payload = {"case_names": [name], "analysis_parameters": {"report_precision": 2, "growth_rate": value}}
    answer = engine.build_workflow("reanalyze-completed-case", "airfoil", MESH, payload)
    assert (answer["status"], answer["error_scope"]) == ("input_error", "analysis_parameters")
    assert f"`analysis_parameters.{member}` {requirement}, but received {shown}" in answer["message"]
    assert list(engine.workflows) == ["wf-other"] and engine.workflows["wf-other"]["status"] == "active"
    assert state_bytes(work_dir) is None


@pytest.mark.parametrize(
    ("number", "error"),
    [
        (-math.inf, "Out of range float values are not JSON compliant: -inf"),
        (
            10**400,
            f"Integers past the range of a double are refused, as a reader takes them for an infinity: 1{'0' * 400}",
        ),
    ],
    ids=["-inf", "1e400"],
)
def test_the_state_file_never_takes_a_non_finite_number(engine, work_dir, number, error):
    engine.workflows["wf-1"] = workflow_record("wf-1")
    engine._save_state()
    before = state_bytes(work_dir)
    engine.workflows["wf-1"]["payload"]["cases"] = [{"inputs": {"x": number}}]
    with pytest.raises(ValueError) as caught:
        engine._save_state()
    assert str(caught.value) == error
    assert state_bytes(work_dir) == before
