"""No case is launched while a launch of it is in flight: from the run the
audit file records as launched until the case's completion marker exists, a
monitor verdict ("pass" or "warning") on that very launch records its end, or
nothing of the run can still be going (lost). `validate_workflow` refuses
such a `run` with the way on, and `run` and `submit_run_batch` raise before
anything changes."""

from __future__ import annotations

import json
import os
import subprocess
import threading
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import (
    ANOTHER_MACHINE_WHY,
    LAUNCH_LOCKS,
    NOT_TOLD_WHY,
    PROMPT_SECONDS,
    RUN_SECONDS,
    audit_bytes,
    edit_audit,
    ended_process_group,
    holding_run_lock,
    in_flight_refusal,
    lock_is_free,
    raised_refusal,
    recorded_phases,
    runs_at_once,
    start_ticks,
    unknown_run_text,
    wait_until,
    waits_for_a_holder,
)
from tests.scripted_engines import ScriptedDocker, ScriptedSlurm, in_use
from tests.server.held_server import HOLD
from tests.travenor import quick_agent
from tests.travenor.helpers import (
    BATCH_GIVEN_UP_NOTE,
    BATCH_NOT_HANDED_OVER_NOTE,
    LOST_LAUNCH_NOTE,
    LOST_NOTE,
    answered_at_once,
    launches,
    lost_block,
    passes_after_runs,
    wait_for_runs,
)
from tests.travenor.quick_agent import configure
from veldra_base.engines import EngineError

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
BATCH = "quick_shape_20250101T000000Z"


ENGINES = {"native": None, "docker": ScriptedDocker, "hpc": ScriptedSlurm}


@pytest.fixture(params=list(ENGINES))
def run_mode(request, monkeypatch, tmp_path):
    """Each run mode that launches batches, docker and hpc on the scripted
    engines of tests/scripted_engines.py: the mode, and its engine (None for
    native)."""
    monkeypatch.setenv("ORVANE_RUN_MODE", request.param)
    scripted = ENGINES[request.param]
    engine = scripted(tmp_path) if scripted else None
    if engine is not None:
        in_use(engine, monkeypatch)
    yield request.param, engine
    if isinstance(engine, ScriptedSlurm):
        engine.stop()


@pytest.fixture
def orv(monkeypatch, work_dir, run_mode):
    """The quick agent (one-line runs) as the only installed agent, its runs
    launched in the run mode."""
    quick_agent.install_for_test(monkeypatch)
    return orvane_module.Orvane(str(work_dir))


def record(orv, name, phase, status):
    skill = orv.agents[AGENT].get_skill(SHAPE)
    orv._bind_existing_case_dir(AGENT, skill, name)
    orv._record_workflow_phase(AGENT, SHAPE, skill, phase, {"phase": phase, "status": status, "note": "recorded"})


def job_record(work_dir, name, **record):
    """The record the stand-in launcher keeps of the job it started for a case."""
    (work_dir / name / "run_job.json").write_text(json.dumps(record))


def this_boot():
    return open("/proc/sys/kernel/random/boot_id").read().strip()


def in_batch(orv, work_dir, name, record_name, group, markers=False):
    """Staged, and named launched in a batch whose folder holds `record_name`
    and whose process (group `group`) was recorded; `markers`: the launch
    stopped before it took the staging markers."""
    record(orv, name, "run", "staged")
    folder = work_dir / "_run_batches" / BATCH
    folder.mkdir(parents=True, exist_ok=True)
    (folder / record_name).write_text(json.dumps({"cases": [{"case_name": name}]}))
    (folder / "batch_process.json").write_text(
        json.dumps({"host": os.uname().nodename, "boot_id": this_boot(), "pgid": group})
    )
    if markers:
        (work_dir / name / "Allrun.sh").write_text("#!/bin/bash\n")
        (work_dir / name / "run_batch_staged.json").write_text("{}")
    edit_audit(work_dir, lambda audit: audit["cases"][name]["phases"]["run"].update(batch_name=BATCH))


def refusal(names, unknown=(), operation="run", **why):
    return in_flight_refusal(AGENT, SHAPE, names, unknown, operation, **why)


def files_of(work_dir):
    return sorted(
        (str(path.relative_to(work_dir)), path.read_bytes())
        for path in work_dir.rglob("*")
        if path.is_file() and path.name != LAUNCH_LOCKS
    )


# Each row brings the case to a launch in flight.
def running(orv, work_dir, name):
    record(orv, name, "run", "running")


def submitted(orv, work_dir, name):
    record(orv, name, "run", "submitted")


def running_process(orv, work_dir, name):
    """The launcher's record names a process group that still runs."""
    record(orv, name, "run", "running")
    job_record(work_dir, name, host=os.uname().nodename, boot_id=this_boot(), pgid=os.getpgrp())


def batch_launched(orv, work_dir, name):
    in_batch(orv, work_dir, name, "batch_started.json", os.getpgrp())


def batch_on_its_way(orv, work_dir, name):
    """The launch went through; its batch's process has not taken the record yet."""
    in_batch(orv, work_dir, name, "batch_pending.json", os.getpgrp())


def batch_started_before_a_stop(orv, work_dir, name):
    in_batch(orv, work_dir, name, "batch_started.json", os.getpgrp(), markers=True)


