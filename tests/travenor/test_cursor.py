"""advance: the one place the cursor moves. An accepted step gets the
workflow_step envelope and is saved; anything else comes back untouched."""

from __future__ import annotations

import copy

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import MESH, engine_state, saved_state, workflow_record

CFD = "run-cfd-simulation"
ENVELOPE_KEYS = ["workflow_id", "scenario", "step_completed", "workflow_status", "next_tool_call", "instruction"]


def activate(engine, **changes):
    record = workflow_record("wf-1", **changes)
    engine.workflows["wf-1"] = record
    engine.active_workflow_id = "wf-1"
    return record


def configured(*names):
    return {
        "agent": "airfoil",
        "skill": MESH,
        "cases": [{"case_name": name, "prereq_skill": None, "prereq_case_name": None, "inputs": {}} for name in names],
    }


def expected_arguments(record):
    return copy.deepcopy(record["expected_tool_call"]["arguments"])


@pytest.mark.parametrize("status", sorted(travenor_module.ERROR_STATUSES))
def test_a_refusal_in_place_of_a_result_comes_back_untouched(engine, work_dir, status):
    record = activate(engine)
    result = {"status": status, "cases": [{"case_name": "c", "monitor_run": {"status": "fail"}}]}
    assert engine.advance("set_skill_inputs", expected_arguments(record), result) is result
    assert "workflow_step" not in result and record == workflow_record("wf-1")
    assert not (work_dir / "agent_state.json").exists()


@pytest.mark.parametrize(
    ("change", "tool", "arguments"),
    [
        (lambda e, r: setattr(e, "active_workflow_id", None), "set_skill_inputs", None),
        (lambda e, r: r.update(status="done"), "set_skill_inputs", None),
        (lambda e, r: r.update(expected_tool_call=None), "set_skill_inputs", None),
        (lambda e, r: None, "run", None),
        (lambda e, r: None, "set_skill_inputs", {"agent": "airfoil", "skill": MESH, "cases": []}),
        (
            lambda e, r: None,
            "set_skill_inputs",
            {"agent": "airfoil", "skill": MESH, "cases": [{"inputs": {}}], "extra": False},
        ),
    ],
)
def test_anything_but_the_expected_call_comes_back_untouched(engine, work_dir, change, tool, arguments):
    record = activate(engine)
    change(engine, record)
    before = copy.deepcopy(record)
    result = configured("airfoil_mesh_0000")
    given = arguments if arguments is not None else {"agent": "airfoil", "skill": MESH, "cases": [{"inputs": {}}]}
    assert engine.advance(tool, given, result) is result and "workflow_step" not in result
    assert record == before and not (work_dir / "agent_state.json").exists()


def test_configuration_binds_the_cases_and_names_them(engine, work_dir):
    record = activate(engine, scenario="single-skill-multi-run", payload={"cases": [{"inputs": {}}] * 2})
    # Top-level nulls and member order do not make another call.
    arguments = dict(reversed(list(expected_arguments(record).items()))) | {"note": None}
    result = configured("airfoil_mesh_0000", "airfoil_mesh_0001")
    assert engine.advance("set_skill_inputs", arguments, result) is result
    envelope = result["workflow_step"]
    assert list(result) == ["agent", "skill", "cases", "workflow_step"] and list(envelope) == ENVELOPE_KEYS
    run = {
        "tool": "run",
        "arguments": {"agent": "airfoil", "skill": MESH, "case_names": ["airfoil_mesh_0000", "airfoil_mesh_0001"]},
    }
    assert envelope == {
        "workflow_id": "wf-1",
        "scenario": "single-skill-multi-run",
        "step_completed": "set_skill_inputs",
        "workflow_status": "active",
        "next_tool_call": run,
        "instruction": "Case(s) `airfoil_mesh_0000`, `airfoil_mesh_0001` are configured. Make EXACTLY the tool call "
        "in `next_tool_call` to launch the run.",
    }
    assert record["bindings"] == {"case_names": ["airfoil_mesh_0000", "airfoil_mesh_0001"]}
    assert record["expected_tool_call"] == run and record["history"] == ["set_skill_inputs"]
    assert saved_state(work_dir) == engine_state(engine)
    # The envelope's call is the caller's own.
    envelope["next_tool_call"]["arguments"]["case_names"].clear()
    assert record["expected_tool_call"] == run


