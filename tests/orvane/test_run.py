"""`run`: the per-case launcher swap, the run-mode table, failure recording
and the checks that come before any case is touched."""

from __future__ import annotations

import contextlib
import errno
import os
import re
import types
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import audit_bytes, batch_mode_error, configured_cases, make_skill, recorded_phases

STAGED_NOTE = "The run script was staged successfully for the batch launch."
SUBMITTED_NOTE = "The HPC job was submitted successfully and is now running under the scheduler."
RUNNING_NOTE = "The detached run started successfully and is running in the background."
EMPTY_ERROR = "submit_run_batch() requires at least one staged case_name."

LAUNCHED = object()


def _launcher(self, commands, run_mode=None, detached=True, phase="run", execution=None, extra=None, submit=True):
    """Stages the case (script and marker) or pretends to start it."""
    self.launches.append(
        {
            "commands": commands,
            "run_mode": run_mode,
            "detached": detached,
            "phase": phase,
            "execution": execution,
            "extra": extra,
            "submit": submit,
            "case": os.path.basename(self.case_dir),
        }
    )
    case = Path(self.case_dir)
    script = case / "Allrun.sh"
    script.write_text("#!/bin/bash\n: > run_finished.pid\n", encoding="utf-8")
    script.chmod(0o755)
    if not submit:
        (case / "run_batch_staged.json").write_text("{}\n", encoding="utf-8")
    return LAUNCHED


def _run(self):
    self.results.append(self._execute_commands(["echo run"]))


def _submit_hpc_job(self, job_dir):
    return "Submitted batch job 77"


@pytest.fixture
def setup(install_agents, work_dir):
    """setup(**members) -> an Orvane over agent "uav" with one skill "sim"
    (members override the fake skill's methods) and three configured cases."""

    def make(**members):
        attributes = {
            "_execute_commands": _launcher,
            "run": _run,
            "_submit_hpc_job": _submit_hpc_job,
            "launches": [],
            "results": [],
        }
        attributes.update(members)
        skill = make_skill("sim", tag="sim", **attributes)
        return configured_cases(install_agents, work_dir, skill, [{} for _ in range(3)])

    return make


def run_phase(env, name):
    return recorded_phases(env.work, name).get("run")


def launcher_is_own(skill, own=None) -> bool:
    if own is None:
        return "_execute_commands" not in vars(skill) and skill._execute_commands.__func__ is _launcher
    return vars(skill).get("_execute_commands") is own


@pytest.mark.parametrize(
    "mode, status, note",
    [
        (None, "running", RUNNING_NOTE),
        ("slurm", "running", RUNNING_NOTE),
        (" HPC ", "submitted", SUBMITTED_NOTE),
        ("Docker", "running", RUNNING_NOTE),
        ("native", "running", RUNNING_NOTE),
    ],
)
def test_one_case_is_launched_now(setup, monkeypatch, mode, status, note):
    if mode is not None:
        monkeypatch.setenv("ORVANE_RUN_MODE", mode)
    env = setup()
    result = env.orv.run("uav", "sim", ["sim_0001"])  # short name without the agent prefix

    block = {"phase": "run", "status": status, "note": note}
    assert result == {"agent": "uav", "skill": "sim", "cases": [{"case_name": "uav_sim_0001", "run": block}]}
    assert list(result) == ["agent", "skill", "cases"]
    assert list(result["cases"][0]["run"]) == ["phase", "status", "note"]
    # Every default of the launcher is passed on, plus this case's submit flag.
    assert env.skill.launches == [
        {
            "commands": ["echo run"],
            "run_mode": None,
            "detached": True,
            "phase": "run",
            "execution": None,
            "extra": None,
            "submit": True,
            "case": "uav_sim_0001",
        }
    ]
    assert env.skill.results == [LAUNCHED]  # the launcher's result comes back unchanged
    recorded = run_phase(env, "uav_sim_0001")
    assert (recorded["status"], recorded["note"]) == (status, note)
    assert launcher_is_own(env.skill)
    assert env.skill.case_dir == str(env.work / "uav_sim_0001")


