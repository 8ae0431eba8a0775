"""The re-analysis build: completed cases of a pair analyzed once more as a
one-step workflow, over real runs of the stand-in mesh skill."""

from __future__ import annotations

import json
import re

import pytest

from tests.travenor.helpers import BUILT_KEYS, RECORD_KEYS, workflow_record

SCENARIO = "reanalyze-completed-case"
MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
PLAN = ["1. analyze \u2014 re-analyze the completed case(s)"]
INSTRUCTION = (
    "Completed cases and analysis parameters were validated. The workflow is ready for final review before execution."
)


@pytest.fixture
def cases(orv, fast_monitor):
    """Two mesh cases: the first ran and passed its monitor, the second is
    configured only."""
    names = [
        case["case_name"]
        for case in orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}, {"inputs": {"naca": "2412"}}])[
            "cases"
        ]
    ]
    orv.run("airfoil", MESH, names[:1])
    assert orv.monitor_run("airfoil", MESH, names[:1])["cases"][0]["monitor_run"]["status"] == "pass"
    return names


def state_bytes(work_dir):
    path = work_dir / "agent_state.json"
    return path.read_bytes() if path.exists() else None


@pytest.mark.parametrize("analysis_parameters", ["absent", None, {"report_precision": 2}])
def test_completed_case_builds_a_one_step_workflow(engine, orv, work_dir, cases, analysis_parameters):
    payload = {"case_names": cases[:1]}
    if analysis_parameters != "absent":
        payload["analysis_parameters"] = analysis_parameters
    received = json.loads(json.dumps(payload))

    response = engine.build_workflow(SCENARIO, "airfoil", MESH, payload, user_approved_recovery="ignored")

    first_call = {
        "tool": "analyze",
        "arguments": {
            "agent": "airfoil",
            "skill": MESH,
            "case_names": cases[:1],
            "analysis_parameters": None if analysis_parameters == "absent" else analysis_parameters,
        },
    }
    assert list(response) == BUILT_KEYS
    workflow_id = response["workflow_id"]
    assert re.fullmatch(r"wf-reanalyze-completed-case-\d{8}T\d{6}Z", workflow_id)
    assert response == {
        "status": "workflow_built",
        "workflow_id": workflow_id,
        "scenario": SCENARIO,
        "agent": "airfoil",
        "skill": MESH,
        "plan": PLAN,
        "instruction": INSTRUCTION,
        "next_tool_call": first_call,
    }
    assert list(first_call["arguments"]) == list(response["next_tool_call"]["arguments"])
    record = engine.workflows[workflow_id]
    assert list(record) == RECORD_KEYS
    assert record | {"created_at": None} == {
        "workflow_id": workflow_id,
        "scenario": SCENARIO,
        "agent": "airfoil",
        "skill": MESH,
        "prereq_skill": None,
        "phase": "main",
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
    saved = json.loads((work_dir / "agent_state.json").read_text())
    assert saved == {"active_workflow_id": workflow_id, "workflows": {workflow_id: record}}


def test_prerequisite_skill_still_gets_no_prerequisite_phase(engine, orv, fast_monitor):
    (mesh,) = [c["case_name"] for c in orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}}])["cases"]]
    orv.run("airfoil", MESH, [mesh])
    orv.monitor_run("airfoil", MESH, [mesh])
    (cfd,) = [
        c["case_name"]
        for c in orv.set_skill_inputs("airfoil", CFD, [{"inputs": {}, "prereq_case_name": mesh}])["cases"]
    ]
    orv.run("airfoil", CFD, [cfd])
    assert orv.monitor_run("airfoil", CFD, [cfd])["cases"][0]["monitor_run"]["status"] == "pass"
    response = engine.build_workflow(SCENARIO, "airfoil", CFD, {"case_names": [cfd]})
    record = engine.workflows[response["workflow_id"]]
    assert (record["prereq_skill"], record["phase"]) == (None, "main")


