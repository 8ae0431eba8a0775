"""Shared helpers of the scenario-engine tests.

`RecordingOrvane` is the real Orvane, validators included, that also keeps
the arguments of every `validate_inputs` call the engine makes, so a test can
see what the engine handed over.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.helpers import PROMPT_SECONDS, RUN_SECONDS, group_exists, loader_environment_with_repository, wait_until
from tests.travenor.quick_agent import launch_counts

DATA = Path(__file__).resolve().parent.parent / "data" / "travenor"

# The members of a workflow record and of a "workflow_built" answer, in order.
RECORD_KEYS = [
    "workflow_id",
    "scenario",
    "agent",
    "skill",
    "prereq_skill",
    "phase",
    "payload",
    "status",
    "bindings",
    "expected_tool_call",
    "monitor_attempts",
    "created_at",
    "history",
    "pause_reason",
    "failed_cases",
    "recovery_of",
    "recovery_attempt",
]
BUILT_KEYS = ["status", "workflow_id", "scenario", "agent", "skill", "plan", "instruction", "next_tool_call"]


# The type-string rule as written, the oracle of the engine's type match.
INPUT_TYPES = {
    "str": lambda v: isinstance(v, str),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "float": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "list[str]": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
    "list[float]": lambda v: (
        isinstance(v, list) and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)
    ),
    "list[list[float]]": lambda v: (
        isinstance(v, list)
        and all(
            isinstance(row, list) and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in row)
            for row in v
        )
    ),
}


class RecordingOrvane(orvane_module.Orvane):
    """The real Orvane; `validate_inputs_calls` lists what the engine passed."""

    def __init__(self, work_dir: str) -> None:
        super().__init__(work_dir)
        self.validate_inputs_calls: list[dict[str, Any]] = []

    def validate_inputs(
        self,
        tool_name,
        agent=None,
        skill=None,
        cases=None,
        case_names=None,
        parameter_bounds=None,
        n_samples=None,
        pending_prereq_inputs=None,
        analysis_parameters=None,
        **where_cases_stand,
    ):
        self.validate_inputs_calls.append(
            {
                "tool_name": tool_name,
                "agent": agent,
                "skill": skill,
                "cases": cases,
                "pending_prereq_inputs": pending_prereq_inputs,
            }
        )
        return super().validate_inputs(
            tool_name,
            agent,
            skill,
            cases,
            case_names,
            parameter_bounds,
            n_samples,
            pending_prereq_inputs,
            analysis_parameters,
            **where_cases_stand,
        )


def phase(count, skill, *, advanced=None, wait=None):
    """The expected unnumbered plan lines of one phase: `advanced` names the
    advanced-parameter step ("the requested", ...), `wait` the monitor step."""
    lines = [f"set_skill_inputs \u2014 configure {count} `{skill}` case(s) in one call"]
    if advanced:
        lines.append(f"set_skill_advanced_parameters \u2014 apply {advanced} `{skill}` advanced parameters")
    lines.append(f"run \u2014 submit all {count} `{skill}` case(s) in one call")
    wait = count == 1 if wait is None else wait
    lines.append(
        "monitor_run \u2014 wait until the run finishes"
        if wait
        else "monitor_run \u2014 stop first, then check the status once the user asks"
    )
    lines.append("analyze \u2014 analyze the finished case(s) and review the results")
    lines.append("get_post_context \u2014 read and follow the post-analysis instructions")
    return lines


def numbered(*phases):
    """The plan: the phases' lines numbered from 1."""
    lines = [line for lines in phases for line in lines]
    return [f"{index}. {line}" for index, line in enumerate(lines, start=1)]


def read_all_inputs(orv, agent: str, *skills: str) -> None:
    """Records the input-information reads the build's gates ask for."""
    for skill in skills:
        orv.get_skill_input_info(agent, skill)


def golden(name: str) -> str:
    return (DATA / name).read_text(encoding="utf-8")


def json_text(value: Any) -> str:
    """The layout of the golden files: the host's json with two-space indent."""
    return json.dumps(value, indent=2) + "\n"