def monitored_too_early(orv, work_dir, name):
    record(orv, name, "run", "running")
    record(orv, name, "monitor_run", "timeout")


def re_run_after_a_verdict(orv, work_dir, name):
    record(orv, name, "monitor_run", "pass")
    record(orv, name, "run", "running")


def review_raised(orv, work_dir, name):
    """The skill's review raised while the run was going: the monitor records
    "fail" without the completion marker, which only the run's end leaves."""
    record(orv, name, "run", "running")
    skill = orv.agents[AGENT].get_skill(SHAPE)

    def review_run():
        raise OSError("log_run.txt is being written")

    skill.review_run = review_run
    try:
        monitored = orv.monitor_run(AGENT, SHAPE, [name], wait=False)
    finally:
        del skill.review_run
    assert monitored["cases"][0]["monitor_run"]["status"] == "fail"


def on_another_machine(orv, work_dir, name):
    """Its launcher's record names a machine this one is not (a container
    recreated over the same volume gets a new name): nothing here can tell
    its run gone."""
    record(orv, name, "run", "running")
    job_record(work_dir, name, host="another-machine", boot_id=this_boot(), pgid=ended_process_group())


def batch_on_another_machine(orv, work_dir, name, record_name="batch_started.json"):
    in_batch(orv, work_dir, name, record_name, ended_process_group())
    process = work_dir / "_run_batches" / BATCH / "batch_process.json"
    process.write_text(json.dumps({**json.loads(process.read_text()), "host": "another-machine"}))


def batch_queued_on_another_machine(orv, work_dir, name):
    """Its launch went through; the batch has not begun yet, or has and
    cannot say so here."""
    batch_on_another_machine(orv, work_dir, name, "batch_pending.json")


def staged_before_launches_were_counted(orv, work_dir, name):
    """Staged in a batch by a version that kept neither launch numbers nor
    batch names: its batch cannot be told, so it may be running it."""
    record(orv, name, "run", "staged")
    edit_audit(work_dir, lambda audit: audit["cases"][name]["phases"]["run"].pop("launch"))


def re_run_before_launches_were_counted(orv, work_dir, name):
    """A verdict and then a re-run, both recorded by a version that kept no
    launch numbers: the re-run came after, so the verdict is the run
    before's."""
    record(orv, name, "monitor_run", "pass")
    record(orv, name, "run", "running")
    edit_audit(work_dir, lambda audit: [phase.pop("launch", None) for phase in audit["cases"][name]["phases"].values()])


IN_FLIGHT = [
    running,
    submitted,
    running_process,
    batch_launched,
    batch_on_its_way,
    batch_started_before_a_stop,
    monitored_too_early,
    re_run_after_a_verdict,
    review_raised,
    on_another_machine,
    batch_on_another_machine,
    staged_before_launches_were_counted,
    re_run_before_launches_were_counted,
]
# The rows whose run leaves no record that could tell it gone: nothing but
# its end, or the user, ends the wait.
UNKNOWN = {
    running,
    submitted,
    monitored_too_early,
    re_run_after_a_verdict,
    review_raised,
    on_another_machine,
    batch_on_another_machine,
    staged_before_launches_were_counted,
    re_run_before_launches_were_counted,
}


@pytest.mark.parametrize("launched", IN_FLIGHT, ids=[row.__name__ for row in IN_FLIGHT])
def test_a_case_in_flight_is_not_launched_again_and_nothing_changes(orv, work_dir, launched):
    first, other = configure(orv, 2)
    launched(orv, work_dir, first)
    unknown = [first] if launched in UNKNOWN else []
    expected = refusal([first], unknown, why=WHY.get(launched, NOT_TOLD_WHY))
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[first]) == expected
    # Listed twice, and beside a case that may run: named once, nothing staged.
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[other, first, first]) == expected
    before = files_of(work_dir)
    for case_names in ([first], [other, first, first]):
        with pytest.raises(RuntimeError) as raised:
            orv.run(AGENT, SHAPE, case_names)
        assert str(raised.value) == raised_refusal(expected)
        assert files_of(work_dir) == before
    if launched is batch_started_before_a_stop:
        # Still staged, but the batch that took its staging is running it.
        with pytest.raises(RuntimeError) as raised:
            orv.submit_run_batch(AGENT, SHAPE, [first])
        submitted_again = refusal([first], unknown, operation="submit_run_batch", why=WHY.get(launched, NOT_TOLD_WHY))
        assert str(raised.value) == raised_refusal(submitted_again)
        assert files_of(work_dir) == before
    assert launches(work_dir, first) == launches(work_dir, other) == 0


# Why, where the skill says why it cannot tell the run.
WHY = {on_another_machine: ANOTHER_MACHINE_WHY.format("another-machine")}
UNKNOWN_ROWS = [
    on_another_machine,
    batch_on_another_machine,
    batch_queued_on_another_machine,
    staged_before_launches_were_counted,
]