def test_an_active_workflow_is_aborted_with_a_note(engine, orv, work_dir, cases):
    engine.workflows["wf-other"] = workflow_record("wf-other", agent="wing", skill="estimate-wing-lift")
    engine.active_workflow_id = "wf-other"
    response = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": cases[:1]})
    assert list(response) == BUILT_KEYS + ["note"]
    assert response["note"] == "Previous active workflow `wf-other` was aborted because a new workflow was built."
    saved = json.loads((work_dir / "agent_state.json").read_text())
    assert saved["workflows"]["wf-other"]["status"] == "aborted"
    assert saved["active_workflow_id"] == response["workflow_id"]


FORMAT_ACTION = "Correct `payload`, then call `verify_workflow` again."


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        ({}, "Invalid `payload`: `payload.case_names` is required."),
        (
            {"case_names": ["x"], "cases": [], "agent": "airfoil"},
            "Invalid `payload`: unexpected payload key(s): agent, cases.",
        ),
        ({"cases": []}, "Invalid `payload`: `payload.case_names` is required; unexpected payload key(s): cases."),
        (
            {"case_names": 5, "analysis_parameters": "x", "Zeta": 1, "alpha": 2},
            "Invalid `payload`: unexpected payload key(s): Zeta, alpha.",
        ),
    ],
)
def test_payload_keys(engine, orv, work_dir, payload, message):
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, payload)
    assert refused == {
        "status": "input_error",
        "error_scope": "payload",
        "message": message,
        "required_action": FORMAT_ACTION,
        "correct_format": engine.get_scenario_payload_info(SCENARIO)["payload_format"],
    }
    assert engine.workflows == {} and state_bytes(work_dir) is None


def test_orvane_answers_pass_on_and_change_nothing(engine, orv, work_dir, cases):
    engine.workflows["wf-other"] = workflow_record("wf-other")
    engine.active_workflow_id = "wf-other"
    engine._save_state()
    before = state_bytes(work_dir)

    unfinished = {"case_names": [cases[0], cases[1]]}
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, unfinished)
    # The way back after the named call is this build, not `analyze` by hand.
    assert refused == {
        "status": "workflow_order_error",
        "error_scope": "case_names",
        "message": f"Cannot call `analyze` for case(s) `{cases[1]}` before `run`.",
        "required_action": (
            f"Call `run` for agent `airfoil` and skill `{MESH}` using exact case name(s) "
            f"`{cases[1]}`, then call `verify_workflow` again."
        ),
        "next_tool_call": {"tool": "run", "arguments": {"agent": "airfoil", "skill": MESH, "case_names": [cases[1]]}},
    }

    for payload in (
        {"case_names": []},
        {"case_names": ["airfoil_mesh_0042"]},
        {"case_names": cases[:1], "analysis_parameters": {"no_such_parameter": 1}},
        {"case_names": cases[:1], "analysis_parameters": [1]},
    ):
        refused = engine.build_workflow(SCENARIO, "airfoil", MESH, payload)
        from_orvane = orv.validate_inputs(
            "analyze",
            "airfoil",
            MESH,
            case_names=payload["case_names"],
            analysis_parameters=payload.get("analysis_parameters"),
        )
        # Passed on, the way on told as the payload to correct and this build
        # again (test_a_refused_payload_is_mended_in_the_payload_and_built_again).
        action = refused["required_action"]
        assert refused == {**from_orvane, "required_action": action}
        assert "`analyze`" not in action and action.endswith("then call `verify_workflow` again.")
    assert refused["message"] == "Invalid `analysis_parameters`: must be a dict."

    assert state_bytes(work_dir) == before
    assert engine.active_workflow_id == "wf-other" and list(engine.workflows) == ["wf-other"]


