"""A Travenor runs one call at a time, as an Orvane does: another thread's
call waits for the call under way, a call made from inside a call on the
same instance (a skill calling back into the engine running it) is refused
at once, and so is any call on an instance a forked child inherited. A
refused call changes no file, and the call it was made from goes on."""

from __future__ import annotations

import os
import sys
import threading
from collections.abc import Callable

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.helpers import PROMPT_SECONDS, InsideACall, in_forked_child, joined_and_gone, read_audit
from tests.travenor import quick_agent
from tests.travenor.helpers import saved_state, wait_for_runs
from tests.travenor.quick_agent import AGENT, SHAPE

pytestmark = pytest.mark.usefixtures("native_runs")

ONE_SHAPE = {
    "scenario": "single-skill-single-run",
    "agent": AGENT,
    "skill": SHAPE,
    "payload": {"cases": [{"inputs": {"size": 1.0}}]},
}


class HookedShape(quick_agent.Shape):
    """The quick agent's shape, whose run first calls `hook` when one is set."""

    hook: Callable[[], None] | None = None

    def run(self) -> str:
        if HookedShape.hook is not None:
            HookedShape.hook()
        return super().run()


class HookedAgent(quick_agent.QuickAgent):
    skill_classes = (HookedShape, quick_agent.Solve)


@pytest.fixture
def hooked(monkeypatch):
    """The quick agent with HookedShape as the only installed agent."""
    monkeypatch.setattr(orvane_module, "AGENT_REGISTRY", orvane_module.AGENT_REGISTRY)
    monkeypatch.delitem(sys.modules, quick_agent.PACKAGE, raising=False)
    quick_agent.install(HookedAgent)
    monkeypatch.setattr(HookedShape, "hook", None)


@pytest.fixture
def built(hooked, work_dir):
    """An Orvane and an engine over it, with a one-case workflow built."""
    orv = orvane_module.Orvane(str(work_dir))
    engine = travenor_module.Travenor(orv, str(work_dir))
    quick_agent.read_metadata(orv)
    assert engine.build_workflow(**ONE_SHAPE)["status"] == "workflow_built"
    return orv, engine


def files_of(work_dir) -> dict[str, bytes]:
    """The state file's and the audit file's bytes, where they exist."""
    return {
        path.name: path.read_bytes()
        for path in (work_dir / "agent_state.json", work_dir / "agent_workflow.json")
        if path.exists()
    }


def workflow_statuses(work_dir) -> list[str]:
    return [workflow["status"] for workflow in saved_state(work_dir)["workflows"].values()]


def assert_completed(report: dict, engine, work_dir) -> None:
    assert (report["status"], report["pause_reason"]) == ("workflow_executed", "completed"), report
    assert report["steps_completed"] == ["set_skill_inputs", "run", "monitor_run", "analyze", "get_post_context"]
    assert engine.active_workflow_id is None
    assert quick_agent.launch_counts(work_dir) == {"quick_shape_0000": 1}


# Public calls on an inherited engine, each given what it takes; `expected`
# is the workflow's stored call.
INHERITED_CALLS = {
    "execute": lambda engine, expected: engine.execute(),
    "advance": lambda engine, expected: engine.advance(
        expected["tool"], expected["arguments"], {"status": "success", "cases": []}
    ),
    "check_expected": lambda engine, expected: engine.check_expected(expected["tool"], expected["arguments"]),
    "build_workflow": lambda engine, expected: engine.build_workflow(**ONE_SHAPE),
    "get_scenario_summaries": lambda engine, expected: engine.get_scenario_summaries(),
}


@pytest.mark.parametrize("method", list(INHERITED_CALLS))
def test_a_call_on_an_inherited_engine_fails_at_once_in_the_child_and_writes_nothing(built, work_dir, method):
    orv, engine = built
    expected = engine._active_workflow()["expected_tool_call"]
    before = files_of(work_dir)
    answer, status = in_forked_child(lambda: repr(INHERITED_CALLS[method](engine, expected)))
    assert status == 1, answer
    assert answer.startswith(f"RuntimeError: Travenor.{method} was called in process ")
    assert f"but this Travenor was constructed in process {os.getpid()}" in answer
    assert answer.endswith("Construct a new Travenor in the child.")
    assert files_of(work_dir) == before
    # The parent's workflow is still there for the parent.
    assert_completed(engine.execute(), engine, work_dir)


def test_a_child_runs_the_workflow_with_an_engine_of_its_own(built, work_dir):
    orv, engine = built

    def run_in_child() -> str:
        child_engine = travenor_module.Travenor(orvane_module.Orvane(str(work_dir)), str(work_dir))
        return child_engine.execute()["pause_reason"]

    assert in_forked_child(run_in_child) == ("completed", 0)
    assert quick_agent.launch_counts(work_dir) == {"quick_shape_0000": 1}
    assert travenor_module.Travenor(orv, str(work_dir))._active_workflow() is None


def nested_refusal(instance: str, outer: str, inner: str) -> str:
    return (
        f"{instance}.{inner} was called from inside {instance}.{outer} on the same instance (a skill calling "
        f"back into the {instance} that called it): calls on one instance do not nest. Make the call once "
        f"{instance}.{outer} has returned."
    )