@pytest.mark.parametrize("launched", UNKNOWN_ROWS, ids=[row.__name__ for row in UNKNOWN_ROWS])
def test_a_run_nothing_here_can_tell_gone_is_answered_with_what_ends_the_wait(orv, work_dir, launched):
    """The refusal and the monitor's note say it: the run's own end, or the
    user, who knows it is gone, writing its completion marker; and either
    ends it."""
    [name] = configure(orv, 1)
    launched(orv, work_dir, name)
    why = WHY.get(launched, NOT_TOLD_WHY)
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) == refusal([name], unknown=[name], why=why)
    [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert case["monitor_run"]["status"] == "timeout"
    assert case["monitor_run"]["note"] == (
        "The run did not finish within 0.0 seconds. It may still be staged, queued, or running. Call monitor_run "
        f"again later. {unknown_run_text('this run', why)}"
    )
    (work_dir / name / "run_finished.pid").write_text("1\n")  # written by the user, who knows the run is gone
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) is None
    # The run's own review judges it now: it left no result.
    [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert case["monitor_run"]["status"] == "fail" and "result.json was not written" in case["monitor_run"]["note"]


def test_records_made_before_launches_were_counted_keep_their_order(orv, work_dir):
    """Where neither the run nor the monitor record carries a launch number,
    the later record decides: a verdict before a re-run is not the re-run's,
    one after it is."""
    before, after = configure(orv, 2)
    re_run_before_launches_were_counted(orv, work_dir, before)
    record(orv, after, "run", "running")
    record(orv, after, "monitor_run", "pass")
    edit_audit(
        work_dir, lambda audit: [phase.pop("launch", None) for phase in audit["cases"][after]["phases"].values()]
    )
    assert orv.validate_workflow("analyze", AGENT, SHAPE, case_names=[before])["message"] == (
        f"Cannot call `analyze` for case `{before}` before `monitor_run`."
    )
    assert orv.get_prerequisite_case_state(before) == "running"
    assert orv.validate_workflow("analyze", AGENT, SHAPE, case_names=[after]) is None
    assert orv.get_prerequisite_case_state(after) == "ready"


def test_a_skill_that_cannot_tell_a_killed_run_says_how_such_a_run_ends(orv, work_dir, monkeypatch):
    monkeypatch.delattr(quick_agent.QuickSkill.__mro__[1], "is_job_alive")
    [name] = configure(orv, 1)
    record(orv, name, "run", "running")
    job_record(work_dir, name, host=os.uname().nodename, boot_id=this_boot(), pgid=ended_process_group())
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) == refusal([name], unknown=[name])
    # The monitor asks the skill no other way: its batch form, which it keeps,
    # answers for a way of telling the skill no longer has.
    [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert case["monitor_run"]["status"] == "timeout" and unknown_run_text("this run") in case["monitor_run"]["note"]
    (work_dir / name / "run_finished.pid").write_text("1\n")  # written by the user, who knows the run is gone
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) is None


def launched_then_dropped(orv, work_dir, name):
    """A launch of the case whose launcher died after it had touched the
    case's files (the marker and the job records are gone), before it
    recorded the launch."""
    record(orv, name, "run", "running")
    edit_audit(work_dir, lambda audit: audit["cases"][name]["phases"]["run"].update(launching=2))


def batch_never_begun(orv, work_dir, name):
    """A batch's launcher died before it handed the batch over (the staging
    markers are left), and the batch's process ended unstarted."""
    in_batch(orv, work_dir, name, "batch_pending.json", ended_process_group(), markers=True)


def batch_never_started(orv, work_dir, name):
    """A batch's launcher died before it started the batch's process."""
    batch_never_begun(orv, work_dir, name)
    (work_dir / "_run_batches" / BATCH / "batch_process.json").unlink()


def dropped_after_a_run_that_ended(orv, work_dir, name):
    """As launched_then_dropped, after a launch before that ran to its end:
    its marker, its result and the record of its ended job are still there,
    and none of them is this launch's, whose skill recorded no commands."""
    ran_to_its_end(orv, work_dir, name)
    edit_audit(work_dir, lambda audit: audit["cases"][name]["phases"]["run"].update(launching=2))


def ran_to_its_end(orv, work_dir, name):
    """Launch 1's run ended: its marker names its process group, gone now."""
    record(orv, name, "run", "running")
    group = ended_process_group()
    job_record(work_dir, name, host=os.uname().nodename, boot_id=this_boot(), pgid=group)
    (work_dir / name / quick_agent.RESULT).write_text("{}\n")
    (work_dir / name / "run_finished.pid").write_text(f"{group}\n")


WAITING = {"progress": {"state": "waiting"}}
# How each launch that did not go through is answered: a note true of it,
# and what the skill's review of the case adds (a case with no run log is
# waiting for its run).
NOT_THROUGH = {
    launched_then_dropped: (LOST_LAUNCH_NOTE, WAITING),
    dropped_after_a_run_that_ended: (LOST_LAUNCH_NOTE, {}),
    batch_never_begun: (BATCH_NOT_HANDED_OVER_NOTE, WAITING),
    batch_never_started: (BATCH_NOT_HANDED_OVER_NOTE, WAITING),
}


