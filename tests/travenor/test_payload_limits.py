"""A scenario payload past a limit is refused by the build before any case is
judged, naming the payload path and the limit, and leaves the engine's state
and its file as they were."""

from __future__ import annotations

import time

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import PROMPT_SECONDS
from tests.travenor.helpers import saved_previous_workflow

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
SHAPE_ACTION = (
    "Correct the payload shape described in `message`, then call `verify_workflow` again with the same scenario."
)
HUGE = "k" * 10**7
SHORT = "k" * 1000 + "... (10000000 characters)"


def test_the_payload_limits_are_module_constants():
    assert (travenor_module.MAX_CASES, travenor_module.MAX_PARAMETERS) == (10000, 1000)


@pytest.fixture
def previous(engine, orv, work_dir):
    """An active workflow saved; every airfoil skill's metadata read."""
    return saved_previous_workflow(engine, orv, work_dir, (MESH, CFD))


MESH_CASE = {"inputs": {"naca": "0012"}}
CFD_CASE = {"inputs": {"alpha_deg": 2.0}}
MANY = {f"name_{index}": 1 for index in range(1001)}


@pytest.mark.parametrize(
    ("scenario", "skill", "payload", "problem"),
    [
        (
            "single-skill-multi-run",
            MESH,
            {"cases": [MESH_CASE] * 10001},
            "`payload.cases` must hold at most 10000 case dictionaries (MAX_CASES)",
        ),
        (
            "single-skill-with-prereq-multi-run",
            CFD,
            {"prereq_cases": [MESH_CASE] * 10001, "cases": [CFD_CASE] * 2},
            "`payload.prereq_cases` must hold at most 10000 case dictionaries (MAX_CASES)",
        ),
        (
            "single-skill-with-prereq-multi-run",
            CFD,
            {"prereq_cases": [MESH_CASE], "cases": [CFD_CASE] * 10**6},
            "`payload.cases` must hold at most 10000 case dictionaries (MAX_CASES)",
        ),
        (
            "single-skill-single-run",
            MESH,
            {"cases": [{"inputs": MANY}]},
            "`payload.cases[0].inputs` must hold at most 1000 entries (MAX_PARAMETERS)",
        ),
        (
            "single-skill-single-run",
            MESH,
            {"cases": [{"inputs": {}, "advanced_parameters": MANY}]},
            "`payload.cases[0].advanced_parameters` must hold at most 1000 entries (MAX_PARAMETERS)",
        ),
        (
            "single-skill-single-run",
            MESH,
            {"cases": [MESH_CASE], HUGE: 1},
            f"`payload.{SHORT}` is unexpected; remove it",
        ),
    ],
    ids=["cases", "prereq-cases", "million-cases", "inputs", "advanced-parameters", "huge-key"],
)
def test_a_payload_past_a_limit_is_refused_with_no_state_change(
    engine, orv, work_dir, previous, scenario, skill, payload, problem
):
    started = time.monotonic()
    refusal = engine.build_workflow(scenario, "airfoil", skill, payload)
    assert time.monotonic() - started < PROMPT_SECONDS
    assert refusal == {
        "status": "input_error",
        "error_scope": "payload",
        "message": f"Invalid `payload`: {problem}.",
        "required_action": SHAPE_ACTION,
    }
    assert list(engine.workflows) == ["wf-previous"] and engine.active_workflow_id == "wf-previous"
    assert (work_dir / "agent_state.json").read_bytes() == previous
    # No case was judged: Orvane's validation was never asked.
    assert orv.validate_inputs_calls == []


def test_a_sweep_at_the_limit_is_built(engine, orv, previous):
    built = engine.build_workflow("single-skill-multi-run", "airfoil", MESH, {"cases": [MESH_CASE] * 10000})
    assert built["status"] == "workflow_built"
    assert len(built["next_tool_call"]["arguments"]["cases"]) == 10000


def test_inherited_inputs_past_their_limit_are_refused(engine, orv, work_dir, previous):
    """One prerequisite value is copied into every case that inherits it: a
    small request must not make the system store hundreds of megabytes."""
    naca = "0012".ljust(2 * 1024 * 1024)  # the skill reads the code without the blanks around it
    payload = {"prereq_cases": [{"inputs": {"naca": naca}}], "cases": [CFD_CASE] * 200}
    refusal = engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", CFD, payload)
    assert refusal["status"] == "input_error" and refusal["error_scope"] == "payload.cases"
    assert refusal["message"].endswith(
        "`cases` must hold at most 268435456 bytes of inputs as compact JSON, inherited values included "
        "(MAX_CASE_INPUT_BYTES)."
    )
    assert (work_dir / "agent_state.json").read_bytes() == previous
    # The same cases inheriting a real value are built.
    payload["prereq_cases"] = [MESH_CASE]
    assert (
        engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", CFD, payload)["status"]
        == "workflow_built"
    )


@pytest.mark.parametrize("parameter", ["solver_name", "hpc_partition"])
def test_an_advanced_text_past_its_limit_is_refused_and_the_state_file_does_not_grow(
    engine, orv, work_dir, previous, parameter
):
    """A text an advanced parameter is set to is kept in the state file with
    its workflow: eight builds carrying 4 MB each leave the file as it was."""
    orv.get_skill_advanced_parameters("airfoil", MESH)
    path = "payload.cases[].advanced_parameters"
    for _ in range(8):
        payload = {"cases": [{"inputs": {"naca": "0012"}, "advanced_parameters": {parameter: "p" * 4 * 10**6}}]}
        assert engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload) == {
            "status": "input_error",
            "error_scope": path,
            "message": f"Invalid `{path}`: `cases[0].advanced_parameters.{parameter}` must be at most 4096 "
            "characters long (MAX_ADVANCED_TEXT_LENGTH).",
            "required_action": f"Correct `{path}`, then call `verify_workflow` again with the same scenario.",
        }
        assert (work_dir / "agent_state.json").read_bytes() == previous
    payload = {"cases": [{"inputs": {"naca": "0012"}, "advanced_parameters": {parameter: "p" * 4096}}]}
    assert engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload)["status"] == "workflow_built"


def test_a_reanalysis_past_the_case_limit_is_refused(engine, orv, work_dir, previous):
    refusal = engine.build_workflow("reanalyze-completed-case", "airfoil", MESH, {"case_names": ["x"] * 10001})
    assert refusal == {
        "status": "input_error",
        "error_scope": "case_names",
        "message": "Invalid `case_names`: `case_names` must hold at most 10000 case names (MAX_CASES).",
        "required_action": "Correct `payload.case_names`, then call `verify_workflow` again.",
    }
    assert (work_dir / "agent_state.json").read_bytes() == previous
    refusal = engine.build_workflow("reanalyze-completed-case", "airfoil", MESH, {"case_names": ["x"], HUGE: 1})
    assert refusal["message"] == f"Invalid `payload`: unexpected payload key(s): {SHORT}."
