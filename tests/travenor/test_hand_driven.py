"""Each scenario driven by hand, as the host serves the gated tools: the step
gate, the host's validation with the metadata-read gates on, the Orvane
operation, then advance. At every step the envelope, the history, the pause
reason and the saved state are as the table says."""

from __future__ import annotations

import copy
from typing import NamedTuple

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.travenor.helpers import build_request, engine_state, saved_state, wait_for_runs

pytestmark = pytest.mark.usefixtures("native_runs")


class Step(NamedTuple):
    tool: str
    next: str | None  # tool of the envelope's next call
    resume: str | None = None  # tool of the envelope's resume call
    pause: str | None = None  # the record's pause reason afterwards
    status: str = "active"
    before: str | None = None  # "wait": the phase's runs finish first; "no budget": the monitor cannot wait


def phase(*, batch=False, advanced=False, then="get_post_context", pause=None):
    """The steps of one phase; `then` is the call after its post-context."""
    steps = [Step("set_skill_inputs", "set_skill_advanced_parameters" if advanced else "run", pause=pause)]
    if advanced:
        steps.append(Step("set_skill_advanced_parameters", "run", pause=pause))
    if batch:
        steps += [
            Step("run", None, resume="monitor_run", pause="batch_submitted"),
            Step("monitor_run", "analyze", pause="batch_submitted", before="wait"),
        ]
        pause = "batch_submitted"
    else:
        steps += [Step("run", "monitor_run", pause=pause), Step("monitor_run", "analyze", pause=pause)]
    steps += [Step("analyze", "get_post_context", pause=pause), Step("get_post_context", then, pause=pause)]
    return steps


def finish(steps, reason="completed"):
    *rest, last = steps
    return [*rest, last._replace(next=None, pause=reason, status="done")]


SCENARIOS = {
    "single run": finish(phase()),
    "three cases": finish(phase(batch=True)),
    "warm start": phase(then="set_skill_inputs") + finish(phase(batch=True, advanced=True)),
    "no budget": finish(
        [
            Step("set_skill_inputs", "run"),
            Step("run", "monitor_run"),
            Step("monitor_run", None, resume="monitor_run", pause="monitor_timeout", before="no budget"),
            # A hand-driven step does not clear the pause reason; the next pause or the end does.
            Step("monitor_run", "analyze", pause="monitor_timeout"),
            Step("analyze", "get_post_context", pause="monitor_timeout"),
            Step("get_post_context", None),
        ]
    ),
    "mixed": finish(phase(batch=True, advanced=True), "recovery_required"),
}
REQUEST_OF = {"no budget": "single run"}


def host_checks(orv, tool, arguments):
    """What the host asks before serving a gated tool, with the reads enforced."""
    given = {
        key: arguments[key]
        for key in ("agent", "skill", "cases", "case_names", "analysis_parameters")
        if key in arguments
    }
    return orv.validate_inputs(tool, **given) or orv.validate_workflow(
        tool,
        arguments["agent"],
        arguments["skill"],
        cases=arguments.get("cases"),
        case_names=arguments.get("case_names"),
    )


@pytest.mark.parametrize("name", SCENARIOS)
def test_scenario_by_hand(engine, orv, work_dir, monkeypatch, name):
    workflow_id = build_request(engine, orv, REQUEST_OF.get(name, name))["workflow_id"]
    record = engine.workflows[workflow_id]
    history = []
    for step in SCENARIOS[name]:
        call = copy.deepcopy(record["expected_tool_call"])
        tool, arguments = call["tool"], call["arguments"]
        assert tool == step.tool
        if tool in travenor_module.GATED_TOOLS:
            assert engine.check_expected(tool, arguments) is None
            assert host_checks(orv, tool, arguments) is None
        if step.before == "wait":
            wait_for_runs(work_dir, arguments["case_names"])
        monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", 0.0 if step.before == "no budget" else 30.0)

        result = getattr(orv, tool)(**arguments)
        assert engine.advance(tool, arguments, result) is result
        history.append(tool)
        envelope = result["workflow_step"]
        assert list(envelope)[:6] == [
            "workflow_id",
            "scenario",
            "step_completed",
            "workflow_status",
            "next_tool_call",
            "instruction",
        ]
        assert (envelope["workflow_id"], envelope["step_completed"], envelope["workflow_status"]) == (
            workflow_id,
            tool,
            step.status,
        )
        assert (envelope["next_tool_call"] or {}).get("tool") == step.next and envelope["instruction"]
        assert (envelope.get("resume_tool_call") or {}).get("tool") == step.resume
        if step.next is not None:
            assert envelope["next_tool_call"] == record["expected_tool_call"]
        if step.resume is not None:
            assert envelope["resume_tool_call"] == record["expected_tool_call"]
        assert (record["status"], record["history"], record["pause_reason"]) == (step.status, history, step.pause)
        assert saved_state(work_dir) == engine_state(engine)

    # The workflow is over: even its last call is refused by the gate and ignored by the cursor.
    assert engine.active_workflow_id is None
    assert engine.check_expected("analyze", {})["error_scope"] == "scenario"
    last = {"status": "instructions", "postcontext": "x"}
    assert "workflow_step" not in engine.advance(tool, arguments, last)
    if name == "mixed":
        bad = record["bindings"]["case_names"][1]
        assert record["failed_cases"] == [bad]
    else:
        assert record["failed_cases"] == []