@pytest.mark.parametrize(("dropped", "answer"), NOT_THROUGH.items(), ids=[row.__name__ for row in NOT_THROUGH])
def test_a_launch_that_did_not_go_through_is_answered_at_once_and_launched_again(orv, work_dir, dropped, answer):
    """Its launcher died before the launch went through, and no run of it
    goes: waiting would never end it, so the monitor says so at once."""
    [name] = configure(orv, 1)
    dropped(orv, work_dir, name)
    note, review = answer
    assert answered_at_once(orv, AGENT, SHAPE, [name]) == [lost_block(note, **review)]
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) is None
    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1)


def test_a_dead_launchers_run_that_ended_is_adopted_on_its_launchers_own_evidence(orv, work_dir):
    """Launch 2's launcher died once its skill had recorded the commands of
    its run, which ran and left its marker: that run is launch 2's, adopted
    as ended and judged at once, with no wait and no launch again."""
    [name] = configure(orv, 1)
    ran_to_its_end(orv, work_dir, name)
    edit_audit(
        work_dir,
        lambda audit: audit["cases"][name]["phases"]["run"].update(launching=2, commands=[quick_agent.RUN_COMMAND]),
    )
    assert orv._launch_states(AGENT, SHAPE, [name])[name]["state"] == "ended_unrecorded"
    [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert case["monitor_run"]["status"] == "pass"
    run = recorded_phases(work_dir, name)["run"]
    assert (run["launch"], "launching" in run) == (2, False)
    assert launches(work_dir, name) == 0


def test_a_case_whose_batch_was_given_up_is_answered_at_once_and_runs_when_launched_again(orv, work_dir):
    """A batch of two whose launcher died before it handed the batch over:
    following the answer for one case alone gives the batch up; the other
    case, still staged in that batch, is answered at once too."""
    first, second = configure(orv, 2)
    for name in (first, second):
        in_batch(orv, work_dir, name, "batch_pending.json", ended_process_group(), markers=True)
    answers = orv.monitor_run(AGENT, SHAPE, [first, second], wait=False)["cases"]
    assert [case["monitor_run"]["error_code"] for case in answers] == ["batch_not_handed_over"] * 2
    orv.run(AGENT, SHAPE, [first])
    assert (work_dir / "_run_batches" / BATCH / "batch_abandoned.json").is_file()
    assert answered_at_once(orv, AGENT, SHAPE, [second]) == [
        lost_block(BATCH_GIVEN_UP_NOTE, progress={"state": "waiting"})
    ]
    assert orv._launch_states(AGENT, SHAPE, [second])[second] == {
        "state": "batch_given_up",
        "launched": False,
        "run_status": "staged",
    }
    orv.run(AGENT, SHAPE, [second])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, first, 1)
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, second, 1)


def test_the_cases_of_a_batch_that_failed_to_start_are_answered_at_once(orv, work_dir, monkeypatch, tmp_path, run_mode):
    """No `bash` where the batch would start (but the engine's client), or
    Slurm refuses the batch's job: Orvane gives the batch up and raises; its
    staged cases are no batch's to run."""
    mode, engine = run_mode
    names = configure(orv, 2)
    with pytest.MonkeyPatch.context() as failing_start:
        if mode == "hpc":
            engine.submitting(fail="Batch job submission failed: Invalid partition name specified")
            failure = EngineError
        else:
            programs = [engine.bin_dir] if mode == "docker" else []
            failing_start.setenv("PATH", os.pathsep.join(map(str, [*programs, tmp_path / "no_programs"])))
            failure = FileNotFoundError
        with pytest.raises(failure):
            orv.run(AGENT, SHAPE, names)
    if mode == "hpc":
        engine.submitting(run=True)
    answers = answered_at_once(orv, AGENT, SHAPE, names)
    assert [block["error_code"] for block in answers] == ["batch_given_up"] * 2
    orv.run(AGENT, SHAPE, names)
    assert all(passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1) for name in names)


def test_a_launch_that_failed_is_never_judged_by_the_run_before(orv, work_dir):
    """The case ran and passed; its next launch fails before anything runs
    (its parameter file damaged): the first run's marker and files are no
    verdict on it, and the monitor says at once what to do."""
    [name] = configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1)
    parameters = work_dir / name / "advanced_parameters.json"
    kept = parameters.read_bytes()
    parameters.write_text("{")
    with pytest.raises(ValueError) as failed:
        orv.run(AGENT, SHAPE, [name])
    run = recorded_phases(work_dir, name)["run"]
    assert (run["status"], run["note"], run["launch"]) == ("fail", str(failed.value), 2)
    [block] = answered_at_once(orv, AGENT, SHAPE, [name])
    assert block["error_code"] == "launch_failed"
    assert block["note"] == (
        "The last launch of this run failed, and no run of it is going. Call `run` again once what it reported is "
        f"mended: {failed.value}"
    )
    assert recorded_phases(work_dir, name)["monitor_run"]["launch"] == 2
    assert orv.get_prerequisite_case_state(name) == "failed"
    parameters.write_bytes(kept)
    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 2)


def test_the_bound_run_one_case_claims_its_case(orv, work_dir, held_runs, monkeypatch):
    """The Python-bound worker of one case refuses a case whose run is going,
    as `run` does, and starts no second run beside it."""
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    [name] = configure(orv, 1)
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(skill, "build_run_commands", lambda: [HOLD, quick_agent.RUN_COMMAND], raising=False)
    orv._run_one_case(AGENT, SHAPE, skill, name, True)
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)  # started, and held
    with pytest.raises(RuntimeError) as refused:
        orv._run_one_case(AGENT, SHAPE, skill, name, True)
    assert str(refused.value) == raised_refusal(refusal([name], operation="_run_one_case"))
    assert recorded_phases(work_dir, name)["run"]["launch"] == 1
    held_runs.release()
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1)


