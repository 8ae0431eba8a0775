"""The monitor decision after a monitor step (wait, pause, analyze the
cases that passed, or fail the workflow) and the workflow's failed cases."""

from __future__ import annotations

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import workflow_record

MESH = "generate-cfd-mesh"
WAIT_BUDGET = (
    "The run did not finish inside the wait budget. Report any returned progress, then STOP and ask the "
    "user to check again later. ONLY WHEN the user asks, call `resume_workflow` to continue this workflow."
)
EVERY_RUN_FAILED = (
    "Every run failed. Report the returned failure notes to the user and stop. This scenario workflow is now failed."
)


@pytest.fixture
def engine(tmp_path):
    engine = travenor_module.Travenor(object(), str(tmp_path))
    return engine


def activate(engine, names):
    record = workflow_record(
        "wf-1",
        scenario="single-skill-multi-run" if len(names) > 1 else "single-skill-single-run",
        payload={"cases": [{"inputs": {}} for _ in names]},
        bindings={"case_names": list(names)},
        monitor_attempts=0,
    )
    record["expected_tool_call"] = engine._monitor_call(record)
    engine.workflows["wf-1"] = record
    engine.active_workflow_id = "wf-1"
    return record


def monitored(**statuses):
    return {
        "agent": "airfoil",
        "skill": MESH,
        "cases": [
            {"case_name": name, "monitor_run": {"phase": "monitor_run", "status": status, "note": "n"}}
            for name, status in statuses.items()
        ],
    }


def call(tool, names, **extra):
    return {"tool": tool, "arguments": {"agent": "airfoil", "skill": MESH, "case_names": names, **extra}}


def test_one_case_unfinished_pauses_with_the_waiting_monitor(engine):
    record = activate(engine, ["a"])
    next_call, instruction, resume = engine._advance_monitor(record, monitored(a="timeout"))
    assert (next_call, instruction, resume) == (None, WAIT_BUDGET, call("monitor_run", ["a"], wait=True))
    assert record["expected_tool_call"] == resume and record["pause_reason"] == "monitor_timeout"
    assert (record["status"], record["monitor_attempts"], engine.active_workflow_id) == ("active", 0, "wf-1")


def test_batch_unfinished_pauses_with_the_snapshot_monitor(engine):
    record = activate(engine, ["a", "b", "c"])
    record["monitor_attempts"] = 4
    result = monitored(a="pass", b="fail", c="timeout")
    engine._record_failed_cases(record, result)
    next_call, instruction, resume = engine._advance_monitor(record, result)
    assert next_call is None and resume == call("monitor_run", ["a", "b", "c"], wait=False)
    assert instruction == (
        "2 case(s) finished and 1 case(s) are still running. Report exactly which cases finished and which are "
        "still running, then STOP and ask the user to check again later. ONLY WHEN the user asks, call "
        "`resume_workflow` to continue this workflow."
    )
    assert record["failed_cases"] == ["b"] and record["monitor_attempts"] == 4
    assert record["pause_reason"] == "monitor_timeout" and record["expected_tool_call"] == resume


@pytest.mark.parametrize(
    ("statuses", "analyzed", "instruction"),
    [
        (
            {"a": "pass"},
            ["a"],
            "1 case(s) finished successfully. Make EXACTLY the tool call in `next_tool_call` "
            "to analyze the finished case(s).",
        ),
        (
            {"a": "pass", "b": "warning", "c": "fail"},
            ["a", "b"],
            "2 case(s) finished successfully. Report that case(s) `c` failed and are skipped, together with their "
            "returned failure notes. Make EXACTLY the tool call in `next_tool_call` to analyze the finished case(s).",
        ),
        # An unknown word is a failure too: skipped from the analysis and named.
        (
            {"a": "error", "b": "warning", "c": None},
            ["b"],
            "1 case(s) finished successfully. Report that case(s) `a`, `c` failed and are skipped, together with "
            "their returned failure notes. Make EXACTLY the tool call in `next_tool_call` to analyze the finished "
            "case(s).",
        ),
    ],
)
def test_finished_phase_analyzes_the_cases_that_passed(engine, statuses, analyzed, instruction):
    record = activate(engine, list(statuses))
    record["monitor_attempts"] = 2
    assert engine._advance_monitor(record, monitored(**statuses)) == (call("analyze", analyzed), instruction, None)
    assert record["monitor_attempts"] == 0 and record["pause_reason"] is None


