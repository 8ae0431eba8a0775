"""Loading brenvik.travenor: the constants in their load order, the executor
deadline read once from the environment, and a bad deadline stopping the
import before the catalogue and the class exist.

Import-time behaviour needs a fresh interpreter, so those cases run the host
interpreter in a subprocess."""

from __future__ import annotations

import importlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

import brenvik.travenor as travenor_module

LOAD_ORDER = [
    "GATED_TOOLS",
    "ERROR_STATUSES",
    "MONITOR_MAX_ATTEMPTS",
    "EXECUTOR_DEADLINE_SECONDS",
    "MAX_RECOVERY_ATTEMPTS",
    "PAUSE_COMPLETED",
    "PAUSE_BATCH_SUBMITTED",
    "PAUSE_MONITOR_TIMEOUT",
    "PAUSE_RECOVERY_REQUIRED",
    "RESUMABLE_PAUSE_REASONS",
    "PAUSE_INSTRUCTIONS",
    "PHASE_KEYS",
    "ADVANCED_KEY",
    "PREREQ_SCENARIOS",
    "MULTI_RUN_SCENARIOS",
    "WARM_START_PARAMETER",
    "MAX_CASES",
    "MAX_PARAMETERS",
    "EXAMPLE_VALUES_NOTE",
    "UNSUPPORTED_PARAMETER_NOTE",
    "ADVANCED_PARAMETER_NOTE",
    "SCENARIOS",
]

PROBE = """
    import json, sys
    try:
        import brenvik.travenor as t
    except BaseException as error:
        module = sys.modules.get("brenvik.travenor")
        print(json.dumps({"error": type(error).__name__, "message": str(error), "loaded": module is not None}))
    else:
        value = t.EXECUTOR_DEADLINE_SECONDS
        print(json.dumps({"type": type(value).__name__, "repr": repr(value),
                          "constants": [k for k in vars(t) if k.isupper()], "class": hasattr(t, "Travenor")}))
"""


def load_fresh(tmp_path, deadline: str | None) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_EXECUTOR_DEADLINE_SECONDS"}
    if deadline is not None:
        env["ORVANE_EXECUTOR_DEADLINE_SECONDS"] = deadline
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PROBE)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize(
    ("deadline", "expected_repr"),
    [
        (None, "270.0"),
        (" 90 ", "90.0"),
        ("1e2", "100.0"),
        ("0.5", "0.5"),
        ("-1", "-1.0"),
        ("0", "0.0"),
        ("1_000", "1000.0"),
        ("INF", "inf"),
    ],
)
def test_executor_deadline_is_the_environment_value_as_float(tmp_path, deadline, expected_repr):
    report = load_fresh(tmp_path, deadline)
    assert (report["type"], report["repr"]) == ("float", expected_repr)
    assert report["constants"] == LOAD_ORDER
    assert report["class"] is True


@pytest.mark.parametrize("deadline", ["", "abc", "270s", "   ", "0x10", "\udcff"])
def test_executor_deadline_that_is_no_number_stops_the_load(tmp_path, deadline):
    report = load_fresh(tmp_path, deadline)
    assert report["error"] == "ValueError"
    # The error names the setting, its value and what it takes.
    assert report["message"] == (
        "The environment variable ORVANE_EXECUTOR_DEADLINE_SECONDS must be a number of seconds, such as 270 or 2.5 "
        f"(its default, when unset, is 270), but is {deadline!r}."
    )
    assert report["loaded"] is False


def test_executor_deadline_is_read_once_at_load(monkeypatch):
    before = travenor_module.EXECUTOR_DEADLINE_SECONDS
    monkeypatch.setenv("ORVANE_EXECUTOR_DEADLINE_SECONDS", "7")
    assert importlib.import_module("brenvik.travenor").EXECUTOR_DEADLINE_SECONDS == before