class Unreachable(RuntimeError):
    pass


def failing_hook(*args):
    raise Unreachable("scheduler socket refused the connection")


@pytest.mark.parametrize("hook", ["is_job_alive", "jobs_alive"])
def test_a_liveness_hook_that_fails_is_named_in_the_answers(orv, work_dir, monkeypatch, hook):
    """The case stays in flight, and the refusal and the monitor's note name
    the error, so that the user can mend it."""
    [name] = configure(orv, 1)
    record(orv, name, "run", "running")
    why = f"its skill's `{hook}` raised Unreachable: scheduler socket refused the connection"
    skill_class = type(orv.agents[AGENT].get_skill(SHAPE))
    if hook == "jobs_alive":
        # The monitor asks the batch form, which fails; the skill's own answer
        # for the one job then says nothing: the failure is why.
        monkeypatch.setattr(skill_class, "jobs_alive", failing_hook)
        monkeypatch.setattr(skill_class, "is_job_alive", lambda self, job_dir: None)
    else:
        monkeypatch.setattr(skill_class, "is_job_alive", failing_hook)
        assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) == refusal([name], unknown=[name], why=why)
        with pytest.raises(RuntimeError) as refused:
            orv.run(AGENT, SHAPE, [name])
        assert str(refused.value) == raised_refusal(refusal([name], unknown=[name], why=why))
    [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert case["monitor_run"]["status"] == "timeout"
    assert case["monitor_run"]["note"].endswith(" " + unknown_run_text("this run", why))


# Engines that do not answer: a stand-in command that fails as the real one
# does when its daemon is unreachable, and the case's record of a job there.
UNREACHABLE = {
    "squeue": (
        "slurm_load_jobs error: Unable to contact slurm controller (connect failure)",
        lambda work_dir, name: job_record(work_dir, name, slurm_job_id="1000"),
    ),
    "docker": (
        "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?",
        lambda work_dir, name: (work_dir / name / "run_container.cid").write_text("f" * 64),
    ),
}


@pytest.mark.parametrize("engine", UNREACHABLE)
def test_a_run_whose_engine_does_not_answer_is_answered_with_why(orv, work_dir, tmp_path, monkeypatch, engine):
    """Not the reason of a run on another machine: the engine's own words."""
    message, recorded = UNREACHABLE[engine]
    programs = tmp_path / "programs"
    programs.mkdir()
    (programs / engine).write_text(f"#!/bin/sh\necho '{message}' >&2\nexit 1\n")
    (programs / engine).chmod(0o755)
    monkeypatch.setenv("PATH", f"{programs}{os.pathsep}{os.environ['PATH']}")
    [name] = configure(orv, 1)
    record(orv, name, "run", "running")
    recorded(work_dir, name)
    why = f"`{engine}` failed: {message}"
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) == refusal([name], unknown=[name], why=why)
    [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert case["monitor_run"]["note"].endswith(" " + unknown_run_text("this run", why))


# An older audit file put back while the case's run is going: taken before
# the case was ever launched, or after its first run passed.
PUT_BACK = {"before the first launch": 0, "after the first run passed": 1}


def held_going(case_dir: Path, runs: int) -> bool:
    """Whether the case's run script has started `runs` times and the
    commands of its last run hold its `run.lock` (holding_run_lock): they
    go, held, and whatever their launch writes first (a container's id
    file) is there."""
    lock = case_dir / "run.lock"
    return launches(case_dir.parent, case_dir.name) == runs and lock.exists() and not lock_is_free(lock)


def refused_as_in_flight_until_released(orv, work_dir: Path, held_runs, name: str) -> None:
    """While its held run goes, a launch of the case is refused as one in
    flight before it changes any file, and its monitor waits; then the run
    is let go."""
    before = files_of(work_dir)
    try:
        with pytest.raises(RuntimeError) as refused:
            orv.run(AGENT, SHAPE, [name])
        assert str(refused.value) == raised_refusal(refusal([name]))
        assert files_of(work_dir) == before
        [answer] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
        assert answer["monitor_run"]["status"] == "timeout"
    finally:
        held_runs.release()


@pytest.mark.parametrize("runs_before", PUT_BACK.values(), ids=PUT_BACK.keys())
def test_an_older_audit_file_put_back_never_launches_beside_the_run_going(
    orv, work_dir, held_runs, monkeypatch, runs_before
):
    """The case directory's own record of the job says it runs: the launch
    is refused before it changes anything, and the case runs once at a time."""
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    [name] = configure(orv, 1)
    case = work_dir / name
    skill = orv.agents[AGENT].get_skill(SHAPE)
    holds = [] if runs_before else [HOLD]
    monkeypatch.setattr(
        skill, "build_run_commands", raising=False, value=lambda: holding_run_lock([*holds, quick_agent.RUN_COMMAND])
    )
    if runs_before:
        orv.run(AGENT, SHAPE, [name])
        assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1)
        holds.append(HOLD)
    older = audit_bytes(work_dir)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: held_going(work_dir / name, runs_before + 1), RUN_SECONDS)
    put_back = work_dir / ".put-back"
    put_back.write_bytes(older)
    os.replace(put_back, work_dir / "agent_workflow.json")
    refused_as_in_flight_until_released(orv, work_dir, held_runs, name)
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, runs_before + 1)
    assert runs_at_once(case) == 0