def workflow_record(
    workflow_id: str,
    *,
    scenario: str = "single-skill-single-run",
    agent: str = "airfoil",
    skill: str = "generate-cfd-mesh",
    status: str = "active",
    pause_reason: str | None = None,
    **changes: Any,
) -> dict[str, Any]:
    """A workflow record with its seventeen members in order; `changes`
    replace members (or add odd ones)."""
    record = {
        "workflow_id": workflow_id,
        "scenario": scenario,
        "agent": agent,
        "skill": skill,
        "prereq_skill": None,
        "phase": "main",
        "payload": {"cases": [{"inputs": {}}]},
        "status": status,
        "bindings": {},
        "expected_tool_call": {
            "tool": "set_skill_inputs",
            "arguments": {"agent": agent, "skill": skill, "cases": [{"inputs": {}}]},
        },
        "monitor_attempts": 0,
        "created_at": "2025-03-01T12:00:00+00:00",
        "history": [],
        "pause_reason": pause_reason,
        "failed_cases": [],
        "recovery_of": None,
        "recovery_attempt": 1,
    }
    record.update(changes)
    return record


def saved_previous_workflow(engine, orv, work_dir: Path, skills: tuple[str, ...]) -> bytes:
    """An active workflow of the wing agent saved, after the airfoil
    `skills`' metadata was read; the state file's bytes."""
    for skill in skills:
        orv.get_pre_context("airfoil", skill)
        orv.get_skill_input_info("airfoil", skill)
    engine.workflows["wf-previous"] = workflow_record("wf-previous", agent="wing", skill="estimate-wing-lift")
    engine.active_workflow_id = "wf-previous"
    engine._save_state()
    return (work_dir / "agent_state.json").read_bytes()


# -- running scenarios ---------------------------------------------------------

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
GEOMETRY, LIFT = "generate-wing-geometry", "estimate-wing-lift"

# name: (scenario, agent, selected skill, its prerequisite skill, payload)
REQUESTS = {
    "single run": (
        "single-skill-single-run",
        "airfoil",
        MESH,
        None,
        {"cases": [{"inputs": {"naca": "0012", "n_points": 21}}]},
    ),
    "three cases": (
        "single-skill-multi-run",
        "airfoil",
        MESH,
        None,
        {"cases": [{"inputs": {"naca": code, "n_points": 21}} for code in ("0012", "2412", "4412")]},
    ),
    "warm start": (
        "single-skill-with-prereq-multi-run",
        "wing",
        LIFT,
        GEOMETRY,
        {
            "prereq_cases": [{"inputs": {"span": 9.0}}],
            "cases": [{"inputs": {"alpha_deg": alpha}} for alpha in (2.0, 4.0, 6.0)],
        },
    ),
    # The second mesh's cell layers cannot grow towards the far field, which
    # its inputs do not tell: its run fails.
    "mixed": (
        "single-skill-multi-run",
        "airfoil",
        MESH,
        None,
        {
            "cases": [
                {"inputs": {"naca": "0012", "n_points": 21}},
                {"inputs": {"naca": "2412", "n_points": 21}, "advanced_parameters": {"growth_rate": 1.0}},
                {"inputs": {"naca": "4412", "n_points": 21}},
            ]
        },
    ),
}


def build_request(engine, orv, name: str, **changes: Any) -> dict[str, Any]:
    """Reads the metadata the build asks for, then builds the named request;
    `changes` replace build arguments (payload, user_approved_recovery)."""
    scenario, agent, skill, prereq_skill, payload = REQUESTS[name]
    for read, group in ((skill, "cases"), (prereq_skill, "prereq_cases")):
        if read is not None:
            orv.get_pre_context(agent, read)
            orv.get_skill_input_info(agent, read)
            if any("advanced_parameters" in case for case in payload.get(group, [])):
                orv.get_skill_advanced_parameters(agent, read)
    arguments = {"scenario": scenario, "agent": agent, "skill": skill, "payload": json.loads(json.dumps(payload))}
    response = engine.build_workflow(**(arguments | changes))
    assert response["status"] == "workflow_built", response
    return response


def saved_state(work_dir) -> dict[str, Any]:
    return json.loads((Path(work_dir) / "agent_state.json").read_text(encoding="ascii"))