def test_configuration_with_advanced_parameters_asks_for_them_first(engine):
    record = activate(engine, payload={"cases": [{"inputs": {}, "advanced_parameters": {"growth_rate": 1.1}}]})
    result = engine.advance("set_skill_inputs", expected_arguments(record), configured("m0"))
    assert result["workflow_step"]["next_tool_call"] == {
        "tool": "set_skill_advanced_parameters",
        "arguments": {
            "agent": "airfoil",
            "skill": MESH,
            "cases": [{"case_name": "m0", "updates": {"growth_rate": 1.1}}],
        },
    }
    assert result["workflow_step"]["instruction"] == (
        "Case(s) `m0` are configured. Make EXACTLY the tool call in `next_tool_call` to apply the advanced parameters."
    )
    result = engine.advance("set_skill_advanced_parameters", expected_arguments(record), {"cases": []})
    assert result["workflow_step"]["next_tool_call"]["tool"] == "run"
    assert result["workflow_step"]["instruction"] == (
        "Advanced parameters are applied. Make EXACTLY the tool call in `next_tool_call` to launch the run."
    )


def test_re_analysis_finishes_with_its_one_step(engine):
    analyze = {
        "tool": "analyze",
        "arguments": {"agent": "airfoil", "skill": MESH, "case_names": ["m0", "m1"], "analysis_parameters": None},
    }
    for statuses, reason in ((("pass", "warning"), "completed"), (("pass", "fail"), "recovery_required")):
        record = activate(engine, scenario="reanalyze-completed-case", expected_tool_call=copy.deepcopy(analyze))
        result = {
            "cases": [
                {"case_name": name, "review_analyze": {"status": status}}
                for name, status in zip(["m0", "m1"], statuses)
            ]
        }
        # The stored null member need not be given.
        envelope = engine.advance("analyze", {"agent": "airfoil", "skill": MESH, "case_names": ["m0", "m1"]}, result)[
            "workflow_step"
        ]
        assert envelope | {"workflow_id": None} == {
            "workflow_id": None,
            "scenario": "reanalyze-completed-case",
            "step_completed": "analyze",
            "workflow_status": "done",
            "next_tool_call": None,
            "instruction": "Re-analysis is complete; report the returned results to the user.",
        }
        assert (record["status"], record["pause_reason"], engine.active_workflow_id) == ("done", reason, None)
        assert record["expected_tool_call"] == analyze and record["history"] == ["analyze"]


def test_every_run_failed_ends_the_workflow_at_the_monitor(engine):
    record = activate(engine, bindings={"case_names": ["m0"]})
    record["expected_tool_call"] = engine._monitor_call(record)
    result = {"cases": [{"case_name": "m0", "monitor_run": {"phase": "monitor_run", "status": "fail"}}]}
    envelope = engine.advance("monitor_run", expected_arguments(record), result)["workflow_step"]
    assert (envelope["workflow_status"], envelope["next_tool_call"]) == ("failed", None)
    assert "resume_tool_call" not in envelope
    assert (record["status"], record["failed_cases"], engine.active_workflow_id) == ("failed", ["m0"], None)
    assert record["expected_tool_call"]["tool"] == "monitor_run" and record["history"] == ["monitor_run"]
    # The same call again changes nothing.
    again = {"cases": []}
    assert engine.advance("monitor_run", expected_arguments(record), again) is again and "workflow_step" not in again