@pytest.mark.parametrize("unmonitored", [1, 3])
def test_unfinished_monitors_are_answered_with_one_monitor_call(engine, orv, cases, unmonitored):
    """Every case of the payload whose run was never monitored, in payload
    order and each once, gets one monitor_run; a monitored one does not."""
    extra = [
        case["case_name"]
        for case in orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "4412"}}] * (unmonitored - 1))["cases"]
    ]
    waiting = [cases[1], *extra]
    skill = orv.agents["airfoil"].get_skill(MESH)
    for name in waiting:
        orv._bind_existing_case_dir("airfoil", skill, name)
        orv._record_workflow_phase(
            "airfoil", MESH, skill, "run", {"phase": "run", "status": "running", "note": "started"}
        )
    payload = [cases[0], *waiting, cases[1]]
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": payload})
    names = ", ".join(f"`{name}`" for name in waiting)
    assert refused == {
        "status": "workflow_order_error",
        "error_scope": "case_names",
        "message": f"Cannot call `analyze` for case(s) {names} before `monitor_run`.",
        "required_action": (
            f"Call `monitor_run` for agent `airfoil` and skill `{MESH}` using exact case name(s) "
            f"{names}, then call `verify_workflow` again."
        ),
        "next_tool_call": {
            "tool": "monitor_run",
            "arguments": {"agent": "airfoil", "skill": MESH, "case_names": waiting, "wait": True},
        },
    }
    assert engine.workflows == {}


# How far a case's launch has come and its monitor's verdict on that launch,
# with what the case still needs before its analysis.
STANDINGS = {
    "analyzed": (None, "pass", "ended"),
    "never ran": ("configured", None, "not_launched"),
    "lost": ("running", None, "lost"),
    "lost and told": ("running", "fail", "lost"),
    "launch not through": ("staged", None, "launch_not_through"),
    "batch not handed over": ("staged", "fail", "batch_not_handed_over"),
    "going": ("running", None, "in_flight"),
    "going though told fail": ("running", "fail", "in_flight"),
    "starting": ("staged", None, "starting"),
    "ended unmonitored": ("running", None, "ended"),
    "failed by itself": ("running", "fail", "ended"),
}


@pytest.fixture
def standing_cases(engine, orv, cases, monkeypatch) -> dict[str, str]:
    """One case per row of STANDINGS: its run and verdict recorded, and its
    launch told as the row says."""
    names = {"analyzed": cases[0]}
    skill = orv.agents["airfoil"].get_skill(MESH)
    rows = [row for row in STANDINGS if row != "analyzed"]
    configured = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "4412"}}] * len(rows))["cases"]
    for row, case in zip(rows, configured):
        names[row] = case["case_name"]
        run, verdict, _ = STANDINGS[row]
        orv._bind_existing_case_dir("airfoil", skill, case["case_name"])
        if run != "configured":
            orv._record_workflow_phase("airfoil", MESH, skill, "run", {"phase": "run", "status": run, "note": "x"})
        if verdict:
            orv._record_workflow_phase(
                "airfoil", MESH, skill, "monitor_run", {"phase": "monitor_run", "status": verdict, "note": "x"}
            )
    told = {names[row]: STANDINGS[row][2] for row in STANDINGS}
    real = orv._launch_states

    def launch_states(agent, skill_name, case_names):
        states = real(agent, skill_name, case_names)
        return {name: {**answer, "state": told.get(name, answer["state"])} for name, answer in states.items()}

    monkeypatch.setattr(orv, "_launch_states", launch_states)
    return names


def backticked(names: list[str]) -> str:
    return ", ".join(f"`{name}`" for name in names)