def engine_state(engine) -> dict[str, Any]:
    """What the engine holds, as the state file must hold it."""
    return json.loads(json.dumps({"active_workflow_id": engine.active_workflow_id, "workflows": engine.workflows}))


def wait_for_runs(work_dir, case_names) -> None:
    """Waits for the detached runs of `case_names` to end: each has left its
    marker, and the batch that ran it has ended (a case of a batch is in
    flight until its batch is past it)."""
    markers = [Path(work_dir) / name / "run_finished.pid" for name in case_names]
    assert wait_until(lambda: all(marker.exists() for marker in markers), RUN_SECONDS), "runs did not finish"
    groups = batch_groups(work_dir, case_names)
    assert wait_until(lambda: not any(map(group_exists, groups)), RUN_SECONDS), "their batches did not end"


def batch_groups(work_dir, case_names) -> list[int]:
    """The process groups of the started batches that run any of `case_names`."""
    wanted, groups = set(case_names), []
    for folder in (Path(work_dir) / "_run_batches").glob("*"):
        started, process = folder / "batch_started.json", folder / "batch_process.json"
        if not (started.exists() and process.exists()):
            continue
        if wanted & {case["case_name"] for case in json.loads(started.read_text())["cases"]}:
            groups.append(json.loads(process.read_text())["pgid"])
    return groups


def launches(work_dir, case_name: str) -> int:
    """How many times a case's run script started."""
    log = Path(work_dir) / case_name / "log_run.txt"
    return log.read_text(encoding="utf-8").count("Allrun.sh started") if log.exists() else 0


def passes_after_runs(orv, agent: str, skill: str, work_dir, case_name: str, runs: int) -> bool:
    """Whether the case's run script, once it has started `runs` times, ends
    with its marker and a waiting monitor passes it."""
    marker = Path(work_dir) / case_name / "run_finished.pid"
    if not wait_until(lambda: launches(work_dir, case_name) == runs and marker.exists(), RUN_SECONDS):
        return False
    [case] = orv.monitor_run(agent, skill, [case_name], wait=True, timeout=RUN_SECONDS)["cases"]
    return case["monitor_run"]["status"] == "pass"


def answered_at_once(orv, agent: str, skill: str, case_names: list[str]) -> list[dict]:
    """The monitor blocks of cases no wait would end (their launch did not go
    through, or failed; their run was lost): a snapshot already answers them
    "fail", so a case held waiting fails the test at once, not at the end of
    a budget; and a waiting monitor gives the same answers without its wait."""
    snapshot = [case["monitor_run"] for case in orv.monitor_run(agent, skill, case_names, wait=False)["cases"]]
    assert [block["status"] for block in snapshot] == ["fail"] * len(case_names), snapshot
    waited = orv.monitor_run(agent, skill, case_names, wait=True, timeout=PROMPT_SECONDS)["cases"]
    assert [case["monitor_run"] for case in waited] == snapshot
    return snapshot


# -- lost runs -----------------------------------------------------------------

LOST_NOTE = "The run ended without leaving `run_finished.pid`: it was killed, or the machine restarted."
# A launch whose launcher stopped before it recorded it, and no run of it going.
LOST_LAUNCH_NOTE = (
    "The launch of this run did not go through: its launcher stopped before it recorded the launch, "
    "and no run of it is going. Call `run` again."
)
# A case staged in a batch whose launcher stopped before it handed the batch
# over, with nothing going that would begin it; and one whose batch was given up.
BATCH_NOT_HANDED_OVER_NOTE = (
    "The launch of this run did not go through: its launcher stopped before it handed over the "
    "batch it was staged in, and nothing going will begin that batch. Call `run` again."
)
BATCH_GIVEN_UP_NOTE = (
    "The launch of this run did not go through: the batch it was staged in was given up before it "
    "began, and no run of it is going. Call `run` again."
)
# A case whose directory was removed.
CASE_DIR_REMOVED_NOTE = (
    "The directory of this case was removed from the working directory, so nothing of its run is "
    "left to judge and the case cannot run again. Configure a new case with the same inputs "
    "(`set_skill_inputs`; the audit file keeps them under this case) and run that one."
)
# The codes of the monitor blocks of lost runs, by their note.
LOST_CODES = {
    LOST_NOTE: "run_lost",
    LOST_LAUNCH_NOTE: "launch_not_through",
    BATCH_NOT_HANDED_OVER_NOTE: "batch_not_handed_over",
    BATCH_GIVEN_UP_NOTE: "batch_given_up",
    CASE_DIR_REMOVED_NOTE: "case_dir_removed",
}