def test_prerequisite_post_context_switches_to_the_selected_skill(engine):
    record = activate(
        engine,
        scenario="single-skill-with-prereq-single-run",
        skill=CFD,
        prereq_skill=MESH,
        phase="prereq",
        monitor_attempts=3,
        bindings={"prereq_case_names": ["m0"]},
        payload={"prereq_cases": [{"inputs": {}}], "cases": [{"inputs": {"alpha_deg": 2.0}}]},
        expected_tool_call={"tool": "get_post_context", "arguments": {"agent": "airfoil", "skill": MESH}},
    )
    result = {"agent": "airfoil", "skill": MESH, "status": "instructions", "postcontext": "text"}
    envelope = engine.advance("get_post_context", {"agent": "airfoil", "skill": MESH}, result)["workflow_step"]
    assert (record["phase"], record["monitor_attempts"]) == ("main", 0)
    assert envelope["next_tool_call"] == {
        "tool": "set_skill_inputs",
        "arguments": {
            "agent": "airfoil",
            "skill": CFD,
            "cases": [{"inputs": {"alpha_deg": 2.0}, "prereq_case_name": "m0"}],
        },
    }
    assert envelope["instruction"] == (
        "Follow the returned post-analysis instructions for prerequisite skill `generate-cfd-mesh` and report its "
        "results. Then make EXACTLY the tool call in `next_tool_call` to configure the selected skill "
        "`run-cfd-simulation`, which reuses the finished prerequisite case."
    )


def test_a_prerequisite_close_without_its_cases_stays_in_its_phase(engine):
    """No prerequisite case bound: the step is not taken, and its next try is
    not either, rather than finish the workflow with the selected skill never
    run; the executor answers for the record."""
    call = {"tool": "get_post_context", "arguments": {"agent": "airfoil", "skill": MESH}}
    record = activate(
        engine,
        scenario="single-skill-with-prereq-single-run",
        skill=CFD,
        prereq_skill=MESH,
        phase="prereq",
        bindings={"prereq_case_names": []},
        payload={"prereq_cases": [{"inputs": {}}], "cases": [{"inputs": {}}]},
        expected_tool_call=call,
    )
    for _ in range(2):
        result = {"postcontext": "text"}
        assert engine.advance("get_post_context", call["arguments"], result) == {"postcontext": "text"}
        assert (record["phase"], record["status"], record["pause_reason"]) == ("prereq", "active", None)
    assert "`bindings.prereq_case_names` must hold" in engine.execute()["detail"]["message"]
    assert record["status"] == "active"


def test_a_step_that_is_no_workflow_step_moves_nothing(engine, work_dir):
    record = activate(engine, expected_tool_call={"tool": "review_analyze", "arguments": {}})
    result = {"cases": [{"case_name": "m0", "review_analyze": {"status": "fail"}}]}
    assert engine.advance("review_analyze", {}, result) is result and "workflow_step" not in result
    assert record["history"] == [] and not (work_dir / "agent_state.json").exists()


@pytest.mark.parametrize("result", [{"agent": "airfoil"}, {"cases": [{"inputs": {}}]}])
def test_a_configuration_result_without_case_names_raises_and_saves_nothing(engine, work_dir, result):
    record = activate(engine)
    with pytest.raises(KeyError):
        engine.advance("set_skill_inputs", expected_arguments(record), result)
    assert "workflow_step" not in result and not (work_dir / "agent_state.json").exists()


def test_a_failed_save_reaches_the_caller_without_an_envelope(tmp_path):
    engine = travenor_module.Travenor(object(), str(tmp_path / "missing"))
    record = activate(engine)
    result = configured("m0")
    with pytest.raises(FileNotFoundError):
        engine.advance("set_skill_inputs", expected_arguments(record), result)
    assert "workflow_step" not in result and record["history"] == ["set_skill_inputs"]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ((None, {}, {}), "Argument 'tool_name' has incorrect type (expected str, got NoneType)"),
        (("run", None, {}), "Argument 'arguments' has incorrect type (expected dict, got NoneType)"),
        (("run", {}, None), "Argument 'result' has incorrect type (expected dict, got NoneType)"),
        (("run", {}, []), "Argument 'result' has incorrect type (expected dict, got list)"),
    ],
)
def test_argument_types(engine, arguments, message):
    with pytest.raises(TypeError) as raised:
        engine.advance(*arguments)
    assert str(raised.value) == message