def test_every_case_not_ready_is_named_with_one_call_that_moves_them_on(engine, orv, work_dir, standing_cases):
    """Cases that never ran and those whose runs were lost are run together;
    the rest still to be told wait for the run; a run that failed by itself
    is to be left out of the payload."""
    names = standing_cases
    payload = list(names.values())
    to_run = [
        names[row] for row in ("never ran", "lost", "lost and told", "launch not through", "batch not handed over")
    ]
    to_monitor = [names[row] for row in ("going", "going though told fail", "starting", "ended unmonitored")]
    failed = names["failed by itself"]
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": payload + payload[:2]})
    assert refused == {
        "status": "workflow_order_error",
        "error_code": "run_failed_by_itself",
        "error_scope": "case_names",
        "message": (
            f"Cannot call `analyze` for case(s) `{names['never ran']}` before `run`. The run(s) of case(s) "
            f"{backticked(to_run[1:])} were lost (killed, or their launch did not go through), so they must "
            f"run again. Cannot call `analyze` for case(s) {backticked(to_monitor)} before `monitor_run`. "
            f"The run(s) of case(s) `{failed}` failed by themselves: `monitor_run` returned `fail`."
        ),
        "required_action": (
            f"Call `run` for agent `airfoil` and skill `{MESH}` using exact case name(s) "
            f"{backticked(to_run)}, then call `verify_workflow` again with case(s) `{failed}` left out "
            "of `payload.case_names` (their runs failed by themselves, and would fail again the same "
            "way)."
        ),
        "cases_to_leave_out": [failed],
        "next_tool_call": {"tool": "run", "arguments": {"agent": "airfoil", "skill": MESH, "case_names": to_run}},
    }
    assert list(refused) == [
        "status",
        "error_code",
        "error_scope",
        "message",
        "required_action",
        "cases_to_leave_out",
        "next_tool_call",
    ]
    assert engine.workflows == {} and state_bytes(work_dir) is None

    # Once nothing is to run, one waiting monitor_run; once nothing is to be
    # told either, the payload without the failed case.
    rest = [name for name in payload if name not in to_run]
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": rest})
    assert refused["next_tool_call"] == {
        "tool": "monitor_run",
        "arguments": {"agent": "airfoil", "skill": MESH, "case_names": to_monitor, "wait": True},
    }
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": [names["analyzed"], failed]})
    assert refused == {
        "status": "workflow_order_error",
        "error_code": "run_failed_by_itself",
        "error_scope": "case_names",
        "message": f"The run(s) of case(s) `{failed}` failed by themselves: `monitor_run` returned `fail`.",
        "required_action": (
            f"Call `verify_workflow` again with case(s) `{failed}` left out of `payload.case_names` "
            "(their runs failed by themselves, and would fail again the same way)."
        ),
        "cases_to_leave_out": [failed],
    }
    assert engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": [names["analyzed"]]})["status"] == (
        "workflow_built"
    )


def test_a_case_whose_launch_failed_is_left_out_not_run_again_for_ever(engine, orv, work_dir, cases):
    """A launch that failed before anything ran (its parameter file damaged)
    would fail the same way again: no lost run, so following the answers
    ends in leaving the case out, never in a run named again and again."""
    [name] = cases[:1]
    (work_dir / name / "advanced_parameters.json").write_text("{")
    with pytest.raises(ValueError):
        orv.run("airfoil", MESH, [name])
    named = []
    for _ in range(4):
        refused = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": [name]})
        call = refused.get("next_tool_call")
        named.append(call and call["tool"])
        if call is None:
            break
        assert call["tool"] == "monitor_run", refused
        orv.monitor_run(**call["arguments"])
    assert named == ["monitor_run", None]
    assert refused["message"] == f"The run(s) of case(s) `{name}` failed by themselves: `monitor_run` returned `fail`."


def test_values_json_cannot_hold_fail_before_anything_changes(engine, orv, work_dir, cases):
    engine.workflows["wf-other"] = workflow_record("wf-other")
    engine.active_workflow_id = "wf-other"
    with pytest.raises(TypeError, match="not JSON serializable"):
        engine.build_workflow(
            SCENARIO, "airfoil", MESH, {"case_names": cases[:1], "analysis_parameters": {"report_precision": {1, 2}}}
        )
    assert engine.workflows["wf-other"]["status"] == "active" and list(engine.workflows) == ["wf-other"]
    assert state_bytes(work_dir) is None


