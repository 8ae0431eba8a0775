"""How far the launch of a case has come, across the two modules: Orvane
answers each kind of launch state by its own word and whether its launch
went through, and the scenario engine takes that answer as given, in its
run step and in its re-analysis build. A kind added or changed on one side
without the other fails here."""

from __future__ import annotations

from typing import Any

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.travenor.helpers import recovery_instruction, workflow_record

AGENT, SKILL, CASE = "quick", "shape", "quick_shape_0000"

# Each kind of launch state, in Orvane's order: the word Orvane answers for
# it, and how the engine reads it: whether a workflow's run step launches
# the case (else takes its launch as the step's own), whether a `run` that
# a re-analysis named launches it, what a re-analysis names for the case
# when its run was never judged and when its monitor said `fail` (a call,
# or the case to leave out of the payload); and the `error_code` of the
# monitor's `fail` at once (None: the monitor waits for the run), with
# whether a pass that meets it counts the run as lost, not failed by its
# inputs.
LAUNCH_KINDS = {
    "not_launched": ("not_launched", True, True, "monitor_run", "run", None),
    "launch_failed": ("launch_failed", True, True, "monitor_run", "left out", ("launch_failed", False)),
    "launch_not_through": ("launch_not_through", True, True, "run", "run", ("launch_not_through", True)),
    "batch_not_handed_over": ("batch_not_handed_over", True, True, "run", "run", ("batch_not_handed_over", True)),
    "batch_given_up": ("batch_given_up", True, True, "run", "run", ("batch_given_up", True)),
    "starting": ("starting", True, True, "monitor_run", "monitor_run", None),
    "being_launched": ("being_launched", False, False, "monitor_run", "monitor_run", None),
    "adoptable": ("adoptable", False, False, "monitor_run", "monitor_run", None),
    "ended_unrecorded": ("ended_unrecorded", False, False, "monitor_run", "left out", None),
    "in_flight": ("in_flight", False, False, "monitor_run", "monitor_run", None),
    "ended": ("ended", False, False, "monitor_run", "left out", None),
    "lost": ("lost", False, True, "run", "run", ("run_lost", True)),
}
# A word of no kind (an Orvane of another version) is read as a launch in
# flight: nothing launches it again, and a waiting monitor tells it.
UNKNOWN_WORD = ("resting", False, False, "monitor_run", "monitor_run", None)
# What Orvane answers for a case of each kind, by its word.
ORVANE_ANSWERS = {answer["state"]: answer for answer in orvane_module._launch_answers()}


def test_orvane_answers_each_kind_by_its_own_word():
    assert [answer["state"] for answer in orvane_module._launch_answers()] == [
        word for word, *_ in LAUNCH_KINDS.values()
    ]


class ToldOrvane:
    """An Orvane that tells the engine how far the launch of every case has
    come by one word, with the answer Orvane gives for it (unless `launched`
    says otherwise whether the launch went through), and answers its order
    check of an analysis by the code `order_code`; it records the cases it
    is asked to launch."""

    def __init__(self, word: str, order_code: str = "run_not_judged", launched: bool | None = None):
        self.answer = {**ORVANE_ANSWERS.get(word, {"state": word, "launched": False}), "run_status": "running"}
        if launched is not None:
            self.answer["launched"] = launched
        self.order_code = order_code
        self.launched: list[str] = []

    def _launch_states(self, agent: str, skill: str, case_names: list[str]) -> dict[str, Any]:
        return {name: dict(self.answer) for name in case_names}

    def validate_inputs(self, tool_name: str, **arguments: Any) -> None:
        return None

    def validate_workflow(self, operation: str, agent: str, skill: str, **arguments: Any) -> dict[str, Any] | None:
        if operation != "analyze":
            return None
        return {
            "status": "workflow_order_error",
            "error_code": self.order_code,
            "error_scope": "case_names",
            "message": "told",
            "required_action": "told",
        }

    def run(self, agent: str, skill: str, case_names: list[str]) -> dict[str, Any]:
        self.launched += case_names
        return {
            "agent": agent,
            "skill": skill,
            "cases": [
                {"case_name": name, "run": {"phase": "run", "status": "running", "note": "started"}}
                for name in case_names
            ],
        }


def launched_by_run_step(tmp_path, word: str, relaunch_lost: bool, launched: bool | None = None) -> bool:
    orvane = ToldOrvane(word, launched=launched)
    engine = travenor_module.Travenor(orvane, str(tmp_path))
    step = engine._run_step({"agent": AGENT, "skill": SKILL, "case_names": [CASE]}, relaunch_lost=relaunch_lost)
    assert step["refusal"] is None
    # A case not launched again is answered as launched already.
    assert (orvane.launched == [CASE]) != step["result"]["cases"][0]["run"]["note"].startswith("The run was launched")
    return orvane.launched == [CASE]


def named_by_re_analysis(tmp_path, word: str, order_code: str) -> str:
    engine = travenor_module.Travenor(ToldOrvane(word, order_code), str(tmp_path))
    answer = engine._build_reanalyze_workflow(AGENT, SKILL, {"case_names": [CASE]})
    assert answer["status"] == "workflow_order_error", answer
    if "next_tool_call" in answer:
        assert answer["next_tool_call"]["arguments"]["case_names"] == [CASE]
        return answer["next_tool_call"]["tool"]
    assert (answer["error_code"], answer["cases_to_leave_out"]) == ("run_failed_by_itself", [CASE])
    return "left out"


def counted_lost(tmp_path, code: str) -> bool:
    """Whether a pass whose monitor answered the case `fail` with `code`
    names its run as lost in the report that asks for recovery."""
    engine = travenor_module.Travenor(object(), str(tmp_path))
    record = workflow_record("wf-1", agent=AGENT, skill=SKILL, pause_reason="recovery_required", failed_cases=[CASE])
    monitored = {"phase": "monitor_run", "status": "fail", "note": "told", "error_code": code}
    report = engine._execution_report(
        record, ["monitor_run"], {CASE: {"case_name": CASE, "monitor_run": monitored}}, None, "note"
    )
    assert report["instruction"] in (recovery_instruction([]), recovery_instruction([CASE])), report
    return report["instruction"] == recovery_instruction([CASE])


@pytest.mark.parametrize(
    ("word", "step_launches", "named_run_launches", "unjudged", "told_fail", "at_once"),
    [*LAUNCH_KINDS.values(), UNKNOWN_WORD],
    ids=[*LAUNCH_KINDS, "a word of no kind"],
)
def test_the_engine_reads_each_word_as_its_kind(
    tmp_path, word, step_launches, named_run_launches, unjudged, told_fail, at_once
):
    assert launched_by_run_step(tmp_path, word, relaunch_lost=False) == step_launches
    assert launched_by_run_step(tmp_path, word, relaunch_lost=True) == named_run_launches
    assert named_by_re_analysis(tmp_path, word, "run_not_judged") == unjudged
    assert named_by_re_analysis(tmp_path, word, "run_failed") == told_fail
    if at_once is not None:
        code, lost = at_once
        assert counted_lost(tmp_path, code) == lost


@pytest.mark.parametrize("word", [*LAUNCH_KINDS, UNKNOWN_WORD[0]])
@pytest.mark.parametrize("launched", [False, True])
def test_the_run_step_takes_orvanes_word_on_whether_a_launch_went_through(tmp_path, word, launched):
    # A word of no kind is a launch in flight whatever it says: nothing
    # launches it again.
    expected = not launched and word in LAUNCH_KINDS
    assert launched_by_run_step(tmp_path, word, relaunch_lost=False, launched=launched) == expected
