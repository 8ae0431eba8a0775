"""build_workflow end to end over Orvane and the stand-in airfoil agent: each
scenario builds once the metadata it needs was read, into a stored, active
workflow with its numbered plan and first exact call; a refusal comes from
the first failing check, in their order, and changes nothing."""

from __future__ import annotations

import copy
import json
import re

import pytest

from tests.travenor.helpers import BUILT_KEYS, RECORD_KEYS, numbered, phase, workflow_record

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
BUILT_INSTRUCTION = "All payload inputs were validated and the workflow is ready for final review before execution."
ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def read(orv, *calls):
    for method, skill in calls:
        getattr(orv, method)("airfoil", skill)


MESH_READS = [("get_pre_context", MESH), ("get_skill_input_info", MESH)]
CFD_READS = [("get_pre_context", MESH), ("get_skill_input_info", CFD), ("get_skill_input_info", MESH)]

# scenario, skill, payload, reads, plan, skill of the first call, payload key of its cases
BUILDS = {
    "one mesh": (
        "single-skill-single-run",
        MESH,
        {"cases": [{"inputs": {"naca": "0012", "n_points": 41}}]},
        MESH_READS,
        numbered(phase(1, MESH)),
        MESH,
        "cases",
    ),
    "mesh sweep": (
        "single-skill-multi-run",
        MESH,
        {
            "cases": [
                {"inputs": {"naca": "0012"}},
                {"inputs": {"naca": "4412"}, "advanced_parameters": {"growth_rate": 1.1}},
            ]
        },
        MESH_READS + [("get_skill_advanced_parameters", MESH)],
        numbered(phase(2, MESH, advanced="the requested")),
        MESH,
        "cases",
    ),
    "one cfd run": (
        "single-skill-with-prereq-single-run",
        CFD,
        {"prereq_cases": [{"inputs": {"naca": "2412"}}], "cases": [{"inputs": {"alpha_deg": 6.0}}]},
        CFD_READS,
        numbered(phase(1, MESH), phase(1, CFD)),
        MESH,
        "prereq_cases",
    ),
    "cfd sweep on one mesh": (
        "single-skill-with-prereq-multi-run",
        CFD,
        {
            "prereq_cases": [{"inputs": {"naca": "2412"}}],
            "cases": [{"inputs": {"alpha_deg": a}} for a in (0.0, 4.0, 8.0)],
        },
        CFD_READS,
        numbered(phase(1, MESH), phase(3, CFD)),
        MESH,
        "prereq_cases",
    ),
    "cfd runs on paired meshes": (
        "single-skill-with-prereq-multi-run",
        CFD,
        {
            "prereq_cases": [{"inputs": {"naca": "2412"}}, {"inputs": {"naca": "0012"}}],
            "cases": [
                {"inputs": {"alpha_deg": 2.0}},
                {"inputs": {"alpha_deg": 4.0}, "advanced_parameters": {"lift_slope_correction": 0.95}},
            ],
        },
        CFD_READS + [("get_skill_advanced_parameters", CFD)],
        numbered(phase(2, MESH), phase(2, CFD, advanced="the requested")),
        MESH,
        "prereq_cases",
    ),
}


@pytest.mark.parametrize("name", BUILDS)
def test_scenario_builds_after_the_reads(engine, orv, work_dir, name):
    scenario, skill, payload, reads, plan, first_skill, first_key = BUILDS[name]
    received = copy.deepcopy(payload)
    read(orv, *reads)

    response = engine.build_workflow(scenario, "airfoil", skill, payload)

    first_call = {
        "tool": "set_skill_inputs",
        "arguments": {
            "agent": "airfoil",
            "skill": first_skill,
            "cases": [{"inputs": case["inputs"]} for case in payload[first_key]],
        },
    }
    assert list(response) == BUILT_KEYS
    workflow_id = response["workflow_id"]
    assert re.fullmatch(rf"wf-{scenario}-\d{{8}}T\d{{6}}Z", workflow_id)
    assert response | {"workflow_id": None} == {
        "status": "workflow_built",
        "workflow_id": None,
        "scenario": scenario,
        "agent": "airfoil",
        "skill": skill,
        "plan": plan,
        "instruction": BUILT_INSTRUCTION,
        "next_tool_call": first_call,
    }

    record = engine.workflows[workflow_id]
    assert list(record) == RECORD_KEYS
    with_prereq = skill == CFD
    assert record | {"created_at": None} == {
        "workflow_id": workflow_id,
        "scenario": scenario,
        "agent": "airfoil",
        "skill": skill,
        "prereq_skill": MESH if with_prereq else None,
        "phase": "prereq" if with_prereq else "main",
        "payload": received,
        "status": "active",
        "bindings": {},
        "expected_tool_call": first_call,
        "monitor_attempts": 0,
        "created_at": None,
        "history": [],
        "pause_reason": None,
        "failed_cases": [],
        "recovery_of": None,
        "recovery_attempt": 1,
    }
    assert ISO_UTC.match(record["created_at"])
    assert engine.active_workflow_id == workflow_id and engine._active_workflow() is record
    saved = json.loads((work_dir / "agent_state.json").read_text(encoding="ascii"))
    assert saved == {"active_workflow_id": workflow_id, "workflows": {workflow_id: record}}