def test_direct_call_checks_its_arguments(engine):
    with pytest.raises(TypeError) as error:
        engine._build_reanalyze_workflow("airfoil", MESH, ["case"])
    assert str(error.value) == "Argument 'payload' has incorrect type (expected dict, got list)"


@pytest.mark.parametrize("configured", [0, 1])
def test_a_payload_case_name_is_mended_in_the_payload_not_by_a_call_by_hand(engine, orv, work_dir, configured):
    """Orvane's case-name recovery sends the caller to configure a case by hand
    (no case of the pair) or names `analyze` on the one configured case; a
    build is mended in its payload, or by a scenario that runs the cases
    first."""
    if configured:
        [only] = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}])["cases"]
    payload = {"case_names": ["airfoil_mesh_0042"]}
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, payload)
    from_orvane = orv.validate_inputs(
        "analyze", "airfoil", MESH, case_names=payload["case_names"], analysis_parameters=None
    )
    if configured:
        assert from_orvane.pop("next_tool_call")["tool"] == "analyze"
    assert "next_tool_call" not in from_orvane
    if configured:
        action = (
            f"Put the exact configured case name `{only['case_name']}` in `payload.case_names`, then call "
            "`verify_workflow` again."
        )
    else:
        action = NO_CASE_ACTION
    assert refused == {**from_orvane, "required_action": action}
    assert list(refused) == list(from_orvane)
    # Each answer says by its code which case-name recovery it is.
    assert refused["error_code"] == ("one_case_configured_for_skill" if configured else "no_case_configured_for_skill")
    assert engine.workflows == {} and state_bytes(work_dir) is None


NAMES_ANSWER = {
    "status": "input_error",
    "error_scope": "case_names",
    "message": "Invalid `case_names`: a problem.",
    "required_action": "Correct `case_names`, then call `analyze` again.",
}
NO_CASE_ACTION = (
    f"No case of agent `airfoil` and skill `{MESH}` has been configured, so there is nothing to "
    "re-analyze. Run the cases first through the scenario whose `when_to_use` matches the user's "
    "request (step 1 in `must_call_first`), then call `verify_workflow` for "
    "`reanalyze-completed-case` with their exact case names."
)


@pytest.mark.parametrize(
    ("error_code", "action"),
    [
        ("no_case_configured_for_skill", NO_CASE_ACTION),
        # Neither a call nor a choice of cases, yet no word that no case is configured.
        (None, "Correct `payload.case_names`, then call `verify_workflow` again."),
    ],
)
def test_the_answer_that_no_case_is_configured_is_told_by_its_error_code(engine, orv, monkeypatch, error_code, action):
    answer = (
        dict(NAMES_ANSWER)
        if error_code is None
        else {"status": "input_error", "error_code": error_code, **NAMES_ANSWER}
    )
    monkeypatch.setattr(orv, "validate_inputs", lambda *arguments, **named: dict(answer))
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": ["airfoil_mesh_0042"]})
    assert refused == {**answer, "required_action": action}
    assert list(refused) == list(answer)


@pytest.mark.parametrize("case_names", [[], ["airfoil_mesh_0042", " "], "airfoil_mesh_0042"])
def test_malformed_names_are_corrected_in_the_payload_even_with_no_case_configured(engine, case_names):
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, {"case_names": case_names})
    assert refused["message"].startswith("Invalid `case_names`: ")
    assert refused["required_action"] == "Correct `payload.case_names`, then call `verify_workflow` again."