def test_constant_values():
    t = travenor_module
    assert t.GATED_TOOLS == {"set_skill_inputs", "set_skill_advanced_parameters", "run", "monitor_run", "analyze"}
    assert t.ERROR_STATUSES == {
        "input_error",
        "workflow_order_error",
        "skill_selection_error",
        "prerequisite_not_ready",
        "scenario_error",
        "workflow_step_error",
    }
    assert type(t.MONITOR_MAX_ATTEMPTS) is int and t.MONITOR_MAX_ATTEMPTS == 1
    assert type(t.MAX_RECOVERY_ATTEMPTS) is int and t.MAX_RECOVERY_ATTEMPTS == 5
    assert (t.PAUSE_COMPLETED, t.PAUSE_BATCH_SUBMITTED, t.PAUSE_MONITOR_TIMEOUT, t.PAUSE_RECOVERY_REQUIRED) == (
        "completed",
        "batch_submitted",
        "monitor_timeout",
        "recovery_required",
    )
    assert t.RESUMABLE_PAUSE_REASONS == {"batch_submitted", "monitor_timeout"}
    assert list(t.PAUSE_INSTRUCTIONS) == ["completed", "batch_submitted", "monitor_timeout", "recovery_required"]
    assert json.dumps(t.PHASE_KEYS) == (
        '{"prereq": {"cases": "prereq_cases", "binding": "prereq_case_names"}, '
        '"main": {"cases": "cases", "binding": "case_names"}}'
    )
    assert t.ADVANCED_KEY == "advanced_parameters"
    assert t.PREREQ_SCENARIOS == {"single-skill-with-prereq-single-run", "single-skill-with-prereq-multi-run"}
    assert t.MULTI_RUN_SCENARIOS == {"single-skill-multi-run", "single-skill-with-prereq-multi-run"}
    assert t.WARM_START_PARAMETER == "initialize_from"
    assert list(t.SCENARIOS) == [
        "reanalyze-completed-case",
        "single-skill-single-run",
        "single-skill-multi-run",
        "single-skill-with-prereq-single-run",
        "single-skill-with-prereq-multi-run",
    ]


PAUSE_INSTRUCTION_TEXTS = {
    "completed": "The workflow finished and no case failed. You MUST show the user the trame and HTML links plus the "
    "relevant summary metrics from `cases`, and report each status in bold. Report ONLY values present in `cases`. "
    "A `warning` status means the result IS usable but not perfect: report it and its `note` so the user knows, and "
    "do NOT treat it as a failure, do NOT propose a fix, and do NOT rerun the case. Then stop; this request is "
    "complete.",
    "batch_submitted": "Every case was submitted as one batch and will run far longer than one tool call. Report the "
    "submitted case names from `cases`, then STOP and ask the user to check the status later. ONLY WHEN the user "
    "asks, call `resume_workflow`.",
    "monitor_timeout": "The run has not finished yet. Report the progress in `cases` and which cases are still "
    "running, then STOP and ask the user to check again later. ONLY WHEN the user asks, call `resume_workflow`. Do "
    "NOT rebuild this workflow; rebuilding would start the run over.",
    "recovery_required": "One or more cases FAILED. Read `postcontext`: it holds the recovery procedure for this "
    "exact failure. Work out the specific input or advanced-parameter changes it prescribes, then report to the "
    "user the failure, the proposed changes as `parameter: old -> new`, and the reason for each. Then STOP and ask "
    "the user to approve. You MUST NOT call any tool until the user explicitly approves. Once approved, call "
    "`verify_workflow` with the corrected payload and `user_approved_recovery` set to true. If `postcontext` "
    "prescribes no recovery for this failure, report that and stop.",
}


def test_pause_instruction_texts():
    assert travenor_module.PAUSE_INSTRUCTIONS == PAUSE_INSTRUCTION_TEXTS


def test_rebinding_a_module_constant_does_not_change_the_engine(monkeypatch, tmp_path):
    engine = travenor_module.Travenor(None, str(tmp_path))
    monkeypatch.setitem(travenor_module.SCENARIOS, "single-skill-single-run", {"when_to_use": "changed"})
    assert engine.get_scenario_summaries()[1]["when_to_use"].startswith("Use when the user requests exactly one run")