def test_stored_workflow_is_the_build_s_own(engine, orv):
    """The record keeps what was validated and the caller's response is its
    own: changing either side afterwards never reaches the other."""
    scenario, skill, payload, reads, *_ = BUILDS["mesh sweep"]
    read(orv, *reads)
    response = engine.build_workflow(scenario, "airfoil", skill, payload)
    record = engine.workflows[response["workflow_id"]]
    payload["cases"][0]["inputs"]["naca"] = "9999"
    payload["cases"].append({"inputs": {}})
    response["next_tool_call"]["arguments"]["cases"].clear()
    assert record["payload"]["cases"][0]["inputs"] == {"naca": "0012"} and len(record["payload"]["cases"]) == 2
    assert len(record["expected_tool_call"]["arguments"]["cases"]) == 2
    assert "advanced_parameters" in record["payload"]["cases"][1]
    assert "advanced_parameters" not in record["expected_tool_call"]["arguments"]["cases"][1]


def test_second_build_aborts_the_first_and_says_so(engine, orv, work_dir):
    read(orv, *MESH_READS)
    payload = {"cases": [{"inputs": {}}]}
    first = engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload)
    second = engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload)
    # Builds within one second never share an id: the first record is kept.
    assert second["workflow_id"] != first["workflow_id"]
    assert second["workflow_id"].startswith("wf-single-skill-single-run-")
    assert second["note"] == (
        f"Previous active workflow `{first['workflow_id']}` was aborted because a new workflow was built."
    )
    assert list(second) == BUILT_KEYS + ["note"]
    aborted = engine.workflows[first["workflow_id"]]
    assert aborted["status"] == "aborted" and aborted["pause_reason"] is None
    assert list(engine.workflows) == [first["workflow_id"], second["workflow_id"]]
    saved = json.loads((work_dir / "agent_state.json").read_text())
    assert saved["active_workflow_id"] == second["workflow_id"]
    assert saved["workflows"][first["workflow_id"]]["status"] == "aborted"


def test_notes_join_the_abort_and_both_skills_warnings(engine, orv):
    read(orv, *CFD_READS)
    engine.workflows["wf-other"] = workflow_record("wf-other", agent="wing", skill="estimate-wing-lift")
    engine.active_workflow_id = "wf-other"
    seen = []
    for skill, warning in ((MESH, "one mesh for many angles"), (CFD, "alpha above 15 deg")):
        skill_obj = orv.agents["airfoil"].get_skill(skill)
        skill_obj.warn_scenario_cases = lambda cases, wd, w=warning: seen.append((cases, wd)) or w
    payload = copy.deepcopy(BUILDS["cfd sweep on one mesh"][2])
    response = engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", CFD, payload)
    assert response["note"] == (
        "Previous active workflow `wf-other` was aborted because a new workflow was built. "
        "one mesh for many angles alpha above 15 deg"
    )
    assert seen == [(payload["prereq_cases"], orv.work_dir), (payload["cases"], orv.work_dir)]


def test_approval_is_ignored_for_new_work(engine, orv):
    read(orv, *MESH_READS)
    response = engine.build_workflow(
        "single-skill-single-run", "airfoil", MESH, {"cases": [{"inputs": {}}]}, user_approved_recovery=True
    )
    record = engine.workflows[response["workflow_id"]]
    assert (record["recovery_of"], record["recovery_attempt"]) == (None, 1)