# Where the batch [x, a] stands when a marker is written into a by hand:
# which of the two cases its run holds.
BATCH_AT = {"a still to come": 0, "a under way": 1}


@pytest.mark.parametrize("held", BATCH_AT.values(), ids=BATCH_AT.keys())
def test_a_marker_written_by_hand_in_a_case_its_batch_has_not_passed_never_launches_beside_it(
    orv, work_dir, held_runs, monkeypatch, held
):
    """The case's directory records no job of its own: its batch runs it.
    While the batch goes and has not passed the case, the case is in flight
    whatever marker it holds, so the launch is refused before it changes
    anything; once the batch has run it, it passes, run once at a time."""
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    x, a = configure(orv, 2)
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(
        skill,
        "build_run_commands",
        raising=False,
        value=lambda: holding_run_lock([*([HOLD] if skill.inputs["size"] == held else []), quick_agent.RUN_COMMAND]),
    )
    orv.run(AGENT, SHAPE, [x, a])
    assert wait_until(lambda: held_going(work_dir / [x, a][held], 1), RUN_SECONDS)
    (work_dir / a / "run_finished.pid").write_text("1\n")
    refused_as_in_flight_until_released(orv, work_dir, held_runs, a)
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, a, 1)
    assert [runs_at_once(work_dir / name) for name in (x, a)] == [0, 0]


def test_a_monitor_never_records_a_dead_launchers_run_over_a_later_launch(orv, work_dir, other_group):
    """The monitor finds the run of a launcher that died going and records
    the launch; a later launch that began meanwhile (here while the skill
    reviews the run) keeps its own mark."""
    [name] = configure(orv, 1)
    record(orv, name, "run", "running")
    edit_audit(work_dir, lambda audit: audit["cases"][name]["phases"]["run"].update(launching=2))
    job_record(
        work_dir,
        name,
        host=os.uname().nodename,
        boot_id=this_boot(),
        pgid=other_group,
        leader_start_ticks=start_ticks(other_group),
    )
    skill = orv.agents[AGENT].get_skill(SHAPE)
    review_run = skill.review_run

    def review_while_a_later_launch_begins():
        edit_audit(work_dir, lambda audit: audit["cases"][name]["phases"]["run"].update(launching=3))
        return review_run()

    skill.review_run = review_while_a_later_launch_begins
    try:
        orv.monitor_run(AGENT, SHAPE, [name], wait=False)
    finally:
        del skill.review_run
    assert recorded_phases(work_dir, name)["run"]["launching"] == 3
    assert recorded_phases(work_dir, name)["run"]["launch"] == 1


def test_a_batch_that_never_reached_a_case_leaves_it_as_it_found_it(orv, work_dir):
    """The batch fails on its first case, before it reaches the second, whose
    last launch did not go through: that case is still not launched, and
    launchable, not taken for the launch before."""
    first, second = configure(orv, 2)
    launched_then_dropped(orv, work_dir, second)
    assert orv._launch_states(AGENT, SHAPE, [second])[second]["state"] == "launch_not_through"
    skill = orv.agents[AGENT].get_skill(SHAPE)

    def load_advanced_parameters():
        raise OSError("advanced_parameters.json is unreadable")

    skill.load_advanced_parameters = load_advanced_parameters
    try:
        with pytest.raises(OSError):
            orv.run(AGENT, SHAPE, [first, second])
    finally:
        del skill.load_advanced_parameters
    assert orv._launch_states(AGENT, SHAPE, [second])[second]["state"] == "launch_not_through"
    assert recorded_phases(work_dir, second)["run"]["launching"] == 2
    orv.run(AGENT, SHAPE, [second])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, second, 1)


def test_a_batch_interrupted_once_it_reached_a_case_leaves_no_case_in_flight(orv, work_dir):
    """An interrupt inside the skill's launcher of the second case, after the
    launch had touched its files: neither case is held in flight, and both
    run when launched again."""
    names = configure(orv, 2)
    for name in names:
        orv.run(AGENT, SHAPE, [name])
    wait_for_runs(work_dir, names)
    skill = orv.agents[AGENT].get_skill(SHAPE)
    launcher = skill._execute_commands

    def interrupted(*args, **kwargs):
        if skill.inputs["size"] == 1.0:
            raise KeyboardInterrupt
        return launcher(*args, **kwargs)

    skill._execute_commands = interrupted
    try:
        with pytest.raises(KeyboardInterrupt):
            orv.run(AGENT, SHAPE, names)
    finally:
        del skill._execute_commands
    states = orv._launch_states(AGENT, SHAPE, names)
    assert [states[name]["state"] for name in names] == ["batch_given_up", "launch_not_through"]
    orv.run(AGENT, SHAPE, names)
    assert all(passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 2) for name in names)