@pytest.mark.parametrize(
    "mode, output",
    [
        ("native", "Native batch launcher started successfully."),
        (" Docker ", "Docker batch launcher started successfully."),
        (" HPC ", "Submitted batch job 77"),
    ],
)
def test_several_cases_are_staged_then_launched_as_one_batch(setup, monkeypatch, mode, output):
    monkeypatch.setenv("ORVANE_RUN_MODE", mode)
    env = setup()
    a, b, _ = env.names
    result = env.orv.run("uav", "sim", ["sim_0000", b, a])  # a repeated name counts each time

    staged = {"phase": "run", "status": "staged", "note": STAGED_NOTE}
    assert list(result) == ["agent", "skill", "cases", "batch_name", "submit_output", "note"]
    assert result["cases"] == [{"case_name": n, "run": staged} for n in (a, b, a)]
    assert re.fullmatch(r"uav_sim_\d{8}T\d{6}Z", result["batch_name"])
    assert (env.work / "_run_batches" / result["batch_name"] / "Allrun.sh").is_file()
    assert result["submit_output"] == output
    assert result["note"] == "All 3 staged cases were submitted as one batch and are now running in the background."
    assert [(c["case"], c["submit"]) for c in env.skill.launches] == [(a, False), (b, False), (a, False)]
    for name in (a, b):
        assert run_phase(env, name)["status"] == "staged"
        assert not (env.work / name / "run_batch_staged.json").exists()


@pytest.mark.parametrize(
    "mode, count, message",
    [
        (None, 2, batch_mode_error(None)),
        ("slurm", 3, batch_mode_error("slurm")),
        (None, 0, batch_mode_error(None)),
        ("native", 0, EMPTY_ERROR),
        (" hpc ", 0, EMPTY_ERROR),
    ],
)
def test_a_batch_that_cannot_follow_fails_before_any_case_is_touched(setup, monkeypatch, mode, count, message):
    if mode is not None:
        monkeypatch.setenv("ORVANE_RUN_MODE", mode)
    env = setup()
    before = audit_bytes(env.work)
    with pytest.raises(ValueError) as caught:
        env.orv.run("uav", "sim", env.names[:count])
    assert str(caught.value) == message
    assert env.skill.launches == []
    assert audit_bytes(env.work) == before
    for name in env.names:
        assert sorted(os.listdir(env.work / name)) == ["case_info.json"]
    assert not (env.work / "_run_batches").exists()


def test_an_old_completion_marker_is_gone_before_the_skill_runs(setup):
    def run(self):
        self.marker_seen = (Path(self.case_dir) / "run_finished.pid").exists()
        self._execute_commands(["echo run"])

    env = setup(run=run)
    name = env.names[0]
    (env.work / name / "run_finished.pid").write_text("4242\n")
    env.orv.run("uav", "sim", [name])
    assert env.skill.marker_seen is False
    assert not (env.work / name / "run_finished.pid").exists()


def test_the_run_mode_is_read_after_the_skill_has_run(setup, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "")

    def run(self):
        self._execute_commands(["echo run"])
        os.environ["ORVANE_RUN_MODE"] = " hpc "

    env = setup(run=run)
    block = env.orv.run("uav", "sim", [env.names[0]])["cases"][0]["run"]
    assert env.skill.launches[0]["submit"] is True
    assert block["status"] == "submitted"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (
            (["a"], "m", False, "mesh", "exe", {"x": 1}),
            {},
            {
                "commands": ["a"],
                "run_mode": "m",
                "detached": False,
                "phase": "mesh",
                "execution": "exe",
                "extra": {"x": 1},
            },
        ),
        (
            (["a"],),
            {"phase": "post", "extra": 5},
            {"commands": ["a"], "run_mode": None, "detached": True, "phase": "post", "execution": None, "extra": 5},
        ),
    ],
)
def test_launcher_wrapper_passes_every_argument_and_adds_submit(setup, args, kwargs, expected):
    def run(self):
        self.results.append(self._execute_commands(*args, **kwargs))

    env = setup(run=run)
    env.orv.run("uav", "sim", [env.names[0]])
    call = dict(env.skill.launches[0])
    call.pop("case")
    assert call == {**expected, "submit": True}
    assert env.skill.results == [LAUNCHED]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((["a"],), {"submit": False}),
        ((["a"],), {"unknown": 1}),
        ((["a"], None, True, "run", None, None, True), {}),
    ],
)
def test_launcher_wrapper_refuses_other_arguments(setup, args, kwargs):
    def run(self):
        self._execute_commands(*args, **kwargs)

    env = setup(run=run)
    name = env.names[0]
    with pytest.raises(TypeError):
        env.orv.run("uav", "sim", [name])
    assert env.skill.launches == []
    assert run_phase(env, name)["status"] == "fail"
    assert launcher_is_own(env.skill)