# -- refusals in the order of the checks ----------------------------------------

SHAPE_ACTION = (
    "Correct the payload shape described in `message`, then call `verify_workflow` again with the same scenario."
)
SORTED_SCENARIOS = [
    "reanalyze-completed-case",
    "single-skill-multi-run",
    "single-skill-single-run",
    "single-skill-with-prereq-multi-run",
    "single-skill-with-prereq-single-run",
]


def expect_read_refusal(scope, tool, skill, path):
    return {
        "error_scope": scope,
        "next_tool_call": {"tool": tool, "arguments": {"agent": "airfoil", "skill": skill}},
        "path": path,
    }


def check(response, status, **expected):
    assert response["status"] == status, response
    for key, value in expected.items():
        if key == "path":
            assert f"`{value}`" in response["required_action"], response
        else:
            assert response[key] == value, (key, response)


def test_prerequisite_scenario_refused_in_order(engine, orv, work_dir):
    """One request made right step by step: each answer is the first check
    that still fails, and none of them touches the engine's state."""
    engine.workflows["wf-other"] = workflow_record("wf-other", agent="wing", skill="estimate-wing-lift")
    engine.active_workflow_id = "wf-other"
    engine._save_state()
    state_file = work_dir / "agent_state.json"
    before = state_file.read_bytes()
    good = {
        "prereq_cases": [{"inputs": {"naca": "2412"}}, {"inputs": {"naca": "0012"}}],
        "cases": [{"inputs": {"alpha_deg": 2.0}}, {"inputs": {"alpha_deg": 4.0}}],
    }
    build = engine.build_workflow

    refused = build("single-skill-with-prereq-multirun", "nobody", "x", {})
    assert refused == {
        "status": "scenario_error",
        "error_scope": "scenario",
        "message": "Unknown scenario `single-skill-with-prereq-multirun`.",
        "required_action": "Choose the ONE scenario in `valid_scenarios` whose `when_to_use` in the `scenarios` list "
        "returned by `must_call_first` matches the user's request, then call `verify_workflow` "
        "again with that exact name. If no scenario matches, STOP and tell the user this request "
        "is not supported yet.",
        "valid_scenarios": SORTED_SCENARIOS,
    }
    assert build("single-skill-with-prereq-multi-run", "airfoil", "run-cfd", {}) == orv.build_skill_selection_error(
        "airfoil", "run-cfd"
    )
    refused = build("single-skill-multi-run", "airfoil", CFD, {})
    assert refused == {
        "status": "scenario_error",
        "error_scope": "scenario",
        "required_scenario": "single-skill-with-prereq-multi-run",
        "message": "Scenario `single-skill-multi-run` only supports skills without a prerequisite, but skill "
        "`run-cfd-simulation` requires prerequisite skill `generate-cfd-mesh`.",
        "required_action": "Call `get_skill_input_info` again for agent `airfoil` and selected skill "
        "`run-cfd-simulation`. Use its returned `prereq_input_info` to build "
        "`payload.prereq_cases` and its `input_info` to build `payload.cases`; do NOT call it "
        "separately for the prerequisite. Then call `verify_workflow` again with scenario "
        "`single-skill-with-prereq-multi-run` and a payload shaped as `get_scenario_payload_info` "
        "describes for it.",
    }

    scenario = "single-skill-with-prereq-multi-run"
    check(
        build(scenario, "airfoil", CFD, {}),
        "workflow_order_error",
        **expect_read_refusal("pre_context", "get_pre_context", MESH, "payload.prereq_cases"),
    )
    orv.get_pre_context("airfoil", MESH)
    check(
        build(scenario, "airfoil", CFD, {}),
        "workflow_order_error",
        **expect_read_refusal("input_info", "get_skill_input_info", CFD, "payload.cases"),
    )
    orv.get_skill_input_info("airfoil", CFD)
    check(
        build(scenario, "airfoil", CFD, {}),
        "workflow_order_error",
        **expect_read_refusal("input_info", "get_skill_input_info", MESH, "payload.prereq_cases"),
    )
    orv.get_skill_input_info("airfoil", MESH)

    assert build(scenario, "airfoil", CFD, {}) == {
        "status": "input_error",
        "error_scope": "payload",
        "message": "Invalid `payload`: Missing required key `payload.cases`; add it as a list; Missing required key "
        "`payload.prereq_cases`; add it as a list.",
        "required_action": SHAPE_ACTION,
    }

    bad_case = copy.deepcopy(good)
    bad_case["cases"][1]["inputs"]["alpha_deg"] = "steep"
    bad_case["cases"].append({"inputs": {"alpha_deg": "never validated"}})
    bad_case["prereq_cases"].append({"inputs": {}})
    refused = build(scenario, "airfoil", CFD, bad_case)
    check(
        refused,
        "input_error",
        error_scope="payload.cases[1]",
        required_action="Correct the case entries inside `payload.cases[1]`, then call `verify_workflow` again "
        "with the same scenario and corrected payload.",
    )
    assert refused["message"] == (
        "Invalid `cases[]`: `cases[1].inputs.alpha_deg` must match the skill input type "
        "`float`, but received str: 'steep'."
    )

    advanced = copy.deepcopy(good)
    advanced["cases"][0]["advanced_parameters"] = {"lift_slope_correction": "x"}
    check(
        build(scenario, "airfoil", CFD, advanced),
        "workflow_order_error",
        **expect_read_refusal(
            "advanced_parameters", "get_skill_advanced_parameters", CFD, "payload.cases[].advanced_parameters"
        ),
    )
    orv.get_skill_advanced_parameters("airfoil", CFD)
    check(
        build(scenario, "airfoil", CFD, advanced),
        "input_error",
        error_scope="payload.cases[].advanced_parameters",
        message="Invalid `payload.cases[].advanced_parameters`: `cases[0].advanced_parameters.lift_slope_correction` "
        "must match advanced parameter type `float`, but received str: 'x'.",
    )

    cfd = orv.agents["airfoil"].get_skill(CFD)
    cfd.check_scenario_cases = lambda cases, wd: {"message": "two angles are too few", "required_action": "Add one."}
    check(
        build(scenario, "airfoil", CFD, good),
        "workflow_order_error",
        error_scope="skill_precondition",
        message="`payload.cases` cannot run: two angles are too few",
        required_action="Add one.",
    )

    # Not one refusal saved anything or touched the active workflow.
    assert state_file.read_bytes() == before
    assert engine.active_workflow_id == "wf-other" and engine.workflows["wf-other"]["status"] == "active"
    assert list(engine.workflows) == ["wf-other"]

    del cfd.check_scenario_cases
    assert build(scenario, "airfoil", CFD, good)["status"] == "workflow_built"