@pytest.mark.parametrize("result", [monitored(a="fail", b="fail"), monitored(a="fail", b="lost"), {"cases": []}, {}])
def test_nothing_passed_and_nothing_running_fails_the_workflow(engine, result):
    record = activate(engine, ["a", "b"])
    assert engine._advance_monitor(record, result) == (None, EVERY_RUN_FAILED, None)
    assert (record["status"], record["pause_reason"], engine.active_workflow_id) == (
        "failed",
        "recovery_required",
        None,
    )
    assert record["expected_tool_call"] == call("monitor_run", ["a", "b"], wait=False)


def test_a_name_reported_twice_keeps_its_place_and_last_status(engine):
    record = activate(engine, ["a", "b"])
    result = monitored(a="timeout", b="pass")
    result["cases"].append({"case_name": "a", "monitor_run": {"status": "pass"}})
    assert engine._advance_monitor(record, result)[0] == call("analyze", ["a", "b"])


@pytest.mark.parametrize(
    ("entries", "failed"),
    [
        ([{"case_name": "a", "monitor_run": {"status": "fail"}}], ["a"]),
        # An unknown monitor status, or none at all, is a failure, never a quiet "completed".
        (
            [
                {"case_name": "a", "monitor_run": {"status": "error"}},
                {"case_name": "b", "monitor_run": {"phase": "monitor_run"}},
                {"case_name": "c", "monitor_run": "broken"},
            ],
            ["a", "b", "c"],
        ),
        ([{"case_name": "a", "monitor_run": {"status": s}} for s in ("timeout", "pass", "warning")], []),
        # Analysis: only "fail" counts; "warning" is usable.
        (
            [
                {"case_name": "a", "review_analyze": {"status": "fail"}},
                {"case_name": "b", "review_analyze": {"status": "warning"}},
                {"case_name": "c", "review_analyze": {"status": "odd"}},
            ],
            ["a"],
        ),
        # Configuration and run entries, odd elements and nameless entries add nothing.
        (
            [
                {"case_name": "a", "inputs": {}},
                {"case_name": "b", "run": {"status": "fail"}},
                "c",
                None,
                {"monitor_run": {"status": "fail"}},
                {"case_name": None, "monitor_run": {"status": "fail"}},
            ],
            [],
        ),
    ],
)
def test_record_failed_cases(engine, entries, failed):
    record = activate(engine, ["x"])
    engine._record_failed_cases(record, {"cases": entries})
    assert record["failed_cases"] == failed


def test_failed_cases_keep_first_failure_order_once_each(engine):
    record = activate(engine, ["x"])
    del record["failed_cases"]
    engine._record_failed_cases(record, {"status": "instructions", "postcontext": "text"})
    assert record["failed_cases"] == []
    engine._record_failed_cases(record, monitored(b="fail", a="pass"))
    engine._record_failed_cases(
        record,
        {
            "cases": [
                {"case_name": "a", "review_analyze": {"status": "fail"}},
                {"case_name": "b", "review_analyze": {"status": "fail"}},
            ]
        },
    )
    engine._record_failed_cases(record, monitored(b="fail"))
    assert record["failed_cases"] == ["b", "a"]


def test_attempt_count_is_read_as_an_integer_and_reset_at_the_pause(engine):
    """The attempt limit is one, so the first unfinished waiting monitor
    pauses at once."""
    record = activate(engine, ["a"])
    record["monitor_attempts"] = "0"
    engine._advance_monitor(record, monitored(a="timeout"))
    assert record["monitor_attempts"] == 0 and record["pause_reason"] == "monitor_timeout"


@pytest.mark.parametrize("method", ["_advance_monitor", "_record_failed_cases"])
def test_arguments_must_be_dictionaries(engine, method):
    with pytest.raises(TypeError, match=r"^Argument 'workflow' has incorrect type \(expected dict, got NoneType\)$"):
        getattr(engine, method)(None, {})
    with pytest.raises(TypeError, match=r"^Argument 'result' has incorrect type \(expected dict, got list\)$"):
        getattr(engine, method)({}, [])