# A skill's run calling back into the engine running it, or into its Orvane.
CALLS_BACK = {
    "engine.execute": (lambda orv, engine: engine.execute(), nested_refusal("Travenor", "execute", "execute")),
    "engine.advance": (
        lambda orv, engine: engine.advance("run", {}, {"status": "success"}),
        nested_refusal("Travenor", "execute", "advance"),
    ),
    "orvane.get_skills": (lambda orv, engine: orv.get_skills(), nested_refusal("Orvane", "run", "get_skills")),
}


@pytest.mark.parametrize("call_back", list(CALLS_BACK))
def test_a_call_back_from_a_skill_is_refused_and_the_pass_completes(built, work_dir, monkeypatch, call_back):
    orv, engine = built
    call, refusal = CALLS_BACK[call_back]
    refused: list[str] = []

    def hook() -> None:
        before = files_of(work_dir)
        try:
            call(orv, engine)
        except RuntimeError as error:
            refused.append(str(error))
        assert files_of(work_dir) == before

    monkeypatch.setattr(HookedShape, "hook", staticmethod(hook))
    report = engine.execute()
    assert refused == [refusal]
    assert_completed(report, engine, work_dir)


def test_a_refusal_the_skill_lets_through_fails_its_run_step(built, work_dir, monkeypatch):
    """The refusal is the skill's own error then: its run fails before it
    launches anything, and the pass ends there with that error."""
    orv, engine = built
    monkeypatch.setattr(HookedShape, "hook", staticmethod(lambda: engine.execute()))
    report = engine.execute()
    assert (report["status"], report["failed_step"], report["steps_completed"]) == (
        "workflow_internal_error",
        "run",
        ["set_skill_inputs"],
    ), report
    assert report["detail"] == {"message": nested_refusal("Travenor", "execute", "execute")}
    assert quick_agent.launch_counts(work_dir) == {}
    assert read_audit(work_dir)["cases"]["quick_shape_0000"]["phases"]["run"]["status"] == "fail"
    assert engine.workflows[report["workflow_id"]]["status"] == "failed" and engine.active_workflow_id is None


def test_another_threads_call_waits_for_the_call_under_way(built, work_dir, monkeypatch):
    orv, engine = built
    inside = InsideACall(engine.execute)
    monkeypatch.setattr(HookedShape, "hook", staticmethod(inside.wait_in_skill))
    calling = threading.Event()
    answered: list[tuple[int, list[str]]] = []

    def call() -> None:
        calling.set()
        summaries = engine.get_scenario_summaries()
        # What the pass had saved when the call answered.
        answered.append((len(summaries), workflow_statuses(work_dir)))

    waiting = threading.Thread(target=call)
    with inside:
        waiting.start()
        assert calling.wait(PROMPT_SECONDS)
        # The waiting call lets this thread and the skill's run have the
        # interpreter; it answers only once the pass is over, which a call
        # that did not wait would have done within this bound.
        waiting.join(0.5)
        assert waiting.is_alive() and answered == []
    joined_and_gone(waiting)
    assert "error" not in inside.outcome, inside.outcome
    assert inside.outcome["result"]["pause_reason"] == "completed"
    assert answered == [(len(engine.get_scenario_summaries()), ["done"])]
    assert engine.active_workflow_id is None


def test_a_pass_whose_orvane_cannot_be_called_from_here_changes_nothing(built, work_dir, monkeypatch):
    """An engine of the child's own over the Orvane the child inherited, and
    an engine called by a skill inside a call made directly on its Orvane:
    the Orvane's refusal ends the pass at once, not as a failed step."""
    orv, engine = built
    before = files_of(work_dir)
    answer, status = in_forked_child(lambda: repr(travenor_module.Travenor(orv, str(work_dir)).execute()))
    assert status == 1 and answer.startswith("RuntimeError: Travenor.execute was called in process "), answer
    assert answer.endswith(
        f", but its Orvane was constructed in process {os.getpid()}: a forked child cannot use "
        "the instances it inherited, whose locks and caches are the parent's. Construct a new "
        "Orvane in the child."
    ), answer
    assert files_of(work_dir) == before

    refused: list[str] = []

    def hook() -> None:
        try:
            travenor_module.Travenor(orv, str(work_dir)).execute()
        except RuntimeError as error:
            refused.append(str(error))

    monkeypatch.setattr(HookedShape, "hook", staticmethod(hook))
    [case] = orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {"size": 2.0}}])["cases"]
    before = files_of(work_dir)
    orv.run(AGENT, SHAPE, [case["case_name"]])
    assert refused == [
        "Travenor.execute was called from inside Orvane.run on its Orvane (a skill calling back into the Orvane that "
        "called it): calls on one instance do not nest. Make the call once Orvane.run has returned."
    ]
    assert files_of(work_dir)["agent_state.json"] == before["agent_state.json"]
    monkeypatch.setattr(HookedShape, "hook", None)
    report = engine.execute()
    assert (report["status"], report["pause_reason"]) == ("workflow_executed", "completed"), report
    # Nobody monitors the case run directly: its run may still be under way.
    wait_for_runs(work_dir, [case["case_name"]])
    assert quick_agent.launch_counts(work_dir) == {case["case_name"]: 1, report["cases"][0]["case_name"]: 1}