@pytest.mark.parametrize("name", BUILDS)
def test_each_scenario_refused_in_order(engine, orv, work_dir, name):
    """Unread metadata before a bad shape, a bad shape before a bad case, a
    bad case before a bad advanced value; none of them saves anything."""
    scenario, skill, payload, reads, *_ = BUILDS[name]
    worst = copy.deepcopy(payload)
    worst["extra"] = []
    worst["cases"][-1]["inputs"]["naca" if skill == MESH else "alpha_deg"] = [1]
    worst["cases"][0]["advanced_parameters"] = {"no_such_parameter": 1}
    build = lambda p: engine.build_workflow(scenario, "airfoil", skill, p)  # noqa: E731

    assert build(worst)["error_scope"] == "pre_context"
    read(orv, *reads, ("get_skill_advanced_parameters", skill))
    assert build(worst)["error_scope"] == "payload"
    del worst["extra"]
    paired = len(payload.get("prereq_cases", [])) > 1
    case_scope = f"payload.cases[{len(payload['cases']) - 1}]" if paired else "payload.cases"
    assert build(worst)["error_scope"] == case_scope
    worst["cases"][-1]["inputs"] = copy.deepcopy(payload["cases"][-1]["inputs"])
    refused = build(worst)
    assert (refused["status"], refused["error_scope"]) == ("input_error", "payload.cases[].advanced_parameters")
    assert not (work_dir / "agent_state.json").exists() and engine.workflows == {}
    worst["cases"][0] = copy.deepcopy(payload["cases"][0])
    assert build(worst)["status"] == "workflow_built"