def lost_block(note: str, **more) -> dict:
    """The monitor block of a run that was lost, by its note; `more`: what
    the skill's review adds (its progress)."""
    return {"phase": "monitor_run", "status": "fail", "note": note, "error_code": LOST_CODES[note]} | more


def recovery_instruction(lost: list[str]) -> str:
    """The instruction of a "recovery_required" report whose failed cases
    `lost` were lost."""
    instruction = travenor_module.PAUSE_INSTRUCTIONS["recovery_required"]
    if not lost:
        return instruction
    names = ", ".join(f"`{name}`" for name in lost)
    return (
        f"{instruction} The run(s) of case(s) {names} were lost (killed, or the machine restarted), not failed "
        "by their inputs, so they need no change, whatever `postcontext` says. Report that, and that the user "
        "may approve a rebuild with the same payload for them; then STOP and ask the user to approve. Once "
        "approved, call `verify_workflow` with their payload unchanged and `user_approved_recovery` set to "
        "true."
    )


# -- killed and resumed processes ----------------------------------------------

REPO_ROOT = Path(__file__).resolve().parents[2]


def preload_library(source: str, directory: Path) -> str:
    """tests/travenor/<source>, built into `directory`; its path, for
    LD_PRELOAD. Skips the test without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"no C compiler to build {source}")
    library = directory / f"lib{Path(source).stem}.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(Path(__file__).with_name(source)), "-ldl"],
        check=True,
    )
    return str(library)


def crash_worker(
    root: Path,
    *,
    library: str | None = None,
    sweep: int | None = None,
    env: dict[str, str] | None = None,
    **settings: str,
) -> subprocess.CompletedProcess:
    """Runs tests/travenor/crash_worker.py over root/work, acknowledging into
    root/acks, with `env` added; with `library` preloaded and its BRENVIK_KILL_*
    `settings`."""
    # The modules this process loaded (a sanitized build among them), with
    # the repository for the worker itself.
    inherited = loader_environment_with_repository()
    full_env = {
        **inherited,
        "PATH": "/usr/bin:/bin",
        "HOME": str(root),
        **(env or {}),
        **{f"BRENVIK_KILL_{key.upper()}": value for key, value in settings.items()},
    }
    if library:
        # After the sanitizer's runtime, which must come first.
        full_env["LD_PRELOAD"] = " ".join(filter(None, [inherited.get("LD_PRELOAD"), library]))
    arguments = [str(root / "work"), str(root / "acks"), *([str(sweep)] if sweep else [])]
    return subprocess.run(
        [sys.executable, "-m", "tests.travenor.crash_worker", *arguments],
        cwd=REPO_ROOT,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def assert_resumed_once(
    root: Path, sweep: int, trial: Any, env: dict[str, str] | None = None, *, stopped_anywhere: bool = False
) -> None:
    """Resumes the scripted scenario over root/work in a fresh process: the
    workflow completes, and each of its cases ran exactly once. After a stop
    `stopped_anywhere` (not only at a write), the single run may have run
    twice: stopped while its launcher had started it, before Orvane
    recorded it (docs/scenario-engine.md)."""
    resumed = crash_worker(root, sweep=sweep, env=env)
    assert resumed.returncode == 0, (trial, resumed.stderr)
    state = json.loads((root / "work" / "agent_state.json").read_text(encoding="utf-8"))
    record = list(state["workflows"].values())[-1]
    assert (record["status"], record["pause_reason"]) == ("done", "completed"), (trial, record)
    bound = record["bindings"]["prereq_case_names"] + record["bindings"]["case_names"]
    assert len(bound) == 1 + sweep
    counts = launch_counts(root / "work")
    single = record["bindings"]["prereq_case_names"][0]
    if stopped_anywhere and counts.get(single) == 2:
        counts[single] = 1
    assert counts == {name: 1 for name in bound}, (trial, counts)