@pytest.mark.parametrize("own_kind", ["class", "instance"])
@pytest.mark.parametrize(
    "raised, recorded",
    [(None, "running"), (RuntimeError("solver crashed"), "fail"), (KeyboardInterrupt(), None), (SystemExit(3), None)],
)
def test_the_skills_own_launcher_is_back_after_the_run(setup, own_kind, raised, recorded):
    def run(self):
        self.during = self._execute_commands
        self._execute_commands(["echo run"])
        if raised is not None:
            raise raised

    env = setup(run=run)
    own = None
    if own_kind == "instance":
        own = types.MethodType(_launcher, env.skill)
        env.skill._execute_commands = own
    name = env.names[0]
    if raised is None:
        env.orv.run("uav", "sim", [name])
    else:
        with pytest.raises(type(raised)):
            env.orv.run("uav", "sim", [name])
    assert getattr(env.skill.during, "__func__", None) is not _launcher  # the wrapper ran
    assert env.skill.launches[0]["submit"] is True
    assert launcher_is_own(env.skill, own)
    phase = run_phase(env, name)
    assert (phase or {}).get("status") == recorded


def test_a_failing_run_is_recorded_and_raised_unchanged(setup):
    def run(self):
        self._execute_commands(["echo run"])
        raise RuntimeError(f"solver crashed, see {self.case_dir}/log_solver.txt")

    env = setup(run=run)
    name = env.names[1]
    with pytest.raises(RuntimeError) as caught:
        env.orv.run("uav", "sim", [name])
    assert str(caught.value) == f"solver crashed, see {env.work / name}/log_solver.txt"
    assert not getattr(caught.value, "__notes__", None)
    phase = run_phase(env, name)
    assert (phase["status"], phase["note"]) == ("fail", f"solver crashed, see {name}/log_solver.txt")


def test_a_failing_parameter_load_is_recorded_and_the_skill_never_runs(setup):
    def load_advanced_parameters(self):
        raise ValueError("advanced_parameters.json is broken")

    env = setup(load_advanced_parameters=load_advanced_parameters)
    name = env.names[0]
    with pytest.raises(ValueError, match="^advanced_parameters.json is broken$"):
        env.orv.run("uav", "sim", [name])
    assert env.skill.launches == []
    phase = run_phase(env, name)
    assert (phase["status"], phase["note"]) == ("fail", "advanced_parameters.json is broken")
    assert launcher_is_own(env.skill)


def test_a_failure_that_cannot_be_recorded_carries_a_note(setup):
    def run(self):
        audit = Path(os.environ["ORVANE_WORKFLOW_FILE"])
        audit.unlink()
        audit.mkdir()  # the record of the failure cannot be written now
        raise RuntimeError("solver crashed")

    env = setup(run=run)
    with pytest.raises(RuntimeError) as caught:
        env.orv.run("uav", "sim", [env.names[0]])
    assert str(caught.value) == "solver crashed"
    notes = caught.value.__notes__
    assert len(notes) == 1
    assert notes[0].startswith("Workflow audit could not record the run failure: ")
    assert len(notes[0]) > len("Workflow audit could not record the run failure: ")
    assert launcher_is_own(env.skill)