@pytest.mark.parametrize(
    ("scenario", "skill", "status", "message"),
    [
        (
            "single-skill-with-prereq-single-run",
            MESH,
            "scenario_error",
            "Scenario `single-skill-with-prereq-single-run` only supports skills WITH a prerequisite, but skill "
            "`generate-cfd-mesh` has no prerequisite skill.",
        ),
        ("reanalyze-completed-case", "make-mesh", "skill_selection_error", None),
        ("single-skill-single-run", CFD, "scenario_error", None),
    ],
)
def test_fit_refusals(engine, orv, scenario, skill, status, message):
    refused = engine.build_workflow(scenario, "airfoil", skill, {"anything": 1})
    assert refused["status"] == status
    if message:
        assert refused == {
            "status": status,
            "error_scope": "scenario",
            "message": message,
            "required_action": "Call `verify_workflow` again with scenario `single-skill-single-run` "
            "for one requested run, or `single-skill-multi-run` for two or more "
            "requested runs.",
        }
    elif status == "scenario_error":
        assert refused["required_scenario"] == "single-skill-with-prereq-single-run"
    assert engine.workflows == {}


def test_single_prerequisite_case_validates_the_cases_in_one_call(engine, orv):
    read(orv, *CFD_READS)
    payload = {
        "prereq_cases": [{"inputs": {"naca": "2412"}}],
        "cases": [{"inputs": {"alpha_deg": 1.0}}, {"inputs": {"alpha_deg": "x"}}, {"inputs": {"alpha_deg": 3.0}}],
    }
    refused = engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", CFD, payload)
    assert refused["error_scope"] == "payload.cases"
    calls = [call for call in orv.validate_inputs_calls if call["skill"] == CFD]
    assert len(calls) == 1 and len(calls[0]["cases"]) == 3
    assert calls[0]["pending_prereq_inputs"] == payload["prereq_cases"][0]["inputs"]


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        (
            {"cases": [{"inputs": {}}], "agent": "airfoil"},
            "Invalid `payload`: `payload.agent` is unexpected; `agent` belongs to the separate `build_workflow` "
            "argument, "
            "not inside `payload`.",
        ),
        (
            {"cases": []},
            "Invalid `payload`: `payload.cases` must be a list containing exactly 1 case dictionary for this scenario.",
        ),
    ],
)
def test_shape_refusal_has_no_correct_format(engine, orv, payload, message):
    read(orv, *MESH_READS)
    assert engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload) == {
        "status": "input_error",
        "error_scope": "payload",
        "message": message,
        "required_action": SHAPE_ACTION,
    }


def test_shape_is_checked_after_the_reads(engine, orv):
    refused = engine.build_workflow("single-skill-single-run", "airfoil", MESH, {"wrong": []})
    assert refused["error_scope"] == "pre_context"


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ((None, "airfoil", MESH, {}), "Argument 'scenario' has incorrect type (expected str, got NoneType)"),
        (("single-skill-single-run", 1, MESH, {}), "Argument 'agent' has incorrect type (expected str, got int)"),
        (
            ("single-skill-single-run", "airfoil", None, None),
            "Argument 'skill' has incorrect type (expected str, got NoneType)",
        ),
        (
            ("single-skill-single-run", "airfoil", MESH, None),
            "Argument 'payload' has incorrect type (expected dict, got NoneType)",
        ),
        (("nope", "airfoil", MESH, [("cases", [])]), "Argument 'payload' has incorrect type (expected dict, got list)"),
    ],
)
def test_argument_types(engine, arguments, message):
    for operation in (engine.build_workflow, engine.validate_run_arguments):
        with pytest.raises(TypeError) as error:
            operation(*arguments)
        assert str(error.value) == message


class ItemsDiffer(dict):
    """Holds one case but answers json (through items()) with another."""

    def __init__(self, stored, answered):
        super().__init__(stored)
        self.answered = answered

    def items(self):
        return list(self.answered.items())


class IterDiffers(list):
    """Holds some cases but answers json (through __iter__) with others."""

    def __init__(self, stored, answered):
        super().__init__(stored)
        self.answered = answered

    def __iter__(self):
        return iter(self.answered)


GOOD, BAD = {"inputs": {"naca": "0012"}}, {"inputs": {"naca": 12}, "case_name": "mine"}