def test_a_launch_under_way_in_another_instance_is_in_flight(orv, work_dir, held_runs, monkeypatch):
    """A second instance (another process alike) asks while the first is
    inside the skill's launcher: the case is in flight; its launch waits for
    the first, then finds it launched (its run held until the test ends)."""
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    [name] = configure(orv, 1)
    inside, go_on = threading.Event(), threading.Event()
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(skill, "build_run_commands", lambda: [HOLD, quick_agent.RUN_COMMAND], raising=False)
    launcher = skill._execute_commands

    def held_launcher(*args, **kwargs):
        inside.set()
        go_on.wait(PROMPT_SECONDS)
        return launcher(*args, **kwargs)

    skill._execute_commands = held_launcher
    first = threading.Thread(target=orv.run, args=(AGENT, SHAPE, [name]))
    first.start()
    try:
        assert inside.wait(PROMPT_SECONDS)
        other = orvane_module.Orvane(str(work_dir))
        assert other.validate_workflow("run", AGENT, SHAPE, case_names=[name]) == refusal([name])
        assert other._launch_states(AGENT, SHAPE, [name])[name]["state"] == "being_launched"
        second: list = []

        def launch_again():
            try:
                other.run(AGENT, SHAPE, [name])
            except RuntimeError as error:
                second.append(str(error))

        waiting = threading.Thread(target=launch_again)
        waiting.start()
        assert waits_for_a_holder(waiting), second
    finally:
        go_on.set()
        first.join(PROMPT_SECONDS)
    waiting.join(PROMPT_SECONDS)
    held_runs.release()
    assert second == [raised_refusal(refusal([name]))]
    assert wait_until((work_dir / name / "run_finished.pid").exists, RUN_SECONDS)
    assert launches(work_dir, name) == 1


def short(name):
    """A case name as `run` also takes it: without the agent's prefix."""
    return name.removeprefix(f"{AGENT}_")


# The names of a case in flight (`first`) and of one that may run (`other`),
# as a call lists them.
SHORT_NAMES = {
    "one_case": lambda first, other: [short(first)],
    "batch": lambda first, other: [short(other), short(first)],
    "short_and_exact": lambda first, other: [short(first), other, first],
}


@pytest.mark.parametrize("listed", SHORT_NAMES.values(), ids=SHORT_NAMES.keys())
def test_a_case_in_flight_named_without_the_agent_prefix_is_not_launched_again(orv, work_dir, listed):
    first, other = configure(orv, 2)
    running(orv, work_dir, first)
    before = files_of(work_dir)
    expected = refusal([first], unknown=[first])
    with pytest.raises(RuntimeError) as raised:
        orv.run(AGENT, SHAPE, listed(first, other))
    assert str(raised.value) == raised_refusal(expected)
    assert files_of(work_dir) == before
    assert launches(work_dir, first) == launches(work_dir, other) == 0


# Each row brings the case to a state from which it may be launched.
def finished(orv, work_dir, name):
    record(orv, name, "run", "running")
    (work_dir / name / "run_finished.pid").write_text("1\n")


def staged_and_never_launched(orv, work_dir, name):
    record(orv, name, "run", "staged")
    (work_dir / name / "run_batch_staged.json").write_text("{}")


def launch_failed(orv, work_dir, name):
    record(orv, name, "run", "fail")


def never_started_before_a_stop(orv, work_dir, name):
    """A launch stopped after it wrote its batch's record, before it took the
    staging markers; the batch may still start: the next launch of the case
    gives it up first."""
    in_batch(orv, work_dir, name, "batch_pending.json", os.getpgrp(), markers=True)


def ended_by_verdict(verdict):
    def ended(orv, work_dir, name):
        record(orv, name, "run", "running")
        if verdict == "fail":
            # A run that failed has left its marker; "fail" alone may be a
            # review that raised while the run went on (review_raised).
            (work_dir / name / "run_finished.pid").write_text("1\n")
        record(orv, name, "monitor_run", verdict)

    ended.__name__ = f"monitored_{verdict}"
    return ended


# Each row brings the case to a lost launch: nothing of its run can still be
# going, and it never left its completion marker.
def process_group_killed(orv, work_dir, name):
    record(orv, name, "run", "running")
    job_record(work_dir, name, host=os.uname().nodename, boot_id=this_boot(), pgid=ended_process_group())


def machine_restarted(orv, work_dir, name):
    record(orv, name, "run", "running")
    job_record(work_dir, name, host=os.uname().nodename, boot_id="a-boot-before-this-one", pgid=os.getpgrp())


def batch_ended_before_the_case(orv, work_dir, name):
    in_batch(orv, work_dir, name, "batch_started.json", ended_process_group())


def batch_lost_before_it_began(orv, work_dir, name):
    in_batch(orv, work_dir, name, "batch_pending.json", ended_process_group())


LOST = [process_group_killed, machine_restarted, batch_ended_before_the_case, batch_lost_before_it_began]
MAY_LAUNCH = [
    finished,
    staged_and_never_launched,
    launch_failed,
    never_started_before_a_stop,
    *(ended_by_verdict(verdict) for verdict in ("pass", "warning", "fail")),
    *LOST,
]