def test_a_case_of_another_skill_is_sent_to_a_re_analysis_under_its_own_skill(engine, orv, work_dir, cases):
    """Orvane sends a caller of `analyze` to configure the requested skill by
    hand; a re-analysis goes on under the skill the case belongs to."""
    payload = {"case_names": ["airfoil_mesh_0042", cases[0]]}
    refused = engine.build_workflow(SCENARIO, "airfoil", CFD, payload)
    assert refused == {
        "status": "workflow_order_error",
        "error_code": "skill_not_configured_for_case",
        "error_scope": "case_names",
        "message": f"Case `{cases[0]}` belongs to agent `airfoil` and skill `{MESH}`, not agent `airfoil` and skill "
        f"`{CFD}`: a re-analysis analyzes a case under the skill it was configured for.",
        "required_action": f"Call `verify_workflow` for `reanalyze-completed-case` with agent `airfoil` and skill "
        f"`{MESH}`, with only cases of that skill in `payload.case_names`.",
    }
    assert engine.workflows == {} and state_bytes(work_dir) is None
    # The road it names exists.
    payload = {"case_names": cases[:1]}
    assert engine.build_workflow(SCENARIO, "airfoil", MESH, payload)["status"] == "workflow_built"


def test_a_case_of_another_skill_whose_record_is_gone_is_sent_to_its_own_skill_too(engine, orv, cases):
    # Another writer took the record from the audit file: the case's pair
    # is still the one Orvane's message names.
    document = orv._load_workflow()
    del document["cases"][cases[0]]
    orv._save_workflow(document)
    refused = engine.build_workflow(SCENARIO, "airfoil", CFD, {"case_names": cases[:1]})
    from_orvane = orv.validate_inputs("analyze", "airfoil", CFD, case_names=cases[:1])
    assert from_orvane.pop("next_tool_call")["tool"] == "get_pre_context"
    assert refused == {
        **from_orvane,
        "required_action": "Call `verify_workflow` for `reanalyze-completed-case` with the agent and "
        "skill the case in the message was configured for, with only cases of that "
        "skill in `payload.case_names`.",
    }
    assert f"skill(s) `{MESH}`" in refused["message"]


# Payloads whose input check Orvane refuses for a caller of `analyze`, and
# the way on in the payload; `cases` names the fixture's two cases.
PAYLOAD_REFUSALS = {
    "infinite_parameter": (
        lambda cases: {"case_names": cases[:1], "analysis_parameters": {"growth_rate": float("inf")}},
        "Correct `payload.analysis_parameters`, then call `verify_workflow` again.",
    ),
    "parameters_not_a_dict": (
        lambda cases: {"case_names": cases[:1], "analysis_parameters": "x"},
        "Correct `payload.analysis_parameters`, then call `verify_workflow` again.",
    ),
    "no_case_names": (
        lambda cases: {"case_names": []},
        "Correct `payload.case_names`, then call `verify_workflow` again.",
    ),
    "case_names_not_a_list": (
        lambda cases: {"case_names": cases[0]},
        "Correct `payload.case_names`, then call `verify_workflow` again.",
    ),
    "unknown_among_several": (
        lambda cases: {"case_names": ["airfoil_mesh_0042"]},
        "Do not infer a case name. Select the intended exact case name from "
        "`configured_case_names`, put it in `payload.case_names`, then call `verify_workflow` "
        "again.",
    ),
}


@pytest.mark.parametrize("payload, action", PAYLOAD_REFUSALS.values(), ids=PAYLOAD_REFUSALS.keys())
def test_a_refused_payload_is_mended_in_the_payload_and_built_again(engine, orv, work_dir, cases, payload, action):
    """In a re-analysis `analyze` by hand is refused: Orvane's answer to its
    caller is told as the payload path to correct and the build to call."""
    payload = payload(cases)
    refused = engine.build_workflow(SCENARIO, "airfoil", MESH, payload)
    from_orvane = orv.validate_inputs(
        "analyze",
        "airfoil",
        MESH,
        case_names=payload["case_names"],
        analysis_parameters=payload.get("analysis_parameters"),
    )
    assert from_orvane["required_action"].endswith("then call `analyze` again.")
    assert refused == {**from_orvane, "required_action": action}
    assert engine.workflows == {} and state_bytes(work_dir) is None