@pytest.mark.parametrize(
    ("cases", "status"),
    [
        ([ItemsDiffer(GOOD, BAD)], "input_error"),
        (
            [ItemsDiffer(GOOD, {"inputs": {"naca": "0012"}, "advanced_parameters": {"growth_rate": "fast"}})],
            "input_error",
        ),
        (IterDiffers([BAD], [GOOD]), "workflow_built"),
    ],
)
def test_the_payload_is_judged_as_it_is_stored(engine, orv, cases, status):
    """Containers are read as the host's json reads them, so the build never
    stores a case other than the one it validated."""
    read(orv, *MESH_READS, ("get_skill_advanced_parameters", MESH))
    payload = {"cases": cases}
    response = engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload)
    assert response["status"] == status, response
    if status == "workflow_built":
        assert engine.workflows[response["workflow_id"]]["payload"] == json.loads(json.dumps(payload, indent=2))
        first = response["next_tool_call"]["arguments"]
        assert first["cases"] == [GOOD]
        assert orv.validate_inputs("set_skill_inputs", "airfoil", MESH, first["cases"]) is None


class Clearing:
    """Host code that empties the caller's case lists when it runs."""

    lists: tuple = ()

    def clear_lists(self):
        for cases in self.lists:
            cases.clear()


class ClearingName(Clearing, str):
    """An input name whose hash empties the lists."""

    def __hash__(self):
        self.clear_lists()
        return str.__hash__(self)


class ClearingItems(Clearing, dict):
    """A case whose items() empties the lists."""

    def items(self):
        self.clear_lists()
        return super().items()


class ClearingIter(Clearing, list):
    """A case list whose iteration empties the lists."""

    def __iter__(self):
        self.clear_lists()
        return super().__iter__()


class LongerLen(list):
    """A case list that claims one case more than it holds."""

    def __len__(self):
        return super().__len__() + 1


def hostile_cfd_payload(kind: str) -> dict:
    """A payload whose last case list read carries the hostile value."""
    prereq, cases = [{"inputs": {"naca": "2412"}}], [{"inputs": {"alpha_deg": 6.0}}]
    if kind == "hash":
        name = ClearingName("alpha_deg")
        cases[0]["inputs"] = {name: 6.0}
        name.lists = (prereq, cases)
    elif kind == "items":
        cases[0] = ClearingItems(cases[0])
        cases[0].lists = (prereq, cases)
    elif kind == "iter":
        cases = ClearingIter(cases)
        cases.lists = (prereq,)
    elif kind == "len":
        prereq = LongerLen(prereq)
    return {"prereq_cases": prereq, "cases": cases}


@pytest.mark.parametrize("kind", ["hash", "items", "iter", "len"])
def test_the_payload_is_read_once(engine, orv, kind):
    """The build takes one reading of the payload, as the host's json reads
    it, and validates, plans and stores that reading: host code the reading
    runs, or that runs later, cannot make it store a payload it did not
    judge (once, a name whose hash emptied the case lists built a plan of
    zero cases)."""
    read(orv, *CFD_READS)
    payload = hostile_cfd_payload(kind)
    response = engine.build_workflow("single-skill-with-prereq-single-run", "airfoil", CFD, payload)
    assert response["status"] == "workflow_built", response
    assert response["plan"] == numbered(phase(1, MESH), phase(1, CFD))
    stored = engine.workflows[response["workflow_id"]]["payload"]
    assert stored == {"prereq_cases": [{"inputs": {"naca": "2412"}}], "cases": [{"inputs": {"alpha_deg": 6.0}}]}
    assert type(next(iter(stored["cases"][0]["inputs"]))) is str
    assert response["next_tool_call"]["arguments"]["cases"] == stored["prereq_cases"]


@pytest.mark.parametrize(
    ("value", "error"),
    [({1, 2}, TypeError), (float("nan"), None), ((1, 2), None)],
)
def test_values_json_cannot_hold(engine, orv, work_dir, value, error):
    """A value the host's json cannot write is answered as the host's json
    answers it, before anything is stored; one it writes is judged as the
    text it writes (a tuple as a list)."""
    read(orv, *MESH_READS)
    payload = {"cases": [{"inputs": {"naca": "0012", "n_points": value}}]}
    if error is not None:
        with pytest.raises(error, match="not JSON serializable"):
            engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload)
        assert engine.workflows == {} and not (work_dir / "agent_state.json").exists()
        return
    response = engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload)
    assert response["status"] == "input_error"
    assert (
        response["message"]
        == orv.validate_inputs("set_skill_inputs", "airfoil", MESH, json.loads(json.dumps(payload["cases"])))["message"]
    )