@pytest.mark.parametrize(
    ("unknown", "error", "message"),
    [
        ("sim_0099", ValueError, "Unknown case_name for agent `uav`: uav_sim_0099"),
        (7, TypeError, "Argument 'case_name' has incorrect type (expected str, got int)"),
    ],
    ids=["unknown name", "not a text"],
)
def test_a_batch_with_a_name_it_refuses_stages_and_records_nothing(setup, monkeypatch, unknown, error, message):
    """Every name is checked before any case is touched: a case staged by a
    call that then refuses would wait for a batch that never comes."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "docker")
    env = setup()
    a, _, c = env.names
    audit = (env.work / "agent_workflow.json").read_bytes()
    with pytest.raises(error, match=re.escape(message)):
        env.orv.run("uav", "sim", [a, unknown, c])
    assert env.skill.launches == []
    assert (env.work / "agent_workflow.json").read_bytes() == audit
    assert not (env.work / a / "run_batch_staged.json").exists()
    assert not (env.work / "_run_batches").exists()


@pytest.mark.parametrize("failing", ["a later case's launch", "the skill's records of the staged cases"])
def test_a_batch_launch_that_fails_part_way_leaves_no_case_waiting(setup, monkeypatch, fast_monitor, failing):
    """The cases a failed batch launch staged are answered at once: no batch
    will run them, and no later submit_run_batch takes them; launched again,
    they pass."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    full = OSError(errno.ENOSPC, "No space left on device")

    def launcher(self, commands, submit=True, **others):
        if failing == "a later case's launch" and self.case_dir.endswith("_0002"):
            raise full
        return _launcher(self, commands, submit=submit, **others)

    @contextlib.contextmanager
    def deferred_command_records(self):
        yield
        if failing == "the skill's records of the staged cases":
            raise full

    env = setup(_execute_commands=launcher, deferred_command_records=deferred_command_records)
    names = env.names
    with pytest.raises(OSError, match="No space left on device"):
        env.orv.run("uav", "sim", names)

    staged = names[:2] if failing == "a later case's launch" else names
    answers = {
        case["case_name"]: case["monitor_run"] for case in env.orv.monitor_run("uav", "sim", names, wait=False)["cases"]
    }
    for name in staged:
        assert run_phase(env, name)["status"] == "staged"
        assert (answers[name]["status"], answers[name]["error_code"]) == ("fail", "batch_given_up"), name
        assert answers[name]["note"].endswith("Call `run` again."), name
        assert not (env.work / name / "run_batch_staged.json").exists()
    if failing == "a later case's launch":
        assert (answers[names[2]]["status"], answers[names[2]]["error_code"]) == ("fail", "launch_failed")
    with pytest.raises(ValueError, match="is not staged for deferred batch launch"):
        env.orv.submit_run_batch("uav", "sim", staged)

    env.skill._execute_commands = types.MethodType(_launcher, env.skill)
    env.skill.deferred_command_records = None  # the skill records as it goes
    env.orv.run("uav", "sim", names)
    answers = env.orv.monitor_run("uav", "sim", names, wait=True)["cases"]
    assert [case["monitor_run"]["status"] for case in answers] == ["pass"] * 3


def _type_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    "agent, skill, names, error, message",
    [
        (None, "sim", ["sim_0000"], TypeError, _type_error("agent", "str", "NoneType")),
        ("uav", 3, ["sim_0000"], TypeError, _type_error("skill", "str", "int")),
        ("nobody", "sim", None, TypeError, _type_error("case_names", "list", "NoneType")),
        ("uav", "sim", ("sim_0000",), TypeError, _type_error("case_names", "list", "tuple")),
        ("uav", "sim", [5], TypeError, _type_error("case_name", "str", "int")),
        ("nobody", "sim", [], ValueError, "Unknown agent: nobody"),
        ("uav", "nope", ["sim_0000"], ValueError, "Unknown skill `nope` for agent `uav`."),
        ("uav", "sim", ["sim_0042"], ValueError, "Unknown case_name for agent `uav`: uav_sim_0042"),
        (
            "uav",
            "other",
            ["sim_0000"],
            ValueError,
            "Case `uav_sim_0000` is not registered for agent `uav` skill `other`.",
        ),
    ],
)
def test_argument_and_lookup_errors(install_agents, work_dir, agent, skill, names, error, message):
    sim = make_skill("sim", tag="sim", _execute_commands=_launcher, run=_run, launches=[], results=[])
    other = make_skill("other", tag="other", _execute_commands=_launcher, run=_run, launches=[], results=[])
    install_agents(("uav", [sim, other]))
    orv = orvane_module.Orvane(str(work_dir))
    orv.set_skill_inputs("uav", "sim", [{"inputs": {}}])
    before = (work_dir / "agent_workflow.json").read_bytes()
    with pytest.raises(error) as caught:
        orv.run(agent, skill, names)
    assert str(caught.value) == message
    assert sim.launches == other.launches == []
    assert (work_dir / "agent_workflow.json").read_bytes() == before


def test_a_case_missing_from_the_audit_file_fails_before_the_skill_runs(setup):
    env = setup()
    (env.work / "agent_workflow.json").unlink()
    with pytest.raises(ValueError) as caught:
        env.orv.run("uav", "sim", [env.names[0]])
    assert str(caught.value) == "Workflow case metadata was not found for case `uav_sim_0000`."
    assert env.skill.launches == []
    assert not (env.work / "agent_workflow.json").exists()