@pytest.mark.parametrize("state", MAY_LAUNCH, ids=[row.__name__ for row in MAY_LAUNCH])
def test_a_launch_that_ended_never_began_or_was_lost_does_not_hold_the_case(orv, work_dir, state):
    [name] = configure(orv, 1)
    state(orv, work_dir, name)
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) is None
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)
    if state in (never_started_before_a_stop, batch_lost_before_it_began):
        folder = work_dir / "_run_batches" / BATCH
        assert sorted(path.name for path in folder.iterdir()) == ["batch_abandoned.json", "batch_process.json"]


@pytest.fixture
def other_group():
    """A process group of this machine that no launch started, led by the
    process whose id is the group's: as after a killed run's id was reused."""
    leader = subprocess.Popen(["sleep", "600"], start_new_session=True)
    yield leader.pid
    leader.kill()
    leader.wait()


@pytest.mark.parametrize("where", ["run_job.json", "batch_process.json"])
def test_a_group_whose_id_another_process_took_is_not_the_run(orv, work_dir, other_group, where):
    """The records keep when the group's leader started: a process that has
    the id now and started at another time leads another group, and the run
    is lost; with the leader's own start time the group is the run's."""
    [name] = configure(orv, 1)

    def recorded(started):
        process = {
            "host": os.uname().nodename,
            "boot_id": this_boot(),
            "pgid": other_group,
            "leader_start_ticks": started,
        }
        if where == "run_job.json":
            record(orv, name, "run", "running")
            job_record(work_dir, name, **process)
        else:
            in_batch(orv, work_dir, name, "batch_started.json", other_group)
            (work_dir / "_run_batches" / BATCH / "batch_process.json").write_text(json.dumps(process))
        return orv._launch_states(AGENT, SHAPE, [name])[name]["state"]

    assert recorded(start_ticks(other_group)) == "in_flight"
    assert recorded(start_ticks(other_group) - 1) == "lost"
    [block] = answered_at_once(orv, AGENT, SHAPE, [name])
    assert block["note"] == LOST_NOTE
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) is None


@pytest.mark.parametrize("state", LOST, ids=[row.__name__ for row in LOST])
def test_a_lost_run_is_answered_as_failed_at_once_and_says_what_happened(orv, work_dir, state):
    [name] = configure(orv, 1)
    state(orv, work_dir, name)
    assert orv._launch_states(AGENT, SHAPE, [name])[name]["state"] == "lost"
    audit = audit_bytes(work_dir)
    [block] = answered_at_once(orv, AGENT, SHAPE, [name])
    assert block["note"] == LOST_NOTE
    assert audit_bytes(work_dir) != audit
    assert orv.get_prerequisite_case_state(name) == "failed"


def test_a_run_that_ended_may_run_again_and_a_batch_runs_a_case_listed_twice_twice(orv, work_dir):
    first, second = configure(orv, 2)
    orv.run(AGENT, SHAPE, [first])
    assert wait_until((work_dir / first / "run_finished.pid").exists, RUN_SECONDS)
    audit = audit_bytes(work_dir)
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[first, second, first]) is None
    assert audit_bytes(work_dir) == audit
    result = orv.run(AGENT, SHAPE, [first, second, first])
    assert [case["case_name"] for case in result["cases"]] == [first, second, first]
    # A run's script says it started before its command writes the launch
    # log, so the log is what is waited for.
    log = work_dir / quick_agent.LAUNCH_LOG
    assert wait_until(lambda: len(log.read_text().split()) == 4, RUN_SECONDS)
    # The batch runs its cases one after another: the second run of the
    # case starts after its first in the batch has written its result.
    assert log.read_text().split() == [first, first, second, first]
    assert launches(work_dir, first) == 3 and launches(work_dir, second) == 1


def test_a_batch_that_lists_a_case_twice_holds_it_in_flight_until_its_last_run_ends(
    orv, work_dir, held_runs, monkeypatch
):
    """The batch [a, b, a] stops between a's two runs (b's run is held): a's
    first run has left its marker, but a is still in flight and the monitor
    gives it no verdict, until its second run has ended."""
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    a, b = configure(orv, 2)
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(
        skill,
        "build_run_commands",
        raising=False,
        value=lambda: [*([HOLD] if skill.inputs["size"] == 1.0 else []), quick_agent.RUN_COMMAND],
    )
    orv.run(AGENT, SHAPE, [a, b, a])
    try:
        assert wait_until(
            lambda: (work_dir / a / "run_finished.pid").exists() and launches(work_dir, b) == 1, RUN_SECONDS
        )
        assert orv._launch_states(AGENT, SHAPE, [a])[a]["state"] == "in_flight"
        assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[a]) == refusal([a])
        with pytest.raises(RuntimeError, match="while a launch of each is still in flight"):
            orv.run(AGENT, SHAPE, [a])
        [case] = orv.monitor_run(AGENT, SHAPE, [a], wait=False)["cases"]
        assert case["monitor_run"]["status"] == "timeout"
        assert orv.validate_workflow("analyze", AGENT, SHAPE, case_names=[a])["message"] == (
            f"Cannot call `analyze` for case `{a}` before `monitor_run`."
        )
    finally:
        held_runs.release()
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, a, 2)
    assert (launches(work_dir, a), launches(work_dir, b)) == (2, 1)
